#pragma once
// One Modbus TCP client connection. libmodbus makes the context, connects
// (name lookup, socket options, the connect time-out) and closes; the requests
// and answers of the three functions used (Read Holding Registers, Read Input
// Registers, Write Single Register) are framed here on the socket it
// connected: one send per request and, normally, one poll and one recv per
// answer, where libmodbus takes three of each to read an answer. Each request
// carries a transaction id of its own, and the answer must match it, the unit
// id and its own length field.
//
// It connects on the first request, closes after a connection fault, a
// time-out, an answer out of step (bytes beyond the frame included) or once
// idle, and connects again on the next request. Requests are serialised by one
// mutex: the libmodbus context and its socket must never be used by two
// threads at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct _modbus;

namespace duz::client {

struct ModbusTimeouts {
    // Deadline for connecting, and for the whole answer to each request,
    // counted from its send: its pieces may arrive with any gaps inside it.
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
    // The largest Modbus TCP frame.
    static constexpr std::size_t maxFrameLength = 260;
    struct Exchange {
        int err = 0;             // errno or libmodbus error code; 0: the whole frame is in
        bool outOfStep = false;  // more bytes came than the frame holds
    };

    Result<std::vector<std::uint8_t>> read(std::uint8_t function, std::uint16_t address, std::uint16_t count);
    // Sends one request (function, address, then the count or the value) and
    // collects its answer frame into `answer`.
    Exchange exchangeLocked(std::uint8_t function, std::uint16_t address, std::uint16_t argument,
                            std::uint8_t (&answer)[maxFrameLength]);
    // The error of an exchange, or nothing; closes the connection as needed.
    MaybeError finishLocked(const Exchange& exchange);
    MaybeError connectLocked();
    void closeLocked();
    bool idleLocked(Clock::time_point now) const;
    void closeIdleLocked(Clock::time_point now);
    // Closes the connection unless the error was an exception reply of the
    // server, after which the stream is still in step.
    duz::Error failedLocked(int err);
    bool peerClosedOrOutOfStepLocked() const;
    // mu_ is enough to read socket_: it is written only with mu_ held.
    bool connectedLocked() const { return socket_ >= 0; }

    const std::string host_;
    const std::string port_;
    const ModbusTimeouts timeouts_;
    std::mutex mu_;
    _modbus* ctx_ = nullptr;
    std::string createError_;  // why ctx_ could not be made
    Clock::time_point lastRequest_{};
    std::uint16_t transactionId_ = 0;  // of the last request
    std::atomic<bool> shutDown_{false};
    // The connected socket, -1 while there is none; written with both mu_ and
    // fdMu_ held. shutDown() reads it under fdMu_ while an exchange holds mu_;
    // fdMu_ keeps it from being closed (and its number reused) meanwhile.
    std::mutex fdMu_;
    int socket_ = -1;
};

}  // namespace duz::client
