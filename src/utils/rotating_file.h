#pragma once
// A log file that rotates by size: when a write would take the file past its
// maximum size, the file is renamed to "<name>-<UTC time><ext>" beside it and a
// new one is started; only the newest rotated files are kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace duz::log {

class RotatingFileSink : public Sink {
public:
    static constexpr std::uint64_t kDefaultMaxBytes = 5ull * 1024 * 1024;
    static constexpr int kDefaultBackups = 2;

    explicit RotatingFileSink(std::string path, std::uint64_t maxBytes = kDefaultMaxBytes,
                              int backups = kDefaultBackups);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    std::optional<std::string> write(std::string_view line) override;

    // "app-2020-05-01T12-00-00.000.log" for "app.log" at that UTC instant.
    static std::string backupName(const std::string& path, long long unixMillis);

private:
    std::optional<std::string> openExistingOrNew(std::size_t writeLen);
    std::optional<std::string> openNew();
    std::optional<std::string> rotate();
    void removeOldBackups();

    std::string path_;
    std::uint64_t maxBytes_;
    int backups_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace duz::log
