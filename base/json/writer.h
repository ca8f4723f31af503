#pragma once
// The JSON writer every encoder of the service uses. Output is compact; the
// characters <, > and & are written as \u003c, \u003e and \u0026; invalid UTF-8
// is written as \ufffd; floats use the shortest form that reads back to the
// same value, in exponent form only below 1e-6 or from 1e21 up.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace duz::json {

using Json = nlohmann::ordered_json;

// Shortest round-trip text of a finite double ("-0" for negative zero).
std::string formatFloat(double value);
// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

class Writer {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);

    void string(std::string_view s);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    // A non-finite value records an encoding error and writes null.
    void number(double v);
    void boolean(bool v);
    void null();
    // Writes text that is already JSON, unchanged.
    void raw(std::string_view jsonText);
    // Writes a parsed value: object members in ascending key order, every
    // number through a double.
    void value(const Json& v);

    // Members: key followed by a value.
    void textMember(std::string_view k, std::string_view v) { key(k); string(v); }
    void boolMember(std::string_view k, bool v) { key(k); boolean(v); }
    void intMember(std::string_view k, std::int64_t v) { key(k); integer(v); }
    void floatMember(std::string_view k, double v) { key(k); number(v); }
    void nullMember(std::string_view k) { key(k); null(); }
    // An absent list is written as null, a present one (even empty) as an array.
    void textListMember(std::string_view k, const std::optional<std::vector<std::string>>& v);
    // An absent map is written as null; members in ascending key order.
    void textMapMember(std::string_view k, const std::optional<std::map<std::string, std::string>>& v);
    void anyMember(std::string_view k, const std::optional<Json>& v);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    // The first encoding error met, if any.
    const MaybeError& error() const { return error_; }

private:
    void beforeValue();
    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool afterKey_ = false;
    MaybeError error_;
};

// A list of records, each written by its own writeJson (found by argument-
// dependent lookup); an absent list is written as null.
template <class T>
void writeRecordList(Writer& w, std::string_view key, const std::optional<std::vector<T>>& list) {
    w.key(key);
    if (!list) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& item : *list) writeJson(w, item);
    w.endArray();
}

}  // namespace duz::json
