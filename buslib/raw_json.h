#pragma once
// A small scanner over JSON text that yields the raw text of values, for
// readers that need a member exactly as it was written (a number's digits, an
// object's bytes). It expects text that a validating parser has accepted, but
// stays within bounds and never recurses on any input.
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
