/*
 * Converts bus addresses between their parts and the slash-separated "key:value" topic text.
 * Serialize picks which components to emit from the resource type. NewAddressFromString walks the
 * topic one component at a time and fills the matching fields.
 */
#include "buslib/address.h"

namespace duz {

std::string prepComp(std::string_view key, std::string_view value) {
    // Wildcards stay bare so that a subscription pattern can match any value in that position.
    if (value == "+" || value == "#") return std::string(value);
    std::string out;
    out.reserve(key.size() + 1 + value.size());
    out.append(key);
    out += ':';
    out.append(value);
    return out;
}

std::string Address::Serialize() {
    // Serialize writes "j1" into the address itself, so the defaulted payload type is also visible
    // to the caller afterwards.
    if (PayloadType.empty()) PayloadType = "j1";
    std::string topic;
    auto add = [&](std::string_view key, const std::string& value) {
        if (!topic.empty()) topic += '/';
        topic += prepComp(key, value);
    };
    // Example: rt "app", rn "x", ad "1" gives "pt:j1/mt:cmd/rt:app/rn:x/ad:1" when mt is "cmd".
    // Only "dev" also gets "sv" and a second "ad".
    bool withResource = ResourceType == "dev" || ResourceType == "ad" || ResourceType == "app" ||
                        ResourceType == "cloud";
    // "discovery" gets only pt, mt and rt. Any other resource type adds no components, which
    // leaves an empty topic or just the prefix.
    if (withResource || ResourceType == "discovery") {
        add("pt", PayloadType);
        add("mt", MsgType);
        add("rt", ResourceType);
    }
    if (withResource) {
        add("rn", ResourceName);
        add("ad", ResourceAddress);
    }
    if (ResourceType == "dev") {
        add("sv", ServiceName);
        add("ad", ServiceAddress);
    }
    // The prefix is joined even when the topic is empty, which gives "prefix/".
    if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + topic;
    return topic;
}

Result<Address> NewAddressFromString(std::string_view topic) {
    Result<Address> r;
    Address& a = r.value;
    std::size_t position = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = topic.find('/', start);
        // For the last component, npos as the length takes the rest of the topic.
        std::string_view comp = topic.substr(start, slash == std::string_view::npos ? slash : slash - start);
        std::size_t colon = comp.find(':');
        if (colon == std::string_view::npos) {
            // Only position 0 may lack a colon. An empty topic therefore gives an empty prefix,
            // while a trailing slash leaves an empty last component and fails.
            if (position != 0) return {Address{}, Error{"Incorrectly formatted address"}};
            a.GlobalPrefix = std::string(comp);
        } else {
            // A component with a second colon, such as "ad:1:2", is rejected.
            if (comp.find(':', colon + 1) != std::string_view::npos)
                return {Address{}, Error{"Incorrectly formatted address"}};
            std::string_view key = comp.substr(0, colon);
            std::string value(comp.substr(colon + 1));
            if (key == "pt") a.PayloadType = std::move(value);
            else if (key == "mt") a.MsgType = std::move(value);
            else if (key == "rt") a.ResourceType = std::move(value);
            else if (key == "rn") a.ResourceName = std::move(value);
            else if (key == "sv") a.ServiceName = std::move(value);
            else if (key == "ad") (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = std::move(value);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
        ++position;
    }
    return r;
}

}  // namespace duz
