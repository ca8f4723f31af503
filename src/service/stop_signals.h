#pragma once
// SIGTERM and SIGINT, taken by one thread instead of a handler: blocked in
// the creating thread, and so in every thread it starts afterwards, and
// collected with sigtimedwait.
#include <chrono>
#include <optional>

namespace duz {

class StopSignals {
public:
    // Blocks both signals in the calling thread. Create it before any other
    // thread exists.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for one of them, at most `timeout` when given; the signal's
    // number, or 0 when the time is up.
    int wait(std::optional<std::chrono::milliseconds> timeout) const;
    // One that came already, without waiting; 0 for none.
    int pending() const { return wait(std::chrono::milliseconds(0)); }
};

}  // namespace duz
