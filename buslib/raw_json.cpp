/*
 * Checks and scans JSON text in place without building a tree. validDocument walks a whole
 * document once as a small state machine, checking grammar, string escapes, UTF-8 and a nesting
 * limit. scanValue instead finds the kind and end of the value at a position, and its helpers
 * track only quotes, escapes and bracket depth. nestingWithin is a depth-only check that ignores
 * brackets inside strings. unescape turns a string body into UTF-8 and writes U+FFFD for broken
 * escapes and lone surrogates rather than failing. utf8Length holds the byte rules shared by
 * validUtf8 and validString.
 */
#include "buslib/raw_json.h"

namespace duz::rawjson {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves pos past the string starting at text[pos] (an opening quote).
bool skipString(std::string_view text, std::size_t& pos) {
    // A backslash skips whatever character follows, so an escaped quote never ends the string.
    // Nothing else is validated, and on an unterminated string pos is left unchanged.
    std::size_t i = pos + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        ++i;
    }
    return false;
}

// Moves pos past the object or array starting at text[pos], without recursion.
bool skipContainer(std::string_view text, std::size_t& pos) {
    // Braces and brackets count toward one depth. In [1,{"a":"]"}] the bracket inside the string
    // is jumped over by skipString, so depth goes 1, 2, 1, 0 and pos lands after the last bracket.
    std::size_t depth = 0;
    std::size_t i = pos;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            if (!skipString(text, i)) return false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Only reached when the value starts with a closer; pos is then left unchanged.
            if (depth == 0) return false;
            if (--depth == 0) {
                pos = i + 1;
                return true;
            }
        }
        ++i;
    }
    return false;
}

bool skipLiteral(std::string_view text, std::size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hex digits at s[i]; -1 when they are not there.
long readHex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Example: U+00E9 takes the two-byte branch: cp >> 6 is 3, giving 0xC3, and cp & 0x3F is 0x29,
// giving 0xA9.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr unsigned long kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i] (a lead byte of 0x80 or more), 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // cont checks the bound before reading, so a sequence cut off by the end of the text is
    // invalid, not an overrun.
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // 0xC0 and 0xC1 are left out because they could only encode characters below 0x80 (overlong
    // forms).
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would encode a surrogate.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F
        // would exceed U+10FFFF.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
        return 4;
    }
    // Continuation bytes used as leads and 0xF5 and above end up here.
    return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validString(std::string_view s, std::size_t& i) {
    // Precondition: s[i] is the opening quote. On success i is just past the closing quote.
    ++i;  // opening quote
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;
            char e = s[i + 1];
            if (e == 'u') {
                // Only four hex digits are required here; unescape copes with unpaired surrogates.
                if (readHex4(s, i + 2) < 0) return false;
                i += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                       e == 't') {
                i += 2;
            } else {
                return false;
            }
        } else if (c < 0x20) {
            // Raw control characters must be escaped inside JSON strings.
            return false;
        } else if (c < 0x80) {
            ++i;
        } else {
            std::size_t n = utf8Length(s, i);
            if (n == 0) return false;
            i += n;
        }
    }
    return false;
}

