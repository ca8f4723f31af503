/*
 * Implements the battery system client: each public member of DuzezOridu takes the current
 * ClientSnapshot under mu_ and passes it to a free function that works on that snapshot alone. A
 * snapshot bundles the Modbus connection, the password reduced to 16 bits and the text settings;
 * SetConfig builds a new one and swaps it in, so an operation already under way finishes on the
 * old connection. Reads look a register up by name, pick a holding or input read, check the byte
 * count, convert and scale; every named write is preceded by the unlock write. Initialize puts the
 * device under remote control and then into a known mode.
 */
#include "client/client.h"

#include <charconv>
#include <utility>

#include "base/log.h"

namespace duz::client {

namespace detail {
// Shared as const through shared_ptr, so its fields never change after makeSnapshot fills them.
struct ClientSnapshot {
    std::shared_ptr<ModbusConnection> client;
    std::uint16_t password = 0;
    DuzezOriduConfig config;
};
}  // namespace detail

namespace {

using Snapshot = detail::ClientSnapshot;

// Raw values of the RemoteControlMode register; setMode and getRemoteControlMode translate between
// them and the public Mode codes.
constexpr std::uint16_t remoteControlValueCharging = 1;
constexpr std::uint16_t remoteControlValueDischarging = 3;
constexpr std::uint16_t remoteControlValueIdle = 9;
// The value of the Mode register that means the device is under remote control.
constexpr int modeUnderRemoteControl = 5;

}  // namespace

// An optional sign and decimal digits that fit a signed 32-bit integer. The
// error texts leave the password out: it is a secret.
Result<std::int32_t> parsePassword(const std::string& text) {
    std::size_t start = 0;
    if (!text.empty() && text[0] == '+') start = 1;
    // Examples: "-12" gives start 0, firstDigit 1; "+12" gives start 1, firstDigit 1; "+-5" gives
    // start 1, firstDigit 2 and is refused on the next line, so a plus may not precede a minus.
    const std::size_t firstDigit = start + (text.size() > start && text[start] == '-' ? 1 : 0);
    if (start == 1 && firstDigit != 1) return {0, duz::Error{"password is not a decimal integer"}};
    // An empty text, "+" or "-" alone has no digits and is refused here.
    if (firstDigit >= text.size()) return {0, duz::Error{"password is not a decimal integer"}};
    for (std::size_t i = firstDigit; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return {0, duz::Error{"password is not a decimal integer"}};
    std::int32_t value = 0;
    // Parsing begins after a leading plus, which from_chars does not accept, but includes a minus;
    // "2147483648" fits the digit check yet overflows here.
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return {0, duz::Error{"password is out of the signed 32-bit range"}};
    if (ec != std::errc{} || end != text.data() + text.size())
        return {0, duz::Error{"password is not a decimal integer"}};
    return {value, std::nullopt};
}

namespace {

// Negative numbers wrap around modulo 65536.
std::uint16_t lowBits(std::int32_t value) {
    // Examples: -1 gives 65535, 65536 gives 0, 70000 gives 4464.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

std::shared_ptr<const Snapshot> makeSnapshot(const std::string& ip, const std::string& port,
                                             const std::string& passwordText, std::int32_t password,
                                             ModbusTimeouts timeouts) {
    auto snap = std::make_shared<Snapshot>();
    // Constructing the connection sends nothing; it connects on the first read or write.
    snap->client = std::make_shared<ModbusConnection>(ip, port, timeouts);
    snap->password = lowBits(password);
    // The settings keep the password text as given, not the wrapped number.
    snap->config = DuzezOriduConfig{ip, passwordText, port};
    return snap;
}

Result<double> readRegister(const Snapshot& snap, RegisterName name) {
    const Register* reg = findRegister(name);
    if (!reg) return {0, duz::Error{""}};
    const bool holding = reg->registerType == RegisterTypeHolding;
    auto answer = holding ? snap.client->readHoldingRegisters(reg->address, reg->length)
                          : snap.client->readInputRegisters(reg->address, reg->length);
    // A device may answer with fewer bytes than the format needs; that is a
    // failed read like any other.
    const std::size_t needed = formatByteCount(reg->format);
    // A format whose byte count is 0 skips this length check.
    if (answer.ok() && needed != 0 && answer.value.size() < needed)
        answer.error = duz::Error{"too few data bytes in the answer"};
    if (!answer.ok()) {
        if (holding)
            log::info("There was an error reading holding register {}: {}\n", reg->address, answer.error->text);
        else
            log::info("There was an error reading input register {}: {}\n", reg->address, answer.error->text);
        return {0, std::move(answer.error)};
    }
    auto value = convertValue(parseResults(answer.value, *reg));
    if (!value.ok()) return {0, std::move(value.error)};
    // A factor of 0 or 1 leaves the value as converted; otherwise, for example, a raw 250 with a
    // factor of 0.1 gives 25.
    if (reg->factor != 0 && reg->factor != 1) value.value *= reg->factor;
    return value;
}

MaybeError writeUnlockCommand(const Snapshot& snap) {
    // Marked secret so that a failed echo check leaves the password out of the error text.
    return snap.client->writeRegister(findRegister(Unlock)->address, snap.password, /*secret=*/true);
}

MaybeError writeRegister(const Snapshot& snap, RegisterName name, std::uint16_t value) {
    const Register* reg = findRegister(name);
    if (!reg) return duz::Error{"Unkown register name"};
    // An unlock write comes before each named write; if it fails, the write itself is not sent.
    if (auto err = writeUnlockCommand(snap)) return err;
    return snap.client->writeRegister(reg->address, value, /*secret=*/name == Unlock);
}

MaybeError setMode(const Snapshot& snap, int mode) {
    std::uint16_t value = 0;
    switch (mode) {
        case ModeCharging: value = remoteControlValueCharging; break;
        case ModeDischarging: value = remoteControlValueDischarging; break;
        case ModeIdle: value = remoteControlValueIdle; break;
        // An unknown mode writes nothing and reports no error.
        default: return std::nullopt;
    }
    return snap.client->writeRegister(findRegister(RemoteControlMode)->address, value);
}

Result<int> getRemoteControlMode(const Snapshot& snap) {
    auto read = readRegister(snap, RemoteControlMode);
    if (!read.ok()) return {0, std::move(read.error)};
    // The read value is truncated to int before matching; any other value reads as ModeOther.
    switch (static_cast<int>(read.value)) {
        case remoteControlValueCharging: return {ModeCharging, std::nullopt};
        case remoteControlValueDischarging: return {ModeDischarging, std::nullopt};
        case remoteControlValueIdle: return {ModeIdle, std::nullopt};
        default: return {ModeOther, std::nullopt};
    }
}

Result<bool> inRemoteControlMode(const Snapshot& snap) {
    auto read = readRegister(snap, Mode);
    if (!read.ok()) return {false, std::move(read.error)};
    return {read.value == modeUnderRemoteControl, std::nullopt};
}

MaybeError initialize(const Snapshot& snap) {
    auto remote = inRemoteControlMode(snap);
    if (!remote.ok()) return remote.error;
    if (!remote.value) {
        // The Mode write below unlocks again by itself, whereas setMode does not, so this unlock
        // covers the setMode that follows.
        if (auto err = writeUnlockCommand(snap)) return err;
        if (auto err = writeRegister(snap, Mode, modeUnderRemoteControl)) return err;
        if (auto err = setMode(snap, ModeIdle)) return err;
    }
    auto mode = getRemoteControlMode(snap);
    if (!mode.ok()) return mode.error;
    // An unknown mode is set to idle; if that write fails the next pass sees
    // the same mode and tries again.
    if (mode.value == ModeOther) (void)setMode(snap, ModeIdle);
    return std::nullopt;
}

}  // namespace

ErrorSet parseBatteryErrors(int warning) {
    ErrorSet active;
    // Only bits 2, 3, 6 and 7 count; for example, warning 72 (64 + 8) gives VoltageDrop and
    // TempRise, and other bits are ignored.
    if (warning & 4) active[ErrorOverVoltage] = true;
    if (warning & 8) active[ErrorVoltageDrop] = true;
    if (warning & 64) active[ErrorTempRise] = true;
    if (warning & 128) active[ErrorUnderheat] = true;
    return active;
}

// Both queues have capacity 0, as the header describes.
DuzezOridu::DuzezOridu(std::shared_ptr<const detail::ClientSnapshot> initial, ModbusTimeouts timeouts)
    : VozuHandlingChannel(std::make_shared<duz::MessageCh>(0)),
      ConfigurationChannel(std::make_shared<duz::Channel<DuzezOriduConfig>>(0)),
      timeouts_(timeouts),
      current_(std::move(initial)) {}

std::shared_ptr<DuzezOridu> DuzezOridu::Connect(const std::string& ip, const std::string& port,
                                                const std::string& password, ModbusTimeouts timeouts) {
    const auto parsed = parsePassword(password);
    // A password that does not parse still builds a snapshot, with 0 as the number and the text
    // kept in the settings.
    const std::int32_t number = parsed.ok() ? parsed.value : 0;
    return std::shared_ptr<DuzezOridu>(new DuzezOridu(makeSnapshot(ip, port, password, number, timeouts), timeouts));
}

MaybeError DuzezOridu::SetConfig(const std::string& ip, const std::string& password, const std::string& port) {
    const auto parsed = parsePassword(password);
    // Refused before anything is built, so current_ stays as it was.
    if (!parsed.ok()) return parsed.error;
    auto next = makeSnapshot(ip, port, password, parsed.value, timeouts_);
    {
        // Only the pointer swap is under the lock; the new snapshot is built outside it.
        std::lock_guard lock(mu_);
        std::swap(current_, next);
    }
    // next now holds the superseded snapshot; its connection closes as soon as
    // no operation in flight uses it any more. Only the current connection
    // can stay open, so only its idle time matters.
    return std::nullopt;
}

std::shared_ptr<const detail::ClientSnapshot> DuzezOridu::snapshot() const {
    std::lock_guard lock(mu_);
    // The returned copy keeps the snapshot alive for the whole operation even if SetConfig
    // replaces current_ meanwhile.
    return current_;
}

DuzezOriduConfig DuzezOridu::Config() const { return snapshot()->config; }

Result<double> DuzezOridu::ReadRegister(RegisterName name) const { return readRegister(*snapshot(), name); }

MaybeError DuzezOridu::writeUnlockCommand() const { return client::writeUnlockCommand(*snapshot()); }

MaybeError DuzezOridu::writeRegister(RegisterName name, std::uint16_t value) const {
    return client::writeRegister(*snapshot(), name, value);
}

MaybeError DuzezOridu::SetMode(int mode) const { return setMode(*snapshot(), mode); }

Result<int> DuzezOridu::getRemoteControlMode() const { return client::getRemoteControlMode(*snapshot()); }

Result<bool> DuzezOridu::inRemoteControlMode() const { return client::inRemoteControlMode(*snapshot()); }

// Every read and write of Initialize runs on the one snapshot taken here.
MaybeError DuzezOridu::Initialize() const { return initialize(*snapshot()); }

// Affects only the current snapshot's connection; a replaced one in use elsewhere is not shut
// down.
void DuzezOridu::ShutDown() const { snapshot()->client->shutDown(); }

Result<ErrorSet> DuzezOridu::GetErrors() const {
    auto read = readRegister(*snapshot(), BatteryWarning);
    if (!read.ok()) return {{}, std::move(read.error)};
    // The read value is truncated to int before the bits are tested.
    return {parseBatteryErrors(static_cast<int>(read.value)), std::nullopt};
}

std::optional<std::chrono::steady_clock::time_point> DuzezOridu::IdleDeadline() const {
    return snapshot()->client->idleDeadline();
}

void DuzezOridu::CloseIdleConnection() const { snapshot()->client->closeIfIdle(); }

}  // namespace duz::client
