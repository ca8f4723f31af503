#pragma once
// A periodic timer that keeps at most one undelivered tick: while the reader
// is busy, further ticks are dropped rather than queued. It has no thread of
// its own: the reader's wait ends when a tick is due.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace duz {

class PollTimer {
public:
    using Tick = std::chrono::system_clock::time_point;
    using Clock = std::chrono::steady_clock;

    // The first tick comes one period from now.
    explicit PollTimer(std::chrono::nanoseconds period);
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Waits for the next tick; nothing once the timer is stopped.
    std::optional<Tick> next();
    enum class Wait { Tick, Deadline, Stopped };
    // Waits for the next tick, at most until `deadline` (if any).
    Wait nextBefore(std::optional<Clock::time_point> deadline);
    // Ends the ticks and wakes a waiting reader. Idempotent; safe from any thread.
    void stop();
    std::chrono::nanoseconds period() const { return period_; }
    // 1 while a tick is due and not yet taken, else 0.
    std::size_t pendingTicks() const;

private:
    // Takes the due tick: the next one is the first of the period grid after now.
    void takeTickLocked(Clock::time_point now);

    const std::chrono::nanoseconds period_;
    mutable std::mutex mu_;
    std::condition_variable stopped_;
    Clock::time_point due_;
    bool stopping_ = false;
};

// The poll period for a configured number of seconds. Zero or less cannot be a
// period: that is logged as an error and the default of 30 s is used.
std::chrono::nanoseconds pollPeriod(std::int32_t seconds);

}  // namespace duz
