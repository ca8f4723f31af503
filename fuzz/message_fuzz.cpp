// libFuzzer target: the bus message decoder on any bytes.
//
// Besides not crashing, checks that a decoded message always re-encodes to
// valid JSON that decodes to the same envelope, and that the decoder's own
// JSON validation agrees with nlohmann-json's parser (apart from the cases
// where the two differ on purpose: nlohmann rejects numbers beyond the range
// of a double and unpaired surrogate escapes; it accepts a leading byte-order
// mark and stops reading at a NUL byte, where the decoder rejects both).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "buslib/message.h"
#include "buslib/raw_json.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool nlohmannRejectsOnPurpose(const std::string& text) {
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        return what.find("surrogate") != std::string::npos || what.find("overflow") != std::string::npos;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto m = duz::NewMessageFromBytes(input);
    check(m != nullptr && m->Properties.has_value());

    auto encoded = m->SerializeToJson();
    check(encoded.ok());
    check(nlohmann::json::accept(encoded.value));
    auto again = duz::NewMessageFromBytes(encoded.value);
    check(again->Type == m->Type && again->Service == m->Service && again->ValueType == m->ValueType &&
          again->UID == m->UID && again->CorrelationID == m->CorrelationID &&
          again->ResponseToTopic == m->ResponseToTopic && again->Source == m->Source &&
          again->CreationTime == m->CreationTime && again->Properties == m->Properties);

    std::string clean = duz::json::sanitizeUtf8(input);
    bool ours = duz::rawjson::validDocument(clean, 1u << 20);
    bool theirs = nlohmann::json::accept(clean);
    if (ours && !theirs) check(nlohmannRejectsOnPurpose(clean));
    if (!ours && theirs) check(clean.rfind("\xEF\xBB\xBF", 0) == 0 || clean.find('\0') != std::string::npos);
    return 0;
}
