// libFuzzer target: topic parsing and matching on any text.
//
// Checks that parsing never crashes, that every topic falls under itself as a
// route, and that a parsed device address with a service survives
// serialising and parsing again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buslib/address.h"
#include "buslib/utils/utils.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool wildcard(const std::string& s) { return s == "+" || s == "#"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check(duz::RouteIncludesTopic(input, input));
    check(duz::RouteIncludesTopic("#", input));
    std::size_t half = input.size() / 2;
    (void)duz::RouteIncludesTopic(input.substr(0, half), input.substr(half));

    auto parsed = duz::NewAddressFromString(input);
    if (!parsed.ok()) {
        check(parsed.error->text == "Incorrectly formatted address");
        return 0;
    }
    duz::Address a = parsed.value;
    std::string topic = a.Serialize();
    if (a.ResourceType != "dev" || a.ServiceName.empty()) return 0;
    for (const auto* f : {&a.GlobalPrefix, &a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                          &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress})
        if (wildcard(*f)) return 0;
    auto back = duz::NewAddressFromString(topic);
    check(back.ok());
    const duz::Address& b = back.value;
    check(b.GlobalPrefix == a.GlobalPrefix && b.PayloadType == a.PayloadType && b.MsgType == a.MsgType &&
          b.ResourceType == a.ResourceType && b.ResourceName == a.ResourceName &&
          b.ResourceAddress == a.ResourceAddress && b.ServiceName == a.ServiceName &&
          b.ServiceAddress == a.ServiceAddress);
    return 0;
}
