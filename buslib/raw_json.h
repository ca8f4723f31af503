#pragma once
// A small validator and scanner over JSON text that yields the raw text of
// values, for readers that need a member exactly as it was written (a
// number's digits, an object's bytes). The scanner expects text that
// validDocument accepted, but stays within bounds on any input. Nothing here
// recurses.
#include <cstddef>
#include <string>
#include <string_view>

namespace duz::rawjson {

enum class Kind { Object, Array, String, Number, True, False, Null };

struct Span {
    Kind kind = Kind::Null;
    std::string_view text;  // the value as written; a string with its quotes

    // A string's contents between the quotes, escapes not resolved.
    std::string_view contents() const { return text.substr(1, text.size() - 2); }
};

// False when objects and arrays nest deeper than maxDepth (strings skipped).
bool nestingWithin(std::string_view text, std::size_t maxDepth);

// Whether the text is exactly one JSON value (RFC 8259, blanks around
// allowed) nested no deeper than maxDepth. Strings must be valid UTF-8; any
// \uXXXX escape is accepted (unescape turns lone surrogates into U+FFFD);
// numbers of any magnitude are accepted.
bool validDocument(std::string_view text, std::size_t maxDepth);

bool validUtf8(std::string_view text);

// Reads one value starting at text[pos] (no leading blanks); on success moves
// pos past it.
bool scanValue(std::string_view text, std::size_t& pos, Span& out);

// Resolves the escapes of a string's raw contents; a broken escape or a lone
// surrogate becomes U+FFFD.
std::string unescape(std::string_view contents);

void skipBlanks(std::string_view text, std::size_t& pos);

// Calls fn(rawKey, value) for each member of an object's text (rawKey with
// escapes unresolved). Stops at the first malformed member and returns false.
template <class Fn>
bool forEachMember(std::string_view object, Fn&& fn) {
    std::size_t pos = 0;
    if (object.empty() || object[0] != '{') return false;
    ++pos;
    skipBlanks(object, pos);
    if (pos < object.size() && object[pos] == '}') return true;
    while (pos < object.size()) {
        Span key;
        if (object[pos] != '"' || !scanValue(object, pos, key)) return false;
        skipBlanks(object, pos);
        if (pos >= object.size() || object[pos] != ':') return false;
        ++pos;
        skipBlanks(object, pos);
        Span value;
        if (!scanValue(object, pos, value)) return false;
        fn(key.contents(), value);
        skipBlanks(object, pos);
        if (pos >= object.size()) return false;
        if (object[pos] == '}') return true;
        if (object[pos] != ',') return false;
        ++pos;
        skipBlanks(object, pos);
    }
    return false;
}

// Calls fn(value) for each element of an array's text; as forEachMember.
template <class Fn>
bool forEachElement(std::string_view array, Fn&& fn) {
    std::size_t pos = 0;
    if (array.empty() || array[0] != '[') return false;
    ++pos;
    skipBlanks(array, pos);
    if (pos < array.size() && array[pos] == ']') return true;
    while (pos < array.size()) {
        Span value;
        if (!scanValue(array, pos, value)) return false;
        fn(value);
        skipBlanks(array, pos);
        if (pos >= array.size()) return false;
        if (array[pos] == ']') return true;
        if (array[pos] != ',') return false;
        ++pos;
        skipBlanks(array, pos);
    }
    return false;
}

}  // namespace duz::rawjson
