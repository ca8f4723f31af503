/*
 * Reads CLOCK_REALTIME into a timespec and turns its seconds and nanoseconds into a system_clock
 * time point; the build fails unless time_t is 64 bits wide.
 */
#include "base/wall_clock.h"

#include <ctime>

namespace duz {

static_assert(sizeof(std::time_t) == 8, "the wall clock needs a 64-bit time_t (build with -D_TIME_BITS=64)");

std::chrono::system_clock::time_point wallClockNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const auto sinceEpoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace duz
