/*
 * Writes the app and adapter description as JSON objects and supplies this service's fixed
 * description. Each writeJson overload emits its members in a fixed order, and the Resource
 * overload nests the AppInfo and AdapterInfo objects. The build must define the author setting, or
 * compilation stops.
 */
#include "buslib/discovery/resource.h"

#ifndef DUZ_AUTHOR_EMAIL
#error "DUZ_AUTHOR_EMAIL must be set by the build"
#endif

namespace duz {

void writeJson(json::Writer& w, const AppInfo& v) {
    w.beginObject();
    // A Services list left unset is written as null, not as an empty array.
    json::writeRecordList(w, "services", v.Services);
    w.endObject();
}

void writeJson(json::Writer& w, const AdapterInfo& v) {
    w.beginObject();
    w.textMember("fw_version", v.FwVersion);
    w.textMember("technology", v.Technology);
    // Optional maps, such as the hardware dependency, follow the same rule and are written as null
    // when absent.
    w.textMapMember("hw_dependency", v.HwDependency);
    w.textMember("network_management_type", v.NetworkManagementType);
    json::writeRecordList(w, "services", v.Services);
    w.endObject();
}

void writeJson(json::Writer& w, const Resource& v) {
    w.beginObject();
    w.textMember("resource_name", v.ResourceName);
    w.textMember("resource_type", v.ResourceType);
    w.textMember("resource_full_name", v.ResourceFullName);
    w.textMember("description", v.Description);
    w.textMember("author", v.Author);
    w.textMember("version", v.Version);
    w.textMember("state", v.State);
    // The key is written first, and the nested overload then supplies its whole object as that
    // key's value.
    w.key("app_info");
    writeJson(w, v.AppInfo);
    w.key("adapter_info");
    writeJson(w, v.AdapterInfo);
    w.boolMember("config_required", v.ConfigRequired);
    w.textMapMember("configs", v.Configs);
    w.textMapMember("props", v.Props);
    w.textMember("doc_url", v.DocUrl);
    w.boolMember("is_instance_configurable", v.IsInstanceConfigurable);
    w.textMember("instance_id", v.InstanceId);
    w.endObject();
}

// A fresh value on each call. It describes an adapter (type "ad") with instance "1", with no
// services, configs or props, and with both configuration flags false.
Resource GetDiscoveryResource() {
    return Resource{
        .ResourceName = "duzezoridu",
        .ResourceType = "ad",
        .ResourceFullName = "",
        .Description = "",
        .Author = DUZ_AUTHOR_EMAIL,
        .Version = "1",
        .State = "",
        .AppInfo = {.Services = std::nullopt},
        .AdapterInfo = {.FwVersion = "all",
                        .Technology = "duzezoridu",
                        .HwDependency = std::nullopt,
                        .NetworkManagementType = "inclusion_exclusion",
                        .Services = std::nullopt},
        .ConfigRequired = false,
        .Configs = std::nullopt,
        .Props = std::nullopt,
        .DocUrl = "",
        .IsInstanceConfigurable = false,
        .InstanceId = "1",
    };
}

}  // namespace duz
