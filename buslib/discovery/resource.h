#pragma once
// The description of an app or adapter that discovery reports carry. Every
// key is always written, in declaration order; absent lists and maps as null.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "buslib/vesktype.h"

namespace duz {

struct AppInfo {
    std::optional<std::vector<Service>> Services;  // "services"
};

struct AdapterInfo {
    std::string FwVersion;                                        // "fw_version"
    std::string Technology;                                       // "technology"
    std::optional<std::map<std::string, std::string>> HwDependency;  // "hw_dependency"
    std::string NetworkManagementType;                            // "network_management_type"
    std::optional<std::vector<Service>> Services;                 // "services"
};

struct Resource {
    std::string ResourceName;      // "resource_name"
    std::string ResourceType;      // "resource_type"
    std::string ResourceFullName;  // "resource_full_name"
    std::string Description;       // "description"
    std::string Author;            // "author"
    std::string Version;           // "version"
    std::string State;             // "state"
    duz::AppInfo AppInfo;          // "app_info"
    duz::AdapterInfo AdapterInfo;  // "adapter_info"
    bool ConfigRequired = false;   // "config_required"
    std::optional<std::map<std::string, std::string>> Configs;  // "configs"
    std::optional<std::map<std::string, std::string>> Props;    // "props"
    std::string DocUrl;                                         // "doc_url"
    bool IsInstanceConfigurable = false;                        // "is_instance_configurable"
    std::string InstanceId;                                     // "instance_id"
};

void writeJson(json::Writer& w, const AppInfo& v);
void writeJson(json::Writer& w, const AdapterInfo& v);
void writeJson(json::Writer& w, const Resource& v);

// This service's own description; Author comes from the build setting
// DUZ_AUTHOR_EMAIL.
Resource GetDiscoveryResource();

}  // namespace duz
