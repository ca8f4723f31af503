#pragma once
// The wall clock. Read with clock_gettime(CLOCK_REALTIME) through this
// build's time_t, which is 64 bits wide on every target (armhf builds with
// _TIME_BITS=64), so it goes on past 2038-01-19. Not
// std::chrono::system_clock::now(): Debian 12's armhf libstdc++ reads that
// through the 32-bit clock_gettime.
#include <chrono>

namespace duz {

std::chrono::system_clock::time_point wallClockNow();

}  // namespace duz