bool validNumber(std::string_view s, std::size_t& i) {
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero consumes only itself. In "01" the number ends after the 0, and validDocument
    // then finds the 1 where only the end may follow, so it rejects the text.
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return true;
}

}  // namespace

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool validDocument(std::string_view s, std::size_t maxDepth) {
    enum class Next { Value, Key, AfterValue };
    // Acts as a stack of the open containers, so each closer must match the innermost one.
    std::string open;  // the enclosing containers, '{' or '['
    std::size_t i = 0;
    Next next = Next::Value;
    while (true) {
        skipBlanks(s, i);
        if (next == Next::AfterValue) {
            // At top level only trailing blanks may follow the value, so "1 2" fails.
            if (open.empty()) return i == s.size();
            if (i >= s.size()) return false;
            char c = s[i++];
            if (c == ',') {
                // After a comma an object expects a key and an array a value. In [1,] the value
                // step meets the bracket and validNumber rejects it.
                next = open.back() == '{' ? Next::Key : Next::Value;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                open.pop_back();
            } else {
                return false;
            }
            continue;
        }
        if (i >= s.size()) return false;
        if (next == Next::Key) {
            if (s[i] != '"' || !validString(s, i)) return false;
            skipBlanks(s, i);
            if (i >= s.size() || s[i] != ':') return false;
            ++i;
            next = Next::Value;
            continue;
        }
        char c = s[i];
        next = Next::AfterValue;
        if (c == '{' || c == '[') {
            // The check uses the depth before the push. With maxDepth 1, [] passes but [[]] fails
            // at the inner bracket.
            if (open.size() >= maxDepth) return false;
            open.push_back(c);
            ++i;
            skipBlanks(s, i);
            // An empty container is opened and closed at once, so next stays AfterValue.
            if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
                ++i;
                open.pop_back();
            } else {
                next = c == '{' ? Next::Key : Next::Value;
            }
        } else if (c == '"') {
            if (!validString(s, i)) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            if (!skipLiteral(s, i, c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
        } else if (!validNumber(s, i)) {
            return false;
        }
    }
}

void skipBlanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
}

bool nestingWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            // An unterminated string stops the scan with the depth reached so far counted as
            // within the limit.
            if (!skipString(text, i)) return true;  // unterminated: the parser rejects it
            continue;
        }
        if (c == '{' || c == '[') {
            // With maxDepth 2, [[[ fails at the third bracket.
            if (++depth > maxDepth) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return true;
}

bool scanValue(std::string_view text, std::size_t& pos, Span& out) {
    if (pos >= text.size()) return false;
    std::size_t start = pos;
    std::size_t end = pos;
    char c = text[pos];
    switch (c) {
        case '"':
            // out.kind is set before the end is checked, so a failed scan can still change it
            // while pos stays put.
            out.kind = Kind::String;
            if (!skipString(text, end)) return false;
            break;
        case '{':
        case '[':
            out.kind = c == '{' ? Kind::Object : Kind::Array;
            if (!skipContainer(text, end)) return false;
            break;
        case 't':
            out.kind = Kind::True;
            if (!skipLiteral(text, end, "true")) return false;
            break;
        case 'f':
            out.kind = Kind::False;
            if (!skipLiteral(text, end, "false")) return false;
            break;
        case 'n':
            out.kind = Kind::Null;
            if (!skipLiteral(text, end, "null")) return false;
            break;
        default:
            if (c != '-' && (c < '0' || c > '9')) return false;
            out.kind = Kind::Number;
            // The number span is any run of digits, signs, dots and exponent letters, with its
            // form unchecked: 1-2e is one span.
            while (end < text.size()) {
                char d = text[end];
                if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') ++end;
                else break;
            }
            break;
    }
    out.text = text.substr(start, end - start);
    pos = end;
    return true;
}

// s is the body of a string without its quotes. The result never grows the input, except where a
// replacement character is longer than the escape it stands for.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bs = s.find('\\', i);
        if (bs == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, bs - i));
        i = bs + 1;
        // A trailing lone backslash becomes one U+FFFD.
        if (i >= s.size()) {
            appendUtf8(out, kReplacement);
            break;
        }
        char e = s[i++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                long cp = readHex4(s, i);
                if (cp < 0) {
                    appendUtf8(out, kReplacement);
                    break;
                }
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    long low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? readHex4(s, i + 2) : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        i += 6;
                        appendUtf8(out, 0x10000 + ((static_cast<unsigned long>(cp) - 0xD800) << 10) +
                                            (static_cast<unsigned long>(low) - 0xDC00));
                    } else {
                        // The following escape, if any, is left for the next pass of the loop.
                        appendUtf8(out, kReplacement);
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    appendUtf8(out, kReplacement);
                } else {
                    appendUtf8(out, static_cast<unsigned long>(cp));
                }
                break;
            }
            // Any other escape letter becomes U+FFFD, and the letter itself is dropped.
            default: appendUtf8(out, kReplacement); break;
        }
    }
    return out;
}

}  // namespace duz::rawjson
