#pragma once
// Reading JSON into records. Keys match regardless of letter case (an exact
// match preferred), unknown keys are ignored, a null leaves a field as it is
// (lists, maps and any-values become absent), and a value of the wrong kind
// fails the whole decoding. Nothing here throws.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"
#include "base/error.h"

namespace duz::json {

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// Parses a whole document (after sanitizing it); never throws.
Result<Json> parse(std::string_view text);

// "object", "array", "string", "number", "bool" or "null".
std::string_view kindName(const Json& v);

// Typed readers for one value; `what` names the field in the error.
MaybeError readText(const Json& v, std::string& out, std::string_view what);
MaybeError readBool(const Json& v, bool& out, std::string_view what);
MaybeError readInt64(const Json& v, std::int64_t& out, std::string_view what);
MaybeError readInt32(const Json& v, std::int32_t& out, std::string_view what);
MaybeError readDouble(const Json& v, double& out, std::string_view what);
MaybeError readTextList(const Json& v, std::optional<std::vector<std::string>>& out, std::string_view what);
MaybeError readTextMap(const Json& v, std::optional<std::map<std::string, std::string>>& out, std::string_view what);
// Any JSON value is accepted; null gives absent.
MaybeError readAny(const Json& v, std::optional<Json>& out);

// A list of records, each element read with `element`.
template <class T>
MaybeError readList(const Json& v, std::optional<std::vector<T>>& out, std::string_view what,
                    const std::function<MaybeError(const Json&, T&)>& element) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_array())
        return Error{"json: cannot unmarshal " + std::string(kindName(v)) + " into field " + std::string(what) +
                     " of type list"};
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        T item{};
        if (auto err = element(e, item)) return err;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}

// Binds record fields to keys, then reads an object into them.
class ObjectReader {
public:
    using Apply = std::function<MaybeError(const Json&)>;

    explicit ObjectReader(std::string_view recordName = "record") : recordName_(recordName) {}
    ObjectReader& field(std::string_view key, Apply apply);
    ObjectReader& text(std::string_view key, std::string& out);
    ObjectReader& boolean(std::string_view key, bool& out);
    ObjectReader& int64(std::string_view key, std::int64_t& out);
    ObjectReader& int32(std::string_view key, std::int32_t& out);
    ObjectReader& number(std::string_view key, double& out);
    ObjectReader& textList(std::string_view key, std::optional<std::vector<std::string>>& out);
    ObjectReader& textMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out);
    ObjectReader& any(std::string_view key, std::optional<Json>& out);

    // `value` must be an object (members applied in document order) or null
    // (nothing changes); any other kind is an error.
    MaybeError read(const Json& value) const;

private:
    std::string recordName_;
    std::vector<std::pair<std::string, Apply>> fields_;
};

// Reads a list of records, each with its own readJson (found by argument-
// dependent lookup), for ObjectReader::field.
template <class T>
ObjectReader::Apply recordList(std::optional<std::vector<T>>& out, std::string_view what) {
    std::string name(what);
    return [&out, name](const Json& v) {
        return readList<T>(v, out, name, [](const Json& e, T& item) { return readJson(e, item); });
    };
}

}  // namespace duz::json
