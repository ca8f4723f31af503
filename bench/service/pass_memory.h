#pragma once
// Resident memory of the service's objects over many polling passes, made
// in-process one after another (the poll period plays no part in memory).
#include <string>

namespace duz::bench {

struct PassMemoryOptions {
    int passes = 1000;
    std::string logLevel = "info";  // the shipped default; "debug" writes a line per report to stderr
};

// Prints the figures; returns the process exit status (0 when all went well).
int runPassMemory(const PassMemoryOptions& options);

}  // namespace duz::bench
