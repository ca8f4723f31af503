/*
 * Builds, encodes and decodes the JSON messages carried on the bus. NewMessage and its typed
 * helpers stamp the version, a local creation time and a fresh UUID, and copy the request's UID
 * into the correlation id. SerializeToJson writes the value through ValueWriter according to its
 * variant alternative. NewMessageFromBytes validates the payload, picks the known top-level
 * members from their raw text, and converts "val" according to "val_t". Malformed numbers and
 * mismatched kinds become zero or empty values instead of errors.
 */
#include "buslib/message.h"
#include "base/wall_clock.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

#include "buslib/raw_json.h"

namespace duz {
namespace {

// Deeper payloads are treated as not JSON: later readers of the value
// (records, the writer) walk it recursively.
constexpr std::size_t kMaxNesting = 256;

// Written as "ver" in every message that NewMessage builds.
const std::string kMessageVersion = "1";

// Visitor over the message value. It records the first unsupported value in error but still writes
// null in its place, so the JSON stays well formed.
struct ValueWriter {
    json::Writer& w;
    MaybeError& error;

    void operator()(std::monostate) const { w.null(); }
    void operator()(std::int64_t v) const { w.integer(v); }
    void operator()(double v) const { w.number(v); }
    void operator()(bool v) const { w.boolean(v); }
    void operator()(const std::string& v) const { w.string(v); }
    void operator()(const ObjectValue& v) const {
        if (!v.write) {
            if (!error) error = Error{"json: unsupported value: object value without a writer"};
            w.null();
            return;
        }
        v.write(w);
    }
    template <class T>
    void operator()(const std::map<std::string, T>& m) const {
        w.beginObject();
        for (const auto& [k, v] : m) {
            w.key(k);
            (*this)(v);
        }
        w.endObject();
    }
    template <class T>
    void operator()(const std::vector<T>& list) const {
        w.beginArray();
        for (const auto& v : list) {
            // std::vector<bool> yields proxy references, so the cast is needed to reach the bool
            // overload.
            if constexpr (std::is_same_v<T, bool>) (*this)(static_cast<bool>(v));
            else (*this)(v);
        }
        w.endArray();
    }
};

// Optional minus and decimal digits only; anything else (or overflow) is 0.
std::int64_t digitsToInt(std::string_view text) {
    std::string_view digits = text;
    // "-" alone, "12a" and "1.5" all give 0. An out-of-range value makes from_chars fail, which
    // also gives 0.
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    std::int64_t v = 0;
    // from_chars runs on the full text, including the minus sign stripped above for the digit
    // check, so "-42" gives -42.
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
    return v;
}

// A finite decimal number written over the whole text; otherwise 0.
double decimalToDouble(std::string_view text) {
    if (text.empty()) return 0;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return 0;
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value like "1e999" is out of range or infinite, so it becomes 0.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return 0;
    return v;
}

// A member or element as text: a string's contents unescaped, null as the
// empty text, anything else as written.
std::string memberText(const rawjson::Span& v) {
    switch (v.kind) {
        case rawjson::Kind::String: return rawjson::unescape(v.contents());
        case rawjson::Kind::Null: return {};
        // Numbers, true/false and nested objects or arrays keep their raw JSON text: 12 becomes
        // "12" and true becomes "true".
        default: return std::string(v.text);
    }
}

std::string keyText(std::string_view rawKey) {
    // Keys without a backslash are copied without running the unescaper.
    if (rawKey.find('\\') == std::string_view::npos) return std::string(rawKey);
    return rawjson::unescape(rawKey);
}

template <class T, class Convert>
std::map<std::string, T> readMap(const std::optional<rawjson::Span>& val, Convert convert) {
    std::map<std::string, T> out;
    if (!val || val->kind != rawjson::Kind::Object) return out;
    rawjson::forEachMember(val->text, [&](std::string_view key, const rawjson::Span& v) {
        // Within a map a later duplicate key overwrites an earlier one, unlike top-level members,
        // where the first wins.
        out.insert_or_assign(keyText(key), convert(memberText(v)));
    });
    return out;
}

template <class T, class Convert>
std::vector<T> readArray(const std::optional<rawjson::Span>& val, Convert convert) {
    std::vector<T> out;
    if (!val || val->kind != rawjson::Kind::Array) return out;
    // A non-array "val" gives an empty list, and each element goes through memberText, so a string
    // "7" and a number 7 both become 7.
    rawjson::forEachElement(val->text, [&](const rawjson::Span& v) { out.push_back(convert(memberText(v))); });
    return out;
}

// Only the exact text "true" counts, so true and "true" are true, while 1 and "yes" are false.
bool isTrue(const std::string& s) { return s == "true"; }
std::string asText(std::string s) { return s; }

enum Key { kType, kServ, kValT, kVal, kProps, kUid, kCorid, kCtime, kRespTo, kSrc, kKeyCount };
// The order must match the Key enum, because found[] in NewMessageFromBytes is indexed by it.
constexpr std::array<std::string_view, kKeyCount> kKeys = {"type", "serv",  "val_t", "val",     "props",
                                                           "uid",  "corid", "ctime", "resp_to", "src"};

// An unknown "val_t" leaves Value and ValueObj untouched.
void readValue(VozuMessage& m, const std::optional<rawjson::Span>& val) {
    using rawjson::Kind;
    const std::string& vt = m.ValueType;
    if (vt == "int") {
        m.Value = (val && val->kind == Kind::Number) ? digitsToInt(val->text) : std::int64_t{0};
    } else if (vt == "float") {
        m.Value = (val && val->kind == Kind::Number) ? decimalToDouble(val->text) : 0.0;
    } else if (vt == "bool") {
        // A missing "val" or any kind other than true gives false.
        m.Value = val && val->kind == Kind::True;
    } else if (vt == "string") {
        m.Value = (val && val->kind == Kind::String) ? rawjson::unescape(val->contents()) : std::string();
    } else if (vt == "object") {
        // A string "val" is stored as its raw contents without unescaping. Any other kind except
        // null is stored as its JSON text, and null leaves ValueObj as it was.
        if (val && val->kind == Kind::String) m.ValueObj = std::string(val->contents());
        else if (val && val->kind != Kind::Null) m.ValueObj = std::string(val->text);
    } else if (vt == "int_map") {
        m.Value = readMap<std::int64_t>(val, [](const std::string& s) { return digitsToInt(s); });
    } else if (vt == "str_map") {
        m.Value = readMap<std::string>(val, asText);
    } else if (vt == "bool_map") {
        // For maps, each member value goes through memberText first. So "5" and 5 both give 5 in
        // int_map, and null gives 0 or an empty string.
        m.Value = readMap<bool>(val, isTrue);
    } else if (vt == "float_map") {
        m.Value = readMap<double>(val, [](const std::string& s) { return decimalToDouble(s); });
    } else if (vt == "int_array") {
        m.Value = readArray<std::int64_t>(val, [](const std::string& s) { return digitsToInt(s); });
    } else if (vt == "str_array") {
        m.Value = readArray<std::string>(val, asText);
    } else if (vt == "bool_array") {
        m.Value = readArray<bool>(val, isTrue);
    } else if (vt == "float_array") {
        m.Value = readArray<double>(val, [](const std::string& s) { return decimalToDouble(s); });
    }
}

}  // namespace

Result<std::string> VozuMessage::SerializeToJson() const {
    json::Writer w;
    MaybeError valueError;
    w.beginObject();
    w.textMember("type", Type);
    w.textMember("serv", Service);
    w.textMember("val_t", ValueType);
    w.key("val");
    std::visit(ValueWriter{w, valueError}, Value);
    w.textListMember("tags", Tags);
    w.textMapMember("props", Properties);
    w.textMember("ver", Version);
    w.textMember("corid", CorrelationID);
    // resp_to and src are left out when empty, while every other key is always written.
    if (!ResponseToTopic.empty()) w.textMember("resp_to", ResponseToTopic);
    if (!Source.empty()) w.textMember("src", Source);
    w.textMember("ctime", CreationTime);
    w.textMember("uid", UID);
    w.endObject();
    // A value the visitor could not write is reported before any writer error.
    if (valueError) return {{}, valueError};
    if (w.error()) return {{}, w.error()};
    return {w.take(), std::nullopt};
}

Result<std::string> VozuMessage::GetStringValue() const {
    if (const auto* s = std::get_if<std::string>(&Value)) return {*s, std::nullopt};
    return {{}, Error{"Wrong value type"}};
}

Result<StrMap> VozuMessage::GetStrMapValue() const {
    if (const auto* m = std::get_if<StrMap>(&Value)) return {*m, std::nullopt};
    return {{}, Error{"Wrong value type"}};
}

MaybeError VozuMessage::GetObjectValue(const std::function<MaybeError(const json::Json&)>& decode) const {
    // The depth check comes before json::parse, so a deeply nested ValueObj is refused without
    // being parsed.
    if (!rawjson::nestingWithin(ValueObj, kMaxNesting)) return Error{"json: value nested too deeply"};
    auto parsed = json::parse(ValueObj);
    if (parsed.error) return parsed.error;
    return decode(parsed.value);
}

namespace {

// Fills the buffer from the kernel's generator without waiting; false when it
// cannot (early at boot, before the generator is ready).
bool kernelRandom(unsigned char* out, std::size_t n) {
    while (n > 0) {
        // GRND_NONBLOCK makes the call fail with EAGAIN instead of waiting while the generator is
        // not ready. That error and any other except EINTR end the attempt.
        const ssize_t got = ::getrandom(out, n, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short read is continued from where it stopped, until all n bytes are filled.
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// libuuid's uuid_generate_random costs six system calls per UUID here
// (getrandom, then process, parent, thread and user ids to stir its own
// generator), and a report pass makes eleven. The bytes come from the same
// kernel generator, sixteen UUIDs' worth per call; libuuid still formats them,
// and makes them itself while the kernel's generator is not ready.
std::string newUuid() {
    constexpr std::size_t kUuidsPerFill = 16;
    // The pool and its cursor are per thread, so no locking is needed. Starting used at 16 forces
    // a fill on the first call.
    thread_local std::array<unsigned char, sizeof(uuid_t) * kUuidsPerFill> pool;
    thread_local std::size_t used = kUuidsPerFill;
    uuid_t id;
    // A failed fill leaves used at 16, so this call uses libuuid and the next call tries the
    // kernel again.
    if (used == kUuidsPerFill && kernelRandom(pool.data(), pool.size())) used = 0;
    if (used < kUuidsPerFill) {
        std::memcpy(id, pool.data() + used * sizeof(uuid_t), sizeof(uuid_t));
        ++used;
        // These two lines overwrite random bits to mark the bytes as a version 4, variant 1 UUID.
        id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
        id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // variant 10xx
    } else {
        uuid_generate_random(id);
    }
    // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string creationTimeText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    // Milliseconds within the second, from 0 to 999. Anything finer is dropped.
    auto millis = duration_cast<milliseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    std::tm local{};
    localtime_r(&tt, &local);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (millis > 0) {
        std::string frac = fmt::format("{:03}", millis);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        // Example: an offset of 19800 s is 330 minutes, which gives "+05:30". An offset of -18000
        // s gives "-05:00". Seconds within the minute are dropped.
        long minutes = offset / 60;
        char sign = minutes < 0 ? '-' : '+';
        if (minutes < 0) minutes = -minutes;
        out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
    return out;
}

VozuMessagePtr NewMessage(std::string type, std::string service, std::string valueType, MessageValue value,
                          std::optional<Props> props, std::optional<duz::Tags> tags, const VozuMessage* request) {
    auto m = std::make_shared<VozuMessage>();
    m->Type = std::move(type);
    m->Service = std::move(service);
    m->ValueType = std::move(valueType);
    m->Value = std::move(value);
    m->Properties = std::move(props);
    m->Tags = std::move(tags);
    m->Version = kMessageVersion;
    m->CreationTime = creationTimeText(wallClockNow());
    m->UID = newUuid();
    // The correlation id ties a reply to its request. Without a request it stays empty.
    if (request) m->CorrelationID = request->UID;
    return m;
}

VozuMessagePtr NewIntMessage(std::string type, std::string service, std::int64_t value,
                             std::optional<Props> props, std::optional<duz::Tags> tags,
                             const VozuMessage* request) {
    return NewMessage(std::move(type), std::move(service), "int", MessageValue(value), std::move(props),
                      std::move(tags), request);
}

VozuMessagePtr NewFloatMessage(std::string type, std::string service, double value, std::optional<Props> props,
                               std::optional<duz::Tags> tags, const VozuMessage* request) {
    return NewMessage(std::move(type), std::move(service), "float", MessageValue(value), std::move(props),
                      std::move(tags), request);
}

VozuMessagePtr NewStringMessage(std::string type, std::string service, std::string value,
                                std::optional<Props> props, std::optional<duz::Tags> tags,
                                const VozuMessage* request) {
    return NewMessage(std::move(type), std::move(service), "string", MessageValue(std::move(value)),
                      std::move(props), std::move(tags), request);
}

VozuMessagePtr NewStrMapMessage(std::string type, std::string service, StrMap value, std::optional<Props> props,
                                std::optional<duz::Tags> tags, const VozuMessage* request) {
    return NewMessage(std::move(type), std::move(service), "str_map", MessageValue(std::move(value)),
                      std::move(props), std::move(tags), request);
}

VozuMessagePtr NewFloatMapMessage(std::string type, std::string service, FloatMap value,
                                  std::optional<Props> props, std::optional<duz::Tags> tags,
                                  const VozuMessage* request) {
    return NewMessage(std::move(type), std::move(service), "float_map", MessageValue(std::move(value)),
                      std::move(props), std::move(tags), request);
}

// Decoding never fails. The payload is checked as a whole first (invalid
// UTF-8 replaced, then strict JSON with bounded nesting); anything that does not pass
// decodes like an object without keys. Then the top-level members are read
// from their raw text: the first member with a given key counts.
VozuMessagePtr NewMessageFromBytes(std::string_view payload) {
    auto m = std::make_shared<VozuMessage>();
    // This line sets an empty map at the start. readMap below replaces it and always returns a
    // map, so Properties is never left unset.
    m->Properties = Props{};

    std::string cleaned;
    std::string_view text = payload;
    // Invalid UTF-8 is replaced in a copy, and text then views that copy. The copy must outlive
    // every Span read from text.
    if (!rawjson::validUtf8(payload)) {
        cleaned = json::sanitizeUtf8(payload);
        text = cleaned;
    }

    std::array<std::optional<rawjson::Span>, kKeyCount> found;
    std::size_t start = 0;
    rawjson::skipBlanks(text, start);
    // Anything other than a valid object within the nesting limit leaves found empty, so every
    // field decodes as empty or zero.
    if (start < text.size() && text[start] == '{' && rawjson::validDocument(text, kMaxNesting)) {
        std::size_t end = text.size();
        // Trailing whitespace is cut so that the range handed to forEachMember ends at the closing
        // brace.
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                               text[end - 1] == '\r'))
            --end;
        rawjson::forEachMember(text.substr(start, end - start), [&](std::string_view rawKey, const rawjson::Span& v) {
            // Keys are compared after unescaping, so an escaped spelling of "type" also counts.
            std::string key = keyText(rawKey);
            for (std::size_t k = 0; k < kKeyCount; ++k)
                if (key == kKeys[k]) {
                    // The first occurrence of a key wins, and a later duplicate is ignored.
                    if (!found[k]) found[k] = v;
                    break;
                }
        });
    }

    auto text_of = [&](Key k) -> std::string {
        const auto& v = found[k];
        // A known key whose value is not a JSON string, such as a number "uid", reads as empty.
        if (!v || v->kind != rawjson::Kind::String) return {};
        return rawjson::unescape(v->contents());
    };
    m->Type = text_of(kType);
    m->Service = text_of(kServ);
    m->ValueType = text_of(kValT);
    m->UID = text_of(kUid);
    m->CorrelationID = text_of(kCorid);
    m->CreationTime = text_of(kCtime);
    m->ResponseToTopic = text_of(kRespTo);
    m->Source = text_of(kSrc);
    // readValue is called after ValueType is set, because it chooses the conversion from that
    // field.
    readValue(*m, found[kVal]);
    m->Properties = readMap<std::string>(found[kProps], asText);
    return m;
}

}  // namespace duz
