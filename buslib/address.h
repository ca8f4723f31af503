#pragma once
// The parts of a bus topic ("pt:j1/mt:evt/rt:dev/rn:x/ad:1/sv:y/ad:1"),
// parsed from and serialised to topic text.
#include <string>
#include <string_view>

#include "base/error.h"

namespace duz {

struct Address {
    std::string GlobalPrefix;     // a leading component without colon
    std::string PayloadType;      // "pt"; "j1" when serialised empty
    std::string MsgType;          // "mt": "cmd" or "evt"
    std::string ResourceType;     // "rt": "dev", "ad", "app", "cloud", "discovery"
    std::string ResourceName;     // "rn"
    std::string ResourceAddress;  // "ad" before "sv"
    std::string ServiceName;      // "sv"
    std::string ServiceAddress;   // "ad" after "sv"

    // The topic for the resource type (empty for an unknown one, after the
    // prefix if any). Stores "j1" in an empty PayloadType first.
    std::string Serialize();
};

// Fails with "Incorrectly formatted address" for a component after the first
// without a colon, or any component with more than one colon. Unknown keys are
// ignored; a later key overwrites an earlier one.
Result<Address> NewAddressFromString(std::string_view topic);

// One topic component: a bare "+" or "#", otherwise "key:value".
std::string prepComp(std::string_view key, std::string_view value);

}  // namespace duz
