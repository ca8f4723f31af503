#pragma once
#include <string>
#include <vector>

namespace duz {

// Runs the service with the arguments after the program name. Returns only on
// a fatal stop during start-up (with the exit status); otherwise runs until
// the process is killed.
int runService(const std::vector<std::string>& args);

}  // namespace duz
