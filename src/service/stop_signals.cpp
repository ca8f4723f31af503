/*
 * Blocks SIGTERM and SIGINT in the constructing thread and collects them later with sigtimedwait
 * or sigwaitinfo, so no handler ever runs; the constructor and wait both rebuild the same set from
 * stopSet.
 */
#include "service/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace duz {
namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait(std::optional<std::chrono::milliseconds> timeout) const {
    const sigset_t set = stopSet();
    for (;;) {
        int sig;
        if (timeout) {
            // A negative timeout is clamped to zero, which just polls; 1500 ms becomes 1 s plus
            // 500,000,000 ns.
            const auto ms = timeout->count() < 0 ? 0 : timeout->count();
            timespec ts{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
            sig = sigtimedwait(&set, nullptr, &ts);
        } else {
            sig = sigwaitinfo(&set, nullptr);
        }
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
        // EINTR: another signal's handler ran; wait on (a little longer at most).
    }
}

}  // namespace duz
