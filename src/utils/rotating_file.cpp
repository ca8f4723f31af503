/*
 * Implements the size-rotating log sink. The first write opens the file lazily, rotating at once
 * when the existing file plus the line would pass the limit; later writes keep size_ themselves
 * and rotate when the next line would not fit. rotate closes the descriptor, openNew renames the
 * current file to a timestamped backup beside it and creates a fresh one, and removeOldBackups
 * deletes all but the newest backups_ files. Failures come back as text, not exceptions.
 */
#include "utils/rotating_file.h"
#include "base/wall_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace duz::log {
namespace {

std::string errnoText(const std::string& op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Milliseconds since the Unix epoch from wallClockNow, used as the timestamp in backup names.
long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               wallClockNow().time_since_epoch())
        .count();
}

// Splits "dir/app.log" into ("app", ".log").
std::pair<std::string, std::string> stemAndExt(const std::string& path) {
    fs::path p(path);
    return {p.stem().string(), p.extension().string()};
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, std::uint64_t maxBytes, int backups)
    : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups) {}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

// Every field is zero-padded to a fixed width, giving a 23-character stamp that removeOldBackups
// checks by length and position. unixMillis 1588334400042 splits into 1588334400 seconds for
// gmtime_r and 42, printed as ".042".
std::string RotatingFileSink::backupName(const std::string& path, long long unixMillis) {
    auto [stem, ext] = stemAndExt(path);
    std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string name = fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                   static_cast<int>(unixMillis % 1000), ext);
    return (fs::path(path).parent_path() / name).string();
}

std::optional<std::string> RotatingFileSink::write(std::string_view line) {
    // A line longer than the whole limit could not fit even in an empty file, so it is refused
    // before anything is opened or rotated.
    if (line.size() > maxBytes_)
        return fmt::format("write length {} exceeds maximum file size {}", line.size(), maxBytes_);
    // Passing the line length lets an existing file that cannot take this line be rotated before
    // the first byte is written.
    if (fd_ < 0) {
        if (auto err = openExistingOrNew(line.size())) return err;
    } else if (size_ + line.size() > maxBytes_) {
        if (auto err = rotate()) return err;
    }
    const char* p = line.data();
    size_t left = line.size();
    // Partial writes continue and EINTR is retried; size_ grows only by bytes actually written, so
    // it keeps matching the file after a failed write.
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoText("write", path_, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::string> RotatingFileSink::openExistingOrNew(std::size_t writeLen) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return openNew();
        return errnoText("stat", path_, errno);
    }
    // An existing file is reused only while the pending line still fits; otherwise it is moved
    // aside first.
    if (static_cast<std::uint64_t>(st.st_size) + writeLen > maxBytes_) return rotate();
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A file that exists but cannot be opened for appending is renamed away by openNew and a new
    // one started.
    if (fd < 0) return openNew();
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

std::optional<std::string> RotatingFileSink::openNew() {
    fs::path dir = fs::path(path_).parent_path();
    if (!dir.empty()) {
        // Each missing folder gets rwxr--r-- (before the umask).
        fs::path partial;
        // Each prefix of the directory is made in turn, e.g. "logs" then "logs/sub"; EEXIST is
        // accepted so parts that already exist pass.
        for (const auto& part : dir) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0744) != 0 && errno != EEXIST)
                return "can't make directories for new logfile: " + errnoText("mkdir", partial.string(), errno);
        }
        struct stat dst {};
        // EEXIST also passes when a component is a plain file, so the final directory is checked
        // and that case reported as ENOTDIR.
        if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
            return "can't make directories for new logfile: " + errnoText("mkdir", dir.string(), ENOTDIR);
    }
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        // An old file stays as a rotated copy; the new one keeps its mode.
        mode = st.st_mode & 07777;
        std::string backup = backupName(path_, nowMillis());
        if (::rename(path_.c_str(), backup.c_str()) != 0)
            return fmt::format("can't rename log file: {}", std::strerror(errno));
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return "can't open new logfile: " + errnoText("open", path_, errno);
    ::fchmod(fd, mode);
    fd_ = fd;
    size_ = 0;
    return std::nullopt;
}

std::optional<std::string> RotatingFileSink::rotate() {
    // fd_ stays -1 if openNew fails, so the next write goes back through openExistingOrNew.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (auto err = openNew()) return err;
    removeOldBackups();
    return std::nullopt;
}

void RotatingFileSink::removeOldBackups() {
    fs::path p(path_);
    // A bare file name has an empty parent, so the current directory is listed instead.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    auto [stem, ext] = stemAndExt(path_);
    const std::string prefix = stem + "-";
    // The time layout sorts the same way as the times it stands for.
    std::vector<fs::path> backups;
    // Listing and inspection errors go into ec instead of throwing; an unreadable directory simply
    // yields no backups.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        std::string name = entry.path().filename().string();
        // Only names shaped like backupName output count: the prefix, 23 stamp characters and the
        // extension, with '-', 'T' and '.' at stamp positions 4, 10 and 19.
        if (name.size() != prefix.size() + 23 + ext.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        std::string stamp = name.substr(prefix.size(), 23);
        if (stamp[4] != '-' || stamp[10] != 'T' || stamp[19] != '.') continue;
        backups.push_back(entry.path());
    }
    if (static_cast<int>(backups.size()) <= backups_) return;
    // Descending name order puts the newest first because the fixed-width stamp orders like the
    // time; from index backups_ on everything is removed, so with backups_ 2 and four backups the
    // two oldest go.
    std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() > b.filename().string();
    });
    for (size_t i = static_cast<size_t>(backups_); i < backups.size(); ++i) fs::remove(backups[i], ec);
}

}  // namespace duz::log
