/*
 * Turns JSON text into parsed values, and parsed values into typed record fields, without
 * throwing. parse replaces invalid UTF-8 first, then parses with exceptions off; it parses a
 * second time only to get the library's error message. Each read function converts one value and
 * names the field in any type error. A null leaves scalars unchanged and makes lists, maps and
 * any-values absent. ObjectReader holds key-to-reader bindings added by its builder methods, and
 * read walks an object's members in document order, applying the binding that matches each key.
 */
#include "base/json/reader.h"

#include <cmath>
#include <limits>

namespace duz::json {
namespace {

// Folds only ASCII A–Z to lower case (adding 32), so "Count" equals "count", while bytes of 0x80
// and above must match exactly. Strings of different byte lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Builds the error that every typed reader returns, for example "json: cannot unmarshal string
// into field count of type int32", using kindName for the JSON side.
Error typeError(const Json& v, std::string_view what, std::string_view type) {
    return Error{"json: cannot unmarshal " + std::string(kindName(v)) + " into field " + std::string(what) +
                 " of type " + std::string(type)};
}

}  // namespace

// Copies each well-formed UTF-8 sequence through unchanged. Each byte that cannot start one is
// replaced by the three-byte encoding of U+FFFD, and scanning resumes at the next byte. Lead bytes
// 0x80–0xC1 and 0xF5–0xFF match no branch, so they are always replaced. For example, "b\xC3" at
// the end of the input becomes "b" followed by U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        // Checks that the byte k places ahead exists and has the 10xxxxxx continuation pattern.
        // The bounds test keeps a truncated sequence at the end from reading past the input.
        auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
        if (c < 0x80) n = 1;
        else if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            // Rejects overlong three-byte forms (E0 followed by less than A0) and encoded
            // surrogates (ED followed by more than 9F). As a result, ED A0 80 becomes three
            // replacement characters, because A0 and 80 are then bare continuation bytes.
            bool ok = cont(1) && cont(2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
            n = ok ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
            bool ok = cont(1) && cont(2) && cont(3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
            n = ok ? 4 : 0;
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

Result<Json> parse(std::string_view text) {
    Result<Json> r;
    std::string clean = sanitizeUtf8(text);
    // The non-throwing overload signals failure by returning a discarded value instead of
    // throwing. That is why the result is checked with is_discarded.
    r.value = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
    if (r.value.is_discarded()) {
        // Parse again with exceptions only to obtain the reader's message.
        try {
            Json unused = Json::parse(clean);
            (void)unused;
            r.error = Error{"invalid JSON"};
        } catch (const std::exception& e) {
            r.error = Error{e.what()};
        }
        // On failure the value is reset to null, so callers that skip ok() still never see the
        // discarded marker.
        r.value = Json();
    }
    return r;
}

std::string_view kindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        default: return "null";
    }
}

MaybeError readText(const Json& v, std::string& out, std::string_view what) {
    // A null leaves out unchanged. Together with the ObjectReader skipping absent keys, this makes
    // a field's prior value its default.
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, what, "string");
    out = v.get<std::string>();
    return std::nullopt;
}

MaybeError readBool(const Json& v, bool& out, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) return typeError(v, what, "bool");
    out = v.get<bool>();
    return std::nullopt;
}

MaybeError readInt64(const Json& v, std::int64_t& out, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    // The library reports unsigned numbers as integers too, so they are excluded here and
    // range-checked below. Floats such as 1e2 or 1.5 are never integers and fail.
    // 9223372036854775808 arrives unsigned, exceeds the int64 maximum and also fails.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return std::nullopt;
        }
    }
    return typeError(v, what, "int64");
}

MaybeError readInt32(const Json& v, std::int32_t& out, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    std::int64_t wide = 0;
    // Any int64 failure is reported under the int32 type name. For example, 2147483648 reads as
    // int64 but exceeds the int32 maximum, so it fails here.
    if (readInt64(v, wide, what) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return typeError(v, what, "int32");
    out = static_cast<std::int32_t>(wide);
    return std::nullopt;
}

MaybeError readDouble(const Json& v, double& out, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    // Integer kinds are accepted as well and converted to double.
    if (!v.is_number()) return typeError(v, what, "float64");
    out = v.get<double>();
    return std::nullopt;
}

MaybeError readTextList(const Json& v, std::optional<std::vector<std::string>>& out, std::string_view what) {
    // A null element inside the list passes readText unchanged, so it adds an empty string rather
    // than failing.
    return readList<std::string>(v, out, what, [&](const Json& e, std::string& s) { return readText(e, s, what); });
}

MaybeError readTextMap(const Json& v, std::optional<std::map<std::string, std::string>>& out, std::string_view what) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_object()) return typeError(v, what, "map");
    // Creates the map only when it is absent. Entries are then assigned key by key.
    if (!out) out.emplace();
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string s;
        if (auto err = readText(it.value(), s, what)) return err;
        (*out)[it.key()] = std::move(s);
    }
    return std::nullopt;
}

MaybeError readAny(const Json& v, std::optional<Json>& out) {
    if (v.is_null()) out.reset();
    else out = v;
    return std::nullopt;
}

ObjectReader& ObjectReader::field(std::string_view key, Apply apply) {
    fields_.emplace_back(std::string(key), std::move(apply));
    return *this;
}

ObjectReader& ObjectReader::text(std::string_view key, std::string& out) {
    // The key is copied into the closure because the string_view may not outlive the reader. out
    // is captured by reference, so the bound variable must still exist when read runs.
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readText(v, out, k); });
}
ObjectReader& ObjectReader::boolean(std::string_view key, bool& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readBool(v, out, k); });
}
ObjectReader& ObjectReader::int64(std::string_view key, std::int64_t& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readInt64(v, out, k); });
}
ObjectReader& ObjectReader::int32(std::string_view key, std::int32_t& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readInt32(v, out, k); });
}
ObjectReader& ObjectReader::number(std::string_view key, double& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readDouble(v, out, k); });
}
ObjectReader& ObjectReader::textList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readTextList(v, out, k); });
}
ObjectReader& ObjectReader::textMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
    std::string k(key);
    return field(key, [&out, k](const Json& v) { return readTextMap(v, out, k); });
}
ObjectReader& ObjectReader::any(std::string_view key, std::optional<Json>& out) {
    return field(key, [&out](const Json& v) { return readAny(v, out); });
}

MaybeError ObjectReader::read(const Json& value) const {
    if (value.is_null()) return std::nullopt;
    // Null was handled above, so only arrays, strings, numbers and bools reach this error. For
    // example, "[1,2]" gives "json: cannot unmarshal array into Sample".
    if (!value.is_object())
        return Error{"json: cannot unmarshal " + std::string(kindName(value)) + " into " + recordName_};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& k = it.key();
        const Apply* match = nullptr;
        // An exact key match is searched first, and the case-insensitive pass runs only if it
        // fails. This lets "name" win over "NAME" when both fields are bound.
        for (const auto& [name, apply] : fields_)
            if (name == k) {
                match = &apply;
                break;
            }
        if (!match)
            for (const auto& [name, apply] : fields_)
                if (equalFold(name, k)) {
                    match = &apply;
                    break;
                }
        // Keys with no binding are skipped silently. If a key matches twice in one document, both
        // values apply in order, so the later one wins.
        if (!match) continue;
        if (auto err = (*match)(it.value())) return err;
    }
    return std::nullopt;
}

}  // namespace duz::json
