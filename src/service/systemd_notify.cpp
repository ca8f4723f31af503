/*
 * Sends state strings to systemd through sd_notify and works out the watchdog interval once, at
 * construction; a failed notification is only logged at debug level.
 */
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"

namespace duz {
namespace {

void notify(const char* state) {
    const int rc = sd_notify(0, state);
    if (rc < 0) log::debug("sd_notify {}: {}", state, std::strerror(-rc));
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
    std::uint64_t usec = 0;
    // Half the watchdog period: 5,000,000 µs gives 2500 ms, and a result under 1 ms is raised to 1
    // ms.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        interval_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
    if (interval_ && interval_->count() < 1) interval_ = std::chrono::milliseconds(1);
}

void SystemdNotifier::ready() const { notify("READY=1"); }
void SystemdNotifier::stopping() const { notify("STOPPING=1"); }
void SystemdNotifier::watchdog() const { notify("WATCHDOG=1"); }

}  // namespace duz
