/*
 * Keeps the tick grid: due_ is the next grid point and advances only when a reader takes a tick.
 * Every wait happens under mu_ on the one condition variable that stop() signals.
 */
#include "service/poll_timer.h"

#include <algorithm>

#include "base/log.h"
#include "base/wall_clock.h"

namespace duz {

std::chrono::nanoseconds pollPeriod(std::int32_t seconds) {
    constexpr std::int32_t kDefaultSeconds = 30;
    if (seconds <= 0) {
        log::error("Invalid poll_frequency {}, polling every {} s", seconds, kDefaultSeconds);
        seconds = kDefaultSeconds;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1'000'000'000LL);
}

PollTimer::PollTimer(std::chrono::nanoseconds period) : period_(period), due_(Clock::now() + period) {}

std::optional<PollTimer::Tick> PollTimer::next() {
    if (nextBefore(std::nullopt) == Wait::Stopped) return std::nullopt;
    return wallClockNow();
}

PollTimer::Wait PollTimer::nextBefore(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return Wait::Stopped;
        const auto now = Clock::now();
        if (now >= due_) {
            takeTickLocked(now);
            return Wait::Tick;
        }
        if (deadline && now >= *deadline) return Wait::Deadline;
        // A wake-up may be spurious or come from stop(); the loop re-checks stopping_, the due
        // time and the deadline each time round.
        stopped_.wait_until(lock, deadline ? std::min(due_, *deadline) : due_);
    }
}

void PollTimer::takeTickLocked(Clock::time_point now) {
    // Example with a 30 s period, due_ at 60 and now at 125: due_ becomes 90, which is still past,
    // so it gains 30 × ((125 − 90) / 30 + 1) = 60 and lands on 150, the first grid point after
    // now.
    due_ += period_;
    // Ticks that fell while the reader was busy are dropped; the grid stays.
    if (due_ <= now) due_ += period_ * ((now - due_) / period_ + 1);
}

void PollTimer::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stopped_.notify_all();
}

std::size_t PollTimer::pendingTicks() const {
    std::lock_guard lock(mu_);
    return !stopping_ && Clock::now() >= due_ ? 1 : 0;
}

}  // namespace duz
