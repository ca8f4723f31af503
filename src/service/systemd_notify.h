#pragma once
// Tells systemd how the service is doing (sd_notify): ready, alive, stopping.
// Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#include <chrono>
#include <optional>

namespace duz {

class SystemdNotifier {
public:
    SystemdNotifier();

    void ready() const;
    void stopping() const;
    void watchdog() const;
    // How often to send WATCHDOG=1: half the unit's WatchdogSec=, or nothing
    // when systemd watches no watchdog for this process.
    std::optional<std::chrono::milliseconds> watchdogInterval() const { return interval_; }

private:
    std::optional<std::chrono::milliseconds> interval_;
};

}  // namespace duz
