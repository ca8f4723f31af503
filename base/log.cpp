/*
 * Formats log lines and sends each one to a single process-wide destination. Level, format and
 * sink live in one shared LoggerState. The level is atomic, so enabled can be checked without
 * locking, while the format and sink are set and used under the mutex. write reads the wall clock,
 * formats a coloured text line or a JSON object, and writes it to the sink, or to standard error
 * when no sink is set. ScopedCapture sends output to an in-memory CaptureSink while it lives, then
 * resets to standard error, text format and Info.
 */
#include "base/log.h"
#include "base/wall_clock.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <chrono>

#include "base/json/writer.h"

namespace duz::log {
namespace {

struct LoggerState {
    std::mutex mu;
    std::atomic<int> level{static_cast<int>(Level::Info)};
    Format format = Format::Text;
    std::shared_ptr<Sink> sink;  // null: standard error
};

LoggerState& state() {
    static LoggerState* s = new LoggerState();  // never destroyed: tasks may log at exit
    return *s;
}

// Both arrays are indexed by a level's integer value, so their order must follow Level's: index 0
// is the most severe.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
constexpr std::string_view kShort[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};

int colour(Level l) {
    switch (l) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error: return 31;
        case Level::Warning: return 33;
        case Level::Info: return 36;
        default: return 37;
    }
}

// Local time, with the millisecond fraction written with trailing zeros dropped
// (and no point when it is zero).
std::string timestamp(long long unixSeconds, int millis, char dateTimeSeparator) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, dateTimeSeparator, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The milliseconds are padded to three digits, then trailing zeros are dropped: 500 gives
    // ".5", 120 gives ".12", 7 gives ".007", and 0 adds nothing.
    if (millis > 0) {
        std::string frac = fmt::format("{:03}", millis);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    return out;
}

}  // namespace

std::string_view levelName(Level level) { return kNames[static_cast<int>(level)]; }

// Matching is case-insensitive against the full names, and "warn" is also accepted as Warning. Any
// other text gives nullopt.
std::optional<Level> parseLevel(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "warn") return Level::Warning;
    for (int i = 0; i < 7; ++i)
        if (lower == kNames[i]) return static_cast<Level>(i);
    return std::nullopt;
}

void setLevel(Level level) { state().level.store(static_cast<int>(level)); }
Level level() { return static_cast<Level>(state().level.load()); }
// Lower values are more severe, so a level is enabled when its value is at most the threshold.
// With Info set, Error passes and Debug does not.
bool enabled(Level level) { return static_cast<int>(level) <= state().level.load(); }

void setFormat(Format format) {
    std::lock_guard lock(state().mu);
    state().format = format;
}

void setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(state().mu);
    state().sink = std::move(sink);
}

std::string formatLine(Format format, Level level, std::string_view message, long long unixSeconds, int millis) {
    if (format == Format::Json) {
        json::Writer w;
        w.beginObject();
        w.key("level");
        w.string(levelName(level));
        w.key("msg");
        w.string(message);
        w.key("time");
        w.string(timestamp(unixSeconds, millis, ' '));
        w.endObject();
        std::string line = w.take();
        line += '\n';
        return line;
    }
    // One trailing newline is dropped because the line adds its own. The message is left-aligned
    // and padded to 44 columns after the ANSI-coloured short level name.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44} \n", colour(level), kShort[static_cast<int>(level)],
                       timestamp(unixSeconds, millis, 'T'), message);
}

void write(Level level, std::string_view message) {
    auto now = wallClockNow();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    long long secs = ms / 1000;
    int millis = static_cast<int>(ms % 1000);
    // Integer division truncates toward zero, so before the epoch the remainder is negative. For
    // example, -1500 ms gives secs -1 and millis -500, adjusted to secs -2 and millis 500.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    auto& s = state();
    // Formatting and writing happen under the mutex, so the format and sink are read together and
    // lines from different threads never interleave.
    std::lock_guard lock(s.mu);
    std::string line = formatLine(s.format, level, message, secs, millis);
    if (!s.sink) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    // A failed sink write is reported on standard error, and the line itself is dropped.
    if (auto err = s.sink->write(line)) {
        std::string note = fmt::format("Failed to write to log, {}\n", *err);
        std::fwrite(note.data(), 1, note.size(), stderr);
        std::fflush(stderr);
    }
}

std::optional<std::string> CaptureSink::write(std::string_view line) {
    std::lock_guard lock(mu_);
    text_.append(line);
    return std::nullopt;
}

std::string CaptureSink::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

bool CaptureSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mu_);
    return text_.find(fragment) != std::string::npos;
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    text_.clear();
}

// The level is set to Trace so every message is captured, and the text format makes the captured
// output predictable.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    setSink(sink_);
    setFormat(Format::Text);
    setLevel(Level::Trace);
}

ScopedCapture::~ScopedCapture() {
    setSink(nullptr);
    setFormat(Format::Text);
    setLevel(Level::Info);
}

}  // namespace duz::log
