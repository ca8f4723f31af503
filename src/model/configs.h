#pragma once
// The service's settings: one record kept in "data/config.json" under the work
// directory, made from "defaults/config.json" the first time.
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/error.h"

namespace duz {

struct Configs {
    std::string path;  // the configuration file; never stored
    std::string InstanceAddress;
    std::string MqttServerURI;
    std::string MqttUsername;
    std::string MqttPassword;
    std::string MqttClientIdPrefix;
    // TLS files for ssl:// and mqtts:// brokers (paths; empty for unused):
    // a CA to trust instead of the system's, a client certificate and its key.
    std::string MqttTlsCaFile;
    std::string MqttTlsCertFile;
    std::string MqttTlsKeyFile;
    std::string LogFile;
    std::string LogLevel;
    std::string LogFormat;
    std::string WorkDir;  // never stored
    std::string ConfiguredAt;
    std::string ConfiguredBy;
    std::string IP;
    std::string Port;
    std::int32_t PollFrequency = 0;
    std::string Password;

    // Reads the configuration file into the record.
    MaybeError LoadFromFile();
    // Stamps the record and replaces the file with its JSON form. The file is
    // written to a temporary beside it and renamed, so a crash or power loss
    // leaves either the old or the new content.
    MaybeError SaveToFile();
    // Removes the temporary files that saves (and the first copy of the
    // default file) cut short by a crash or power loss left beside the file;
    // nothing else. Each removal gets a debug line.
    void RemoveSaveLeftovers() const;
    std::string GetDefaultDir() const;
};

// Creates the record for a work directory, first copying the default
// configuration file into place when there is none. The error is the copy's.
Result<std::shared_ptr<Configs>> NewConfigs(const std::string& workDir);

// The stored JSON form: every key in order, compact.
void writeJson(json::Writer& w, const Configs& c);
// The same form with the two passwords written as empty texts, for replies
// that any app on the bus may ask for.
void writeJsonWithoutSecrets(json::Writer& w, const Configs& c);
MaybeError readJson(const json::Json& v, Configs& c);

// RFC 3339 local time with whole seconds ("2006-01-02T15:04:05+02:00", Z for UTC).
std::string rfc3339Now();

}  // namespace duz
