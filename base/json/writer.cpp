/*
 * Produces compact JSON text. formatFloat and appendQuoted render single doubles and strings as
 * JSON tokens, and Writer appends tokens to one string. Writer keeps one flag per open object or
 * array, plus a flag set by key, so beforeValue knows whether the next token needs a comma.
 * Callers must pair each begin with its end and call key before each object member; neither is
 * checked. Parsed Json values are re-emitted with members sorted by key and every number written
 * through formatFloat.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace duz::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapeU(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // n counts the bytes left from i. Each multi-byte branch checks it before reading further, so
    // a truncated sequence returns 0 instead of reading past the end.
    size_t n = s.size() - i;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return ((c1 & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return ((c1 & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80) ? 4 : 0;
    }
    return 0;
}

}  // namespace

// Negative zero compares equal to zero, so signbit tells the two apart. Both return early because
// the digit handling below assumes a non-zero leading digit.
std::string formatFloat(double value) {
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double, for example "1.2345e+03" for 1234.5. The mantissa digits and exponent are then
    // re-laid out.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
    // exponent.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(value);
    // Values below 1e-6 or from 1e21 up keep exponent form, for example "9.99e-7" and "1.5e+300".
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        int absExp = exponent < 0 ? -exponent : exponent;
        // Two digits at least for positive exponents, as the round-trip form has them.
        if (exponent >= 0 && absExp < 10) out += '0';
        out += std::to_string(absExp);
        return out;
    }
    // For 1234.5 the digits are "12345" with exponent 3, giving 4 integer digits and "1234.5". For
    // 1e20 the digits are "1" with 21 integer digits, so 20 zeros are appended. For 1.2345e-6 the
    // integer digit count is -5, giving "0.", five zeros, then "12345".
    int intDigits = exponent + 1;  // digits before the point
    if (intDigits <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-intDigits), '0');
        out += digits;
    } else if (static_cast<size_t>(intDigits) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(intDigits) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(intDigits));
        out += '.';
        out += digits.substr(static_cast<size_t>(intDigits));
    }
    return out;
}

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&': appendEscapeU(out, c); break;
                default:
                    if (c < 0x20) appendEscapeU(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are valid JSON but break JavaScript readers.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            appendEscapeU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

// Runs before every key and value. Right after a key, nothing is written, because the value
// follows the colon. Otherwise, inside a container, a comma goes before every element but the
// first. At top level, with no open container, nothing is written.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void Writer::beginObject() {
    beforeValue();
    out_ += '{';
    first_.push_back(true);
}

// Does not call beforeValue, because a closing bracket never takes a comma. The pop ends the
// container's flag so the parent's flag decides the next separator.
void Writer::endObject() {
    out_ += '}';
    first_.pop_back();
}

void Writer::beginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
}

void Writer::endArray() {
    out_ += ']';
    first_.pop_back();
}

void Writer::key(std::string_view k) {
    beforeValue();
    appendQuoted(out_, k);
    out_ += ':';
    afterKey_ = true;
}

void Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
}

void Writer::integer(std::int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
}

void Writer::unsignedInteger(std::uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
}

void Writer::number(double v) {
    // Only the first encoding error is kept. null still goes through beforeValue, so the output
    // stays well-formed JSON with null in place of the value.
    if (!std::isfinite(v)) {
        if (!error_) error_ = Error{"json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))};
        null();
        return;
    }
    beforeValue();
    out_ += formatFloat(v);
}

void Writer::boolean(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

// The text is appended as is; commas are still handled, but the caller must ensure it is valid
// JSON.
void Writer::raw(std::string_view jsonText) {
    beforeValue();
    out_.append(jsonText);
}

void Writer::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            // Keys are held as views and values as pointers into v, which stays alive for this
            // call. They are sorted byte-wise, so output does not depend on insertion order.
            std::vector<std::pair<std::string_view, const Json*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            beginObject();
            for (auto& [k, m] : members) {
                key(k);
                value(*m);
            }
            endObject();
            break;
        }
        case Json::value_t::array:
            beginArray();
            for (const auto& e : v) value(e);
            endArray();
            break;
        case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: boolean(v.get<bool>()); break;
        // Integers go through double, so values beyond 2^53 lose precision. For example,
        // 12345678901234567890 is written as 12345678901234567000.
        case Json::value_t::number_integer: number(static_cast<double>(v.get<std::int64_t>())); break;
        case Json::value_t::number_unsigned: number(static_cast<double>(v.get<std::uint64_t>())); break;
        case Json::value_t::number_float: number(v.get<double>()); break;
        default: null(); break;
    }
}

void Writer::textListMember(std::string_view k, const std::optional<std::vector<std::string>>& v) {
    key(k);
    // Absent gives null, while a present but empty vector gives [].
    if (!v) {
        null();
        return;
    }
    beginArray();
    for (const auto& s : *v) string(s);
    endArray();
}

void Writer::textMapMember(std::string_view k, const std::optional<std::map<std::string, std::string>>& v) {
    key(k);
    if (!v) {
        null();
        return;
    }
    beginObject();
    // std::map iterates in ascending key order, so members come out sorted without an extra sort.
    for (const auto& [mk, mv] : *v) textMember(mk, mv);
    endObject();
}

void Writer::anyMember(std::string_view k, const std::optional<Json>& v) {
    key(k);
    if (!v) null();
    else value(*v);
}

}  // namespace duz::json
