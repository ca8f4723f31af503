#pragma once
// A work directory for the service executable: the shipped default files
// under defaults/ and a data/config.json pointing at the benchmark's broker
// and battery-sim.
#include <nlohmann/json.hpp>

#include <string>

#include "support/battery_sim.h"
#include "support/temp_dir.h"

namespace duz::bench {

struct ServiceSettings {
    std::string brokerUri;
    std::string clientId = "duzezoridu-bench";
    std::string batteryHost;
    std::string batteryPort;
    std::string batteryPassword;
    int pollFrequency = 30;
    std::string logLevel = "info";
};

// The battery password the benchmarks start battery-sim with.
inline const std::string kBatteryPassword = "4321";

// Settings for a broker and a battery-sim started with kBatteryPassword.
inline ServiceSettings localPeers(const std::string& brokerUri, const testing::BatterySim& battery) {
    ServiceSettings s;
    s.brokerUri = brokerUri;
    s.batteryHost = battery.host();
    s.batteryPort = battery.portText();
    s.batteryPassword = kBatteryPassword;
    return s;
}

inline void writeServiceWorkDir(const testing::TempDir& dir, const ServiceSettings& s) {
    const std::string defaults = std::string(DUZ_SOURCE_DIR) + "/defaults/";
    dir.write("defaults/app-manifest.json", testing::TempDir::readFile(defaults + "app-manifest.json"));
    dir.write("defaults/config.json", testing::TempDir::readFile(defaults + "config.json"));
    const nlohmann::json config = {
        {"instance_address", "1"},        {"mqtt_server_uri", s.brokerUri},
        {"mqtt_server_username", ""},     {"mqtt_server_password", ""},
        {"mqtt_client_id_prefix", s.clientId},
        {"log_file", ""},                 {"log_level", s.logLevel},
        {"log_format", ""},               {"configured_at", ""},
        {"configured_by", ""},            {"duzezoridu_ip", s.batteryHost},
        {"duzezoridu_port", s.batteryPort}, {"poll_frequency", s.pollFrequency},
        {"duzezoridu_password", s.batteryPassword}};
    dir.write("data/config.json", config.dump());
}

}  // namespace duz::bench
