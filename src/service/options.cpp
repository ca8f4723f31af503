/*
 * Scans the arguments left to right, accepting one or two leading dashes and an optional "=value".
 * Help, an unknown name or malformed flag syntax returns at once with usage set. A -c without "="
 * takes the next argument as its value. If -c appears more than once, the last one wins.
 */
#include "service/options.h"

namespace duz {

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two characters, so it also ends the options and is not
        // treated as a flag.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--"
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            r.usage = true;
            r.problem = "bad flag syntax: " + arg;
            return r;
        }
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            r.usage = true;
            return r;
        }
        if (name != "c") {
            r.usage = true;
            r.problem = "flag provided but not defined: -" + name;
            return r;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                r.usage = true;
                r.problem = "flag needs an argument: -" + name;
                return r;
            }
            value = args[++i];
        }
        // An empty value, as in "-c=", falls back to "./" and counts as not given.
        r.options.workDir = value.empty() ? "./" : value;
        r.options.workDirGiven = !value.empty();
    }
    return r;
}

std::string usageText(const std::string& program) {
    return "Usage of " + program + ":\n  -c string\n    \tWork dir\n";
}

}  // namespace duz
