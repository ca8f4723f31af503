#pragma once
// The process-wide leveled logger. Seven levels, a coloured text form and a
// JSON form; one line per message, written whole under one lock.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace duz::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };
enum class Format { Text, Json };

// Where finished lines go. Implementations need no locking of their own: the
// logger serialises calls.
class Sink {
public:
    virtual ~Sink() = default;
    // Returns an error text when the line could not be written.
    virtual std::optional<std::string> write(std::string_view line) = 0;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelName(Level level);
// Lower-cases the name; accepts "warn" as well as "warning".
std::optional<Level> parseLevel(std::string_view name);

void setLevel(Level level);
Level level();
void setFormat(Format format);
// nullptr restores standard error.
void setSink(std::shared_ptr<Sink> sink);
bool enabled(Level level);

// Formats and writes one message at the given level (no level check).
void write(Level level, std::string_view message);

// The line as it would be written for a message at a given time, for tests.
std::string formatLine(Format format, Level level, std::string_view message,
                       long long unixSeconds, int millis);

template <class... Args>
void at(Level lvl, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(lvl)) write(lvl, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void panic(fmt::format_string<Args...> f, Args&&... a) { at(Level::Panic, f, std::forward<Args>(a)...); }
template <class... Args>
void fatal(fmt::format_string<Args...> f, Args&&... a) { at(Level::Fatal, f, std::forward<Args>(a)...); }
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... a) { at(Level::Error, f, std::forward<Args>(a)...); }
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... a) { at(Level::Warning, f, std::forward<Args>(a)...); }
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... a) { at(Level::Info, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) { at(Level::Debug, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... a) { at(Level::Trace, f, std::forward<Args>(a)...); }

// Collects lines in memory; install with setSink in tests.
class CaptureSink : public Sink {
public:
    std::optional<std::string> write(std::string_view line) override;
    std::string text() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::string text_;
};

// Installs a CaptureSink at trace level for the life of a test scope, then
// restores standard error, the text form and level info.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    std::string text() const { return sink_->text(); }
    bool contains(std::string_view fragment) const { return sink_->contains(fragment); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace duz::log
