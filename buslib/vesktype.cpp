/*
 * Converts the thing records to and from JSON: each writeJson emits one object with its members in
 * a fixed order, and each readJson lists the same keys in the same order to an ObjectReader that
 * fills the record. Maps of arbitrary JSON values go through the local writeAnyMap and readAnyMap
 * helpers, and prop_set nests them one level deeper as a map of such maps.
 */
#include "buslib/vesktype.h"

namespace duz {
namespace {

using json::Json;

// Writes the map as one JSON object, with keys in the map's sorted order and each value passed to
// the writer as is.
void writeAnyMap(json::Writer& w, const std::map<std::string, Json>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {
        w.key(k);
        w.value(v);
    }
    w.endObject();
}

// A map whose values may be of any JSON kind (a null value is kept as null).
MaybeError readAnyMap(const Json& v, std::optional<std::map<std::string, Json>>& out, std::string_view what) {
    // A JSON null resets out to an empty optional; any kind other than object fails, naming the
    // field given in what.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_object())
        return Error{"json: cannot unmarshal " + std::string(json::kindName(v)) + " into field " + std::string(what) +
                     " of type map"};
    // An existing map is kept, so keys already in out but missing from the JSON survive, while
    // keys present in the JSON overwrite their old values.
    if (!out) out.emplace();
    for (auto it = v.begin(); it != v.end(); ++it) (*out)[it.key()] = it.value();
    return std::nullopt;
}

}  // namespace

void writeJson(json::Writer& w, const Interface& v) {
    w.beginObject();
    w.textMember("intf_t", v.Type);
    w.textMember("msg_t", v.MsgType);
    w.textMember("val_t", v.ValueType);
    w.textMember("ver", v.Version);
    w.endObject();
}

void writeJson(json::Writer& w, const Service& v) {
    w.beginObject();
    w.textMember("name", v.Name);
    w.textMember("alias", v.Alias);
    w.textMember("address", v.Address);
    w.boolMember("enabled", v.Enabled);
    w.textListMember("groups", v.Groups);
    // props has no member helper here, so its key is written directly, followed by either the map
    // object or null when Props is unset.
    w.key("props");
    if (v.Props) writeAnyMap(w, *v.Props);
    else w.null();
    w.textListMember("tags", v.Tags);
    w.textMember("prop_set_ref", v.PropSetReference);
    json::writeRecordList(w, "interfaces", v.Interfaces);
    w.endObject();
}

void writeJson(json::Writer& w, const ThingInclusionReport& v) {
    w.beginObject();
    w.textMember("integr_id", v.IntegrationId);
    w.textMember("address", v.Address);
    w.textMember("type", v.Type);
    w.textMember("product_hash", v.ProductHash);
    w.textMember("alias", v.Alias);
    w.textMember("comm_tech", v.CommTechnology);
    w.textMember("product_id", v.ProductId);
    w.textMember("product_name", v.ProductName);
    w.textMember("manufacturer_id", v.ManufacturerId);
    w.textMember("device_id", v.DeviceId);
    w.textMember("hw_ver", v.HwVersion);
    w.textMember("sw_ver", v.SwVersion);
    w.textMember("power_source", v.PowerSource);
    w.textMember("wakeup_interval", v.WakeUpInterval);
    w.textMember("security", v.Security);
    w.textListMember("tags", v.Tags);
    w.textListMember("groups", v.Groups);
    // prop_set is a map of maps: null when PropSets is unset, otherwise one object whose members
    // are each written by writeAnyMap.
    w.key("prop_set");
    if (!v.PropSets) {
        w.null();
    } else {
        w.beginObject();
        for (const auto& [name, props] : *v.PropSets) {
            w.key(name);
            writeAnyMap(w, props);
        }
        w.endObject();
    }
    w.textMapMember("tech_specific_props", v.TechSpecificProps);
    json::writeRecordList(w, "services", v.Services);
    w.endObject();
}

void writeJson(json::Writer& w, const ThingExclusionReport& v) {
    w.beginObject();
    w.textMember("address", v.Address);
    w.endObject();
}

MaybeError readJson(const Json& v, Interface& out) {
    return json::ObjectReader("Interface")
        .text("intf_t", out.Type)
        .text("msg_t", out.MsgType)
        .text("val_t", out.ValueType)
        .text("ver", out.Version)
        .read(v);
}

// props goes through readAnyMap, so its values keep any JSON kind and a JSON null clears Props.
MaybeError readJson(const Json& v, Service& out) {
    return json::ObjectReader("Service")
        .text("name", out.Name)
        .text("alias", out.Alias)
        .text("address", out.Address)
        .boolean("enabled", out.Enabled)
        .textList("groups", out.Groups)
        .field("props", [&out](const Json& p) { return readAnyMap(p, out.Props, "props"); })
        .textList("tags", out.Tags)
        .text("prop_set_ref", out.PropSetReference)
        .field("interfaces", json::recordList(out.Interfaces, "interfaces"))
        .read(v);
}

MaybeError readJson(const Json& v, ThingInclusionReport& out) {
    // prop_set is read by hand because each member is itself a map of any values: null resets
    // PropSets, a non-object fails, and members merge into any existing PropSets.
    auto readPropSets = [&out](const Json& p) -> MaybeError {
        if (p.is_null()) {
            out.PropSets.reset();
            return std::nullopt;
        }
        if (!p.is_object())
            return Error{"json: cannot unmarshal " + std::string(json::kindName(p)) +
                         " into field prop_set of type map"};
        if (!out.PropSets) out.PropSets.emplace();
        for (auto it = p.begin(); it != p.end(); ++it) {
            // Each set is read into a fresh optional, so a null set comes back unset and is stored
            // as an empty map; {"a":null,"b":{"x":1}} gives a as {} and b as {x:1}.
            std::optional<std::map<std::string, Json>> set;
            // A set that is not an object stops the read at once with an error naming prop_set;
            // sets stored before it stay in PropSets.
            if (auto err = readAnyMap(it.value(), set, "prop_set")) return err;
            (*out.PropSets)[it.key()] = set.value_or(std::map<std::string, Json>{});
        }
        return std::nullopt;
    };
    // The keys follow the same order as writeJson for this record, with prop_set handled by the
    // lambda above.
    return json::ObjectReader("ThingInclusionReport")
        .text("integr_id", out.IntegrationId)
        .text("address", out.Address)
        .text("type", out.Type)
        .text("product_hash", out.ProductHash)
        .text("alias", out.Alias)
        .text("comm_tech", out.CommTechnology)
        .text("product_id", out.ProductId)
        .text("product_name", out.ProductName)
        .text("manufacturer_id", out.ManufacturerId)
        .text("device_id", out.DeviceId)
        .text("hw_ver", out.HwVersion)
        .text("sw_ver", out.SwVersion)
        .text("power_source", out.PowerSource)
        .text("wakeup_interval", out.WakeUpInterval)
        .text("security", out.Security)
        .textList("tags", out.Tags)
        .textList("groups", out.Groups)
        .field("prop_set", readPropSets)
        .textMap("tech_specific_props", out.TechSpecificProps)
        .field("services", json::recordList(out.Services, "services"))
        .read(v);
}

// Reads only the address key into out.Address.
MaybeError readJson(const Json& v, ThingExclusionReport& out) {
    return json::ObjectReader("ThingExclusionReport").text("address", out.Address).read(v);
}

}  // namespace duz
