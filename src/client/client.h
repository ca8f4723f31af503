#pragma once
// The battery system client: connection settings, the Modbus connection, the
// unlock password, the control logic (unlock, remote control, mode, warnings)
// and the two queues through which other tasks hand work to the client's side.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buslib/channel.h"
#include "buslib/message_ch.h"
#include "client/modbus_connection.h"
#include "client/register_value.h"
#include "client/registers.h"
#include "base/error.h"

namespace duz::client {

// Connection settings as configured, all text.
struct DuzezOriduConfig {
    std::string Ip;        // address or host name
    std::string Password;  // decimal integer
    std::string Port;
};

// Warnings of the battery system (bits of the BatteryWarning register).
enum Error {
    ErrorOverVoltage = 0,  // bit 2
    ErrorVoltageDrop = 1,  // bit 3
    ErrorTempRise = 2,     // bit 6
    ErrorUnderheat = 3,    // bit 7
};

// Active warnings only, each mapped to true.
using ErrorSet = std::map<Error, bool>;

ErrorSet parseBatteryErrors(int warning);

// The unlock password as configured: an optional sign and decimal digits that
// fit a signed 32-bit integer. The error texts leave the password out.
Result<std::int32_t> parsePassword(const std::string& text);

// Remote-control mode codes of SetMode and getRemoteControlMode.
inline constexpr int ModeCharging = 0;
inline constexpr int ModeDischarging = 1;
inline constexpr int ModeIdle = 2;
inline constexpr int ModeOther = 3;  // only ever read, never written

namespace detail {
// Connection, password and settings, replaced together by SetConfig.
struct ClientSnapshot;
}  // namespace detail

class DuzezOridu {
public:
    // Never fails and sends nothing; a password that does not parse counts as 0.
    static std::shared_ptr<DuzezOridu> Connect(const std::string& ip, const std::string& port,
                                               const std::string& password, ModbusTimeouts timeouts = {});

    // Replaces connection, password and settings together; with a password
    // that does not parse it returns an error and changes nothing.
    MaybeError SetConfig(const std::string& ip, const std::string& password, const std::string& port);
    // The settings the current connection and password were built from.
    DuzezOriduConfig Config() const;

    Result<double> ReadRegister(RegisterName name) const;
    MaybeError writeUnlockCommand() const;
    MaybeError writeRegister(RegisterName name, std::uint16_t value) const;
    MaybeError SetMode(int mode) const;
    Result<int> getRemoteControlMode() const;
    Result<bool> inRemoteControlMode() const;
    // Puts the battery system under remote control in a known mode.
    MaybeError Initialize() const;
    Result<ErrorSet> GetErrors() const;
    // Ends the current Modbus connection for stopping the service (see
    // ModbusConnection::shutDown).
    void ShutDown() const;

    // When the open battery connection will have gone unused for the idle
    // time; nothing while none is open. Whoever waits between requests wakes
    // then and calls CloseIdleConnection, so the connection is closed on time
    // even when no request follows.
    std::optional<std::chrono::steady_clock::time_point> IdleDeadline() const;
    void CloseIdleConnection() const;

    // Both queues are rendezvous queues (capacity 0): a put waits for the taker.
    const std::shared_ptr<duz::MessageCh> VozuHandlingChannel;
    const std::shared_ptr<duz::Channel<DuzezOriduConfig>> ConfigurationChannel;

private:
    DuzezOridu(std::shared_ptr<const detail::ClientSnapshot> initial, ModbusTimeouts timeouts);
    // Every operation takes one snapshot at its start and finishes on it.
    std::shared_ptr<const detail::ClientSnapshot> snapshot() const;

    const ModbusTimeouts timeouts_;
    mutable std::mutex mu_;
    std::shared_ptr<const detail::ClientSnapshot> current_;
};

}  // namespace duz::client
