#pragma once
#include <string>
#include <vector>

namespace duz {

// Runs the service with the arguments after the program name until SIGTERM
// or SIGINT, and returns the exit status: 2 for a fatal stop during start-up,
// 0 after a clean stop.
int runService(const std::vector<std::string>& args);

}  // namespace duz
