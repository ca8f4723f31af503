#pragma once
// Records that describe a thing to the hub: the inclusion report with its
// services and their interfaces, and the exclusion report. Every field is
// always written, in declaration order; an absent list or map is written as
// null, an empty one as [] or {}.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/error.h"

namespace duz {

// One message that a service accepts ("in") or sends ("out").
struct Interface {
    std::string Type;       // "intf_t"
    std::string MsgType;    // "msg_t"
    std::string ValueType;  // "val_t"
    std::string Version;    // "ver"
};

struct Service {
    std::string Name;     // "name"
    std::string Alias;    // "alias"
    std::string Address;  // "address", e.g. "/rt:dev/rn:x/ad:1/sv:y/ad:1"
    bool Enabled = false; // "enabled"
    std::optional<std::vector<std::string>> Groups;          // "groups"
    std::optional<std::map<std::string, json::Json>> Props;  // "props", values of any JSON kind
    std::optional<std::vector<std::string>> Tags;            // "tags"
    std::string PropSetReference;                            // "prop_set_ref"
    std::optional<std::vector<Interface>> Interfaces;        // "interfaces"
};

struct ThingInclusionReport {
    std::string IntegrationId;   // "integr_id"
    std::string Address;         // "address"
    std::string Type;            // "type"
    std::string ProductHash;     // "product_hash"
    std::string Alias;           // "alias"
    std::string CommTechnology;  // "comm_tech"
    std::string ProductId;       // "product_id"
    std::string ProductName;     // "product_name"
    std::string ManufacturerId;  // "manufacturer_id"
    std::string DeviceId;        // "device_id"
    std::string HwVersion;       // "hw_ver"
    std::string SwVersion;       // "sw_ver"
    std::string PowerSource;     // "power_source"
    std::string WakeUpInterval;  // "wakeup_interval"
    std::string Security;        // "security"
    std::optional<std::vector<std::string>> Tags;    // "tags"
    std::optional<std::vector<std::string>> Groups;  // "groups"
    // "prop_set": property sets by name, each a map of any JSON values
    std::optional<std::map<std::string, std::map<std::string, json::Json>>> PropSets;
    std::optional<std::map<std::string, std::string>> TechSpecificProps;  // "tech_specific_props"
    std::optional<std::vector<Service>> Services;                         // "services"
};

struct ThingExclusionReport {
    std::string Address;  // "address"
};

void writeJson(json::Writer& w, const Interface& v);
void writeJson(json::Writer& w, const Service& v);
void writeJson(json::Writer& w, const ThingInclusionReport& v);
void writeJson(json::Writer& w, const ThingExclusionReport& v);

// Readers: keys match regardless of letter case, unknown keys are ignored,
// a value of the wrong kind fails the whole read.
MaybeError readJson(const json::Json& v, Interface& out);
MaybeError readJson(const json::Json& v, Service& out);
MaybeError readJson(const json::Json& v, ThingInclusionReport& out);
MaybeError readJson(const json::Json& v, ThingExclusionReport& out);

}  // namespace duz
