#pragma once
// A periodic timer that keeps at most one undelivered tick: while the reader
// is busy, further ticks are dropped rather than queued.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "buslib/channel.h"

namespace duz {

class PollTimer {
public:
    using Tick = std::chrono::system_clock::time_point;

    explicit PollTimer(std::chrono::nanoseconds period);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Waits for the next tick; nothing once the timer is stopped.
    std::optional<Tick> next() {
        Tick t = ticks_.take();
        if (ticks_.closed()) return std::nullopt;
        return t;
    }
    enum class Wait { Tick, Deadline, Stopped };
    // Waits for the next tick, at most until `deadline` (if any).
    Wait nextBefore(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Ends the ticks and wakes a waiting next(). Idempotent.
    void stop() { ticks_.close(); }
    std::chrono::nanoseconds period() const { return period_; }
    std::size_t pendingTicks() const { return ticks_.size(); }

private:
    void run();

    const std::chrono::nanoseconds period_;
    Channel<Tick> ticks_{1};
    std::mutex mu_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// The poll period for a configured number of seconds. Zero or less cannot be a
// period: that is logged as an error and the default of 30 s is used.
std::chrono::nanoseconds pollPeriod(std::int32_t seconds);

}  // namespace duz
