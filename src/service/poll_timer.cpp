#include "service/poll_timer.h"
#include "base/wall_clock.h"

#include "base/log.h"

namespace duz {

std::chrono::nanoseconds pollPeriod(std::int32_t seconds) {
    constexpr std::int32_t kDefaultSeconds = 30;
    if (seconds <= 0) {
        log::error("Invalid poll_frequency {}, polling every {} s", seconds, kDefaultSeconds);
        seconds = kDefaultSeconds;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1'000'000'000LL);
}

PollTimer::Wait PollTimer::nextBefore(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return next() ? Wait::Tick : Wait::Stopped;
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Wait::Deadline;
    auto tick = ticks_.takeFor(left);
    if (ticks_.closed()) return Wait::Stopped;
    return tick ? Wait::Tick : Wait::Deadline;
}

PollTimer::PollTimer(std::chrono::nanoseconds period) : period_(period), thread_([this] { run(); }) {}

PollTimer::~PollTimer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

void PollTimer::run() {
    auto due = std::chrono::steady_clock::now() + period_;
    std::unique_lock lock(mu_);
    while (!stop_.wait_until(lock, due, [this] { return stopping_; })) {
        (void)ticks_.tryPut(wallClockNow());  // a full queue drops the tick
        due += period_;
        // After a long stall, start counting again from now instead of firing a burst.
        auto now = std::chrono::steady_clock::now();
        if (due <= now) due = now + period_;
    }
}

}  // namespace duz
