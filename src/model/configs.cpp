/*
 * Loads, saves and seeds the service's configuration record as JSON. writeRecord is the one writer
 * behind both writeJson forms, and readJson reads the same keys back. SaveToFile stamps the
 * record, then hands the JSON text to replaceFile, which writes a temporary beside the file, syncs
 * it and renames it over the file. NewConfigs seeds data/config.json from the defaults directory
 * through a ".new" temporary. RemoveSaveLeftovers deletes only the exact temporary names these
 * writes, or older saves, leave behind.
 */
#include "model/configs.h"
#include "base/wall_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

// Owner read and write only. Used to create temporaries and for the seeded configuration file.
constexpr mode_t kPrivateFile = 0600;

// Writes every key in a fixed order. With withSecrets false, both password keys are still written
// but as empty texts, so the object's shape does not change. The port is written as text and only
// poll_frequency as a number.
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

// Builds the message "op path: reason" from an errno value the caller passes in.
Error errnoError(const char* op, const std::string& path, int err) {
    return Error{fmt::format("{} {}: {}", op, path, std::strerror(err))};
}

// The temporary file of a save: one fixed name, so that saves cut short by a
// crash or power loss leave at most this one file behind.
constexpr const char* kSaveTempSuffix = ".tmp";
// Older saves used a unique name, "config.json.tmp-" and six characters.
constexpr const char* kOldSaveTempSuffix = ".tmp-";
// The exact count of alphanumeric characters isOldSaveTemp expects after ".tmp-".
constexpr std::size_t kOldSaveTempRandom = 6;
// Seeding copies the default file under this name first.
constexpr const char* kSeedTempSuffix = ".new";

// Writes bytes to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. An existing file's permission bits are kept.
MaybeError replaceFile(const std::string& path, const std::string& bytes) {
    // A new file gets 0600. An existing file keeps its permission bits, including setuid, setgid
    // and sticky through the 07777 mask. stat follows a link at path.
    mode_t mode = kPrivateFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Created private, emptied when a cut-short save left it; never a link.
    std::string tmp = path + kSaveTempSuffix;
    // O_TRUNC empties a temporary left by an interrupted save, and O_NOFOLLOW makes open fail if
    // the temporary name is a symbolic link. The creation mode applies only to a new file, so the
    // fchmod below sets the final bits in every case.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    if (fd < 0) return errnoError("open", tmp, errno);
    // For failures after open: closes the descriptor and removes the temporary, so the target file
    // is never touched.
    auto failWith = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return MaybeError(std::move(e));
    };
    // Gives the temporary the target's bits before any data goes in, so the renamed file keeps the
    // old file's permissions.
    if (::fchmod(fd, mode) != 0) return failWith(errnoError("chmod", tmp, errno));
    // write may write fewer bytes than asked, so the loop advances by n until all bytes are out.
    // EINTR is retried. Empty content skips the loop and still yields an empty synced file.
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failWith(errnoError("write", tmp, errno));
        }
        off += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so the name is never switched to content that
    // is not yet stored.
    if (::fsync(fd) != 0) return failWith(errnoError("sync", tmp, errno));
    // close can report delayed write errors, so its result counts. The descriptor is gone by then,
    // so failWith is not used, as it would close it a second time.
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return errnoError("close", tmp, errno);
    }
    // The temporary sits in the same directory, so rename replaces path in one step. Readers see
    // either the old file or the new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError("rename", path, err);
    }
    // Make the rename itself durable.
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A path with no directory part syncs ".". If opening or syncing the directory fails, the save
    // still reports success.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace

// Stored form, passwords included.
void writeJson(json::Writer& w, const Configs& c) { writeRecord(w, c, true); }
// Same keys, both passwords empty.
void writeJsonWithoutSecrets(json::Writer& w, const Configs& c) { writeRecord(w, c, false); }

// Reads the keys writeRecord writes, straight into the record's fields.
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

// Converts the wall clock to local time. tm_gmtoff holds seconds east of UTC. For example, off =
// -19800 gives sign '-', 19800 / 3600 = 5 and (19800 % 3600) / 60 = 30, so the suffix is "-05:30".
// Any zero offset gives "Z".
std::string rfc3339Now() {
    std::time_t t = std::chrono::system_clock::to_time_t(wallClockNow());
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

// The path is workDir/data/config.json. When that file exists, the record is returned without
// reading it. The record comes back in every case, with the copy's or the rename's error attached
// when seeding fails.
Result<std::shared_ptr<Configs>> NewConfigs(const std::string& workDir) {
    auto c = std::make_shared<Configs>();
    c->WorkDir = workDir;
    c->path = JoinPath(JoinPath(workDir, "data"), "config.json");
    Result<std::shared_ptr<Configs>> r{c, std::nullopt};
    if (FileExists(c->path)) return r;
    log::info("Config file doesn't exist.Loading default config");
    // Copy under a temporary name first, so that an interrupted copy never
    // leaves a truncated configuration behind.
    std::string tmp = c->path + kSeedTempSuffix;
    // On a failed copy, any partial temporary is removed so a later call starts clean.
    if (auto err = CopyFile(JoinPath(c->GetDefaultDir(), "config.json"), tmp, kPrivateFile)) {
        ::unlink(tmp.c_str());
        r.error = err;
        return r;
    }
    ::chmod(tmp.c_str(), kPrivateFile);
    // errnoError runs before unlink, so the rename's errno is the one reported.
    if (::rename(tmp.c_str(), c->path.c_str()) != 0) {
        r.error = errnoError("rename", c->path, errno);
        ::unlink(tmp.c_str());
    }
    return r;
}

namespace {

// Matches only base + ".tmp-" + exactly six alphanumeric characters. With base "config.json",
// "config.json.tmp-a1B2c3" matches, while "config.json.tmp-abc" is too short and
// "config.json.tmp-ab_cd1" holds a '_'.
bool isOldSaveTemp(const std::string& name, const std::string& base) {
    const std::string prefix = base + kOldSaveTempSuffix;
    if (name.size() != prefix.size() + kOldSaveTempRandom || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

// Scans the file's own directory, or "." when the path has none. The error_code form means a
// directory that can't be opened gives no entries instead of throwing.
void Configs::RemoveSaveLeftovers() const {
    const std::filesystem::path file(path);
    const std::string base = file.filename().string();
    const std::filesystem::path dir = file.parent_path();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Only three names qualify: base.tmp, base.new and an old unique temporary.
        if (name != base + kSaveTempSuffix && name != base + kSeedTempSuffix && !isOldSaveTemp(name, base)) continue;
        std::error_code typeError;
        // is_regular_file follows links, so a link to a regular file passes that test and is then
        // skipped by is_symlink. If a check fails, typeError is set and the entry is skipped.
        if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) continue;
        if (::unlink(entry.path().c_str()) == 0)
            log::debug("Removed {} left by an interrupted save", entry.path().string());
        else
            log::debug("Can't remove {} left by an interrupted save: {}", entry.path().string(), std::strerror(errno));
    }
}

std::string Configs::GetDefaultDir() const { return JoinPath(WorkDir, "defaults"); }

// Reads the whole file in binary and parses it. A parse error is returned as is, and readJson
// writes straight into this record.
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

// The stamp is set in memory before the write, so it stays even if replaceFile fails. The stored
// form includes both passwords.
MaybeError Configs::SaveToFile() {
    ConfiguredBy = "auto";
    ConfiguredAt = rfc3339Now();
    json::Writer w;
    writeJson(w, *this);
    return replaceFile(path, w.str());
}

}  // namespace duz
