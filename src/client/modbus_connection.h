#pragma once
// One Modbus TCP client connection, owning its libmodbus context. It connects
// on the first request, closes after a connection fault, after a time-out or
// once idle, and connects again on the next request. Requests are serialised
// by one mutex: a libmodbus context must never be used by two threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct _modbus;

namespace duz::client {

struct ModbusTimeouts {
    // Deadline for connecting, and for the whole answer to each request: its
    // pieces may arrive with any gaps inside it.
    std::chrono::milliseconds response{10'000};
    // A connection unused this long is closed.
    std::chrono::milliseconds idle{60'000};
};

class ModbusConnection {
public:
    using Clock = std::chrono::steady_clock;

    // No traffic here. host may be an address or a host name; unit id 0.
    ModbusConnection(std::string host, std::string port, ModbusTimeouts timeouts = {});
    ~ModbusConnection();
    ModbusConnection(const ModbusConnection&) = delete;
    ModbusConnection& operator=(const ModbusConnection&) = delete;

    // Data bytes of the answer, two per register, as received (high byte first).
    Result<std::vector<std::uint8_t>> readHoldingRegisters(std::uint16_t address, std::uint16_t count);
    Result<std::vector<std::uint8_t>> readInputRegisters(std::uint16_t address, std::uint16_t count);
    // Write Single Register: done only when the answer echoes the address and
    // the value. The error text of a wrong echo names the register and what
    // came back, without the values when `secret` (a password).
    MaybeError writeRegister(std::uint16_t address, std::uint16_t value, bool secret = false);

    // When the open connection will have been idle long enough to be closed;
    // nothing while none is open.
    std::optional<Clock::time_point> idleDeadline();
    // Closes the connection if it has been idle long enough.
    void closeIfIdle();

    // For stopping: an exchange in progress fails at once (its socket is shut
    // down), the connection is closed as soon as no exchange uses it, and
    // every later request fails without traffic. Safe from any thread.
    void shutDown();

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }

private:
    enum class ReadKind { Holding, Input };
    Result<std::vector<std::uint8_t>> read(ReadKind kind, std::uint16_t address, std::uint16_t count);
    MaybeError checkEchoLocked(const std::uint8_t* answer, int length, std::uint16_t address, std::uint16_t value,
                               bool secret);
    MaybeError connectLocked();
    void closeLocked();
    bool idleLocked(Clock::time_point now) const;
    void closeIdleLocked(Clock::time_point now);
    // Closes the connection unless the error was an exception reply of the
    // server, after which the stream is still in step.
    duz::Error failedLocked(int err);
    bool peerClosedOrOutOfStepLocked() const;

    const std::string host_;
    const std::string port_;
    const ModbusTimeouts timeouts_;
    std::mutex mu_;
    _modbus* ctx_ = nullptr;
    std::string createError_;  // why ctx_ could not be made
    bool connected_ = false;
    Clock::time_point lastRequest_{};
    std::atomic<bool> shutDown_{false};
    // The connected socket, for shutDown() while an exchange holds mu_;
    // fdMu_ keeps it from being closed (and its number reused) meanwhile.
    std::mutex fdMu_;
    int socket_ = -1;
};

}  // namespace duz::client
