#pragma once
// The command line: one option, -c (or --c), the work directory, given as
// "-c dir" or "-c=dir". Parsing stops at the first argument that is not an
// option, or after "--".
#include <string>
#include <vector>

namespace duz {

struct Options {
    std::string workDir = "./";
    bool workDirGiven = false;  // a non-empty -c value was given
};

struct ParsedOptions {
    Options options;
    bool usage = false;   // print usage and exit with status 2
    std::string problem;  // the line shown above the usage, empty for help
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace duz
