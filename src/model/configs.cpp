#include "model/configs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "utils/files.h"

namespace duz {
namespace {

constexpr mode_t kPrivateFile = 0600;

void writeRecord(json::Writer& w, const Configs& c, bool withSecrets) {
    w.beginObject();
    w.textMember("instance_address", c.InstanceAddress);
    w.textMember("mqtt_server_uri", c.MqttServerURI);
    w.textMember("mqtt_server_username", c.MqttUsername);
    w.textMember("mqtt_server_password", withSecrets ? c.MqttPassword : "");
    w.textMember("mqtt_client_id_prefix", c.MqttClientIdPrefix);
    w.textMember("mqtt_tls_ca_file", c.MqttTlsCaFile);
    w.textMember("mqtt_tls_cert_file", c.MqttTlsCertFile);
    w.textMember("mqtt_tls_key_file", c.MqttTlsKeyFile);
    w.textMember("log_file", c.LogFile);
    w.textMember("log_level", c.LogLevel);
    w.textMember("log_format", c.LogFormat);
    w.textMember("configured_at", c.ConfiguredAt);
    w.textMember("configured_by", c.ConfiguredBy);
    w.textMember("duzezoridu_ip", c.IP);
    w.textMember("duzezoridu_port", c.Port);
    w.intMember("poll_frequency", c.PollFrequency);
    w.textMember("duzezoridu_password", withSecrets ? c.Password : "");
    w.endObject();
}

Error errnoError(const char* op, const std::string& path, int err) {
    return Error{fmt::format("{} {}: {}", op, path, std::strerror(err))};
}

// Writes bytes to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. An existing file's permission bits are kept.
MaybeError replaceFile(const std::string& path, const std::string& bytes) {
    mode_t mode = kPrivateFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return errnoError("open", tmp, errno);
    auto failWith = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return MaybeError(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return failWith(errnoError("chmod", tmp, errno));
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failWith(errnoError("write", tmp, errno));
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return failWith(errnoError("sync", tmp, errno));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return errnoError("close", tmp, errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError("rename", path, err);
    }
    // Make the rename itself durable.
    std::string dir = std::filesystem::path(path).parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace

void writeJson(json::Writer& w, const Configs& c) { writeRecord(w, c, true); }
void writeJsonWithoutSecrets(json::Writer& w, const Configs& c) { writeRecord(w, c, false); }

MaybeError readJson(const json::Json& v, Configs& c) {
    return json::ObjectReader("Configs")
        .text("instance_address", c.InstanceAddress)
        .text("mqtt_server_uri", c.MqttServerURI)
        .text("mqtt_server_username", c.MqttUsername)
        .text("mqtt_server_password", c.MqttPassword)
        .text("mqtt_client_id_prefix", c.MqttClientIdPrefix)
        .text("mqtt_tls_ca_file", c.MqttTlsCaFile)
        .text("mqtt_tls_cert_file", c.MqttTlsCertFile)
        .text("mqtt_tls_key_file", c.MqttTlsKeyFile)
        .text("log_file", c.LogFile)
        .text("log_level", c.LogLevel)
        .text("log_format", c.LogFormat)
        .text("configured_at", c.ConfiguredAt)
        .text("configured_by", c.ConfiguredBy)
        .text("duzezoridu_ip", c.IP)
        .text("duzezoridu_port", c.Port)
        .int32("poll_frequency", c.PollFrequency)
        .text("duzezoridu_password", c.Password)
        .read(v);
}

std::string rfc3339Now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

Result<std::shared_ptr<Configs>> NewConfigs(const std::string& workDir) {
    auto c = std::make_shared<Configs>();
    c->WorkDir = workDir;
    c->path = JoinPath(JoinPath(workDir, "data"), "config.json");
    Result<std::shared_ptr<Configs>> r{c, std::nullopt};
    if (FileExists(c->path)) return r;
    log::info("Config file doesn't exist.Loading default config");
    // Copy under a temporary name first, so that an interrupted copy never
    // leaves a truncated configuration behind.
    std::string tmp = c->path + ".new";
    if (auto err = CopyFile(JoinPath(c->GetDefaultDir(), "config.json"), tmp, kPrivateFile)) {
        ::unlink(tmp.c_str());
        r.error = err;
        return r;
    }
    ::chmod(tmp.c_str(), kPrivateFile);
    if (::rename(tmp.c_str(), c->path.c_str()) != 0) {
        r.error = errnoError("rename", c->path, errno);
        ::unlink(tmp.c_str());
    }
    return r;
}

std::string Configs::GetDefaultDir() const { return JoinPath(WorkDir, "defaults"); }

MaybeError Configs::LoadFromFile() {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errnoError("open", path, errno);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return errnoError("read", path, errno);
    auto parsed = json::parse(buf.str());
    if (!parsed.ok()) return parsed.error;
    return readJson(parsed.value, *this);
}

MaybeError Configs::SaveToFile() {
    ConfiguredBy = "auto";
    ConfiguredAt = rfc3339Now();
    json::Writer w;
    writeJson(w, *this);
    return replaceFile(path, w.str());
}

}  // namespace duz
