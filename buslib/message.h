#pragma once
// One bus message, its JSON form and its constructors.
//
// The encoder writes the whole record; the decoder reads a fixed set of
// top-level keys and never fails. They are deliberately not mirror images:
// a decoded message has no "ver" and no "tags", and an "object" value is kept
// as raw text in ValueObj (read it with GetObjectValue).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/error.h"

namespace duz {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

using IntMap = std::map<std::string, std::int64_t>;
using StrMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;
using FloatMap = std::map<std::string, double>;
using IntArray = std::vector<std::int64_t>;
using StrArray = std::vector<std::string>;
using BoolArray = std::vector<bool>;
using FloatArray = std::vector<double>;

// A record carried as an "object" value, written in the record's own JSON form.
struct ObjectValue {
    std::function<void(json::Writer&)> write;
};

// Copies the record; needs `void writeJson(json::Writer&, const T&)` found by ADL.
template <class T>
ObjectValue objectValue(T record) {
    return ObjectValue{[r = std::move(record)](json::Writer& w) { writeJson(w, r); }};
}

// std::monostate = no value (written as null). Beware: a const char* picks
// bool; pass std::string explicitly.
using MessageValue = std::variant<std::monostate, std::int64_t, double, bool, std::string, ObjectValue, IntMap,
                                  StrMap, BoolMap, FloatMap, IntArray, StrArray, BoolArray, FloatArray>;

struct VozuMessage {
    std::string Type;       // "type"
    std::string Service;    // "serv"
    std::string ValueType;  // "val_t"
    MessageValue Value;     // "val"
    std::string ValueObj;   // raw "val" of a decoded "object" message; never written
    std::optional<duz::Tags> Tags;   // "tags"
    std::optional<Props> Properties; // "props"
    std::string Version;          // "ver"
    std::string CorrelationID;    // "corid"
    std::string ResponseToTopic;  // "resp_to", left out when empty
    std::string Source;           // "src", left out when empty
    std::string CreationTime;     // "ctime"
    std::string UID;              // "uid"

    // Compact JSON; fails only on a value JSON cannot hold (a non-finite float).
    Result<std::string> SerializeToJson() const;
    // Fails with "Wrong value type" unless Value holds a text.
    Result<std::string> GetStringValue() const;
    // Fails with "Wrong value type" unless Value holds a text-to-text map.
    Result<StrMap> GetStrMapValue() const;
    // Decodes ValueObj with the given record reader (e.g. an ObjectReader-based
    // function); returns the parse error or the reader's error.
    MaybeError GetObjectValue(const std::function<MaybeError(const json::Json&)>& decode) const;
};

using VozuMessagePtr = std::shared_ptr<VozuMessage>;

// A new message with Version "1", the current creation time, a fresh UID and,
// when answering `request`, its UID as CorrelationID.
VozuMessagePtr NewMessage(std::string type, std::string service, std::string valueType, MessageValue value,
                          std::optional<Props> props, std::optional<duz::Tags> tags, const VozuMessage* request);
VozuMessagePtr NewIntMessage(std::string type, std::string service, std::int64_t value,
                             std::optional<Props> props, std::optional<duz::Tags> tags,
                             const VozuMessage* request);
VozuMessagePtr NewFloatMessage(std::string type, std::string service, double value, std::optional<Props> props,
                               std::optional<duz::Tags> tags, const VozuMessage* request);
VozuMessagePtr NewStringMessage(std::string type, std::string service, std::string value,
                                std::optional<Props> props, std::optional<duz::Tags> tags,
                                const VozuMessage* request);
VozuMessagePtr NewStrMapMessage(std::string type, std::string service, StrMap value, std::optional<Props> props,
                                std::optional<duz::Tags> tags, const VozuMessage* request);
VozuMessagePtr NewFloatMapMessage(std::string type, std::string service, FloatMap value,
                                  std::optional<Props> props, std::optional<duz::Tags> tags,
                                  const VozuMessage* request);

// Decodes any bytes; never fails (see the file comment and message.cpp).
VozuMessagePtr NewMessageFromBytes(std::string_view payload);

// The creation-time text ("2006-01-02T15:04:05.12+02:00", Z for UTC) of a
// given instant in the local zone; milliseconds cut, trailing zeros dropped.
std::string creationTimeText(std::chrono::system_clock::time_point t);

// A random (version 4) UUID, 36 lowercase characters.
std::string newUuid();

}  // namespace duz
