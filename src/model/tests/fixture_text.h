#pragma once
// Reading the hand-written JSON fixtures of these tests.
#include <fstream>
#include <sstream>
#include <string>

namespace duz::testing {

inline std::string modelDataPath(const std::string& name) {
    return std::string(DUZ_SOURCE_DIR) + "/src/model/tests/data/" + name;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The compact form of indented JSON text: whitespace outside strings removed,
// everything else kept byte for byte.
inline std::string compactJsonText(const std::string& text) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace duz::testing
