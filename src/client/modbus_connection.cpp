#include "client/modbus_connection.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/log.h"

namespace duz::client {

namespace {

duz::Error modbusError(int err) { return duz::Error{modbus_strerror(err)}; }

constexpr int unitId = 0;
// The MBAP header of Modbus TCP, before the function code.
constexpr int headerLength = 7;

std::uint8_t high(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }
std::uint8_t low(std::uint16_t w) { return static_cast<std::uint8_t>(w & 0xFF); }
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The sizes of libmodbus's name buffers, less the terminating zero.
constexpr std::size_t maxHostLength = 1024;
constexpr std::size_t maxPortLength = 31;

constexpr const char* kShutDownText = "connection to the battery system shut down";

bool isExceptionReply(int err) { return err > MODBUS_ENOBASE && err <= EMBXGTAR; }

void setTimeout(int (*setter)(modbus_t*, uint32_t, uint32_t), modbus_t* ctx, std::chrono::milliseconds t) {
    const auto ms = t.count() < 1 ? 1 : t.count();
    setter(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
}

}  // namespace

ModbusConnection::ModbusConnection(std::string host, std::string port, ModbusTimeouts timeouts)
    : host_(std::move(host)), port_(std::move(port)), timeouts_(timeouts) {
    // libmodbus would refuse these too, but with a note on standard error.
    if (host_.empty() || port_.empty()) {
        createError_ = "no address or port of the battery system";
        return;
    }
    if (host_.size() > maxHostLength || port_.size() > maxPortLength) {
        createError_ = "address or port of the battery system too long";
        return;
    }
    ctx_ = modbus_new_tcp_pi(host_.c_str(), port_.c_str());
    if (!ctx_) {
        createError_ = modbus_strerror(errno);
        return;
    }
    modbus_set_slave(ctx_, unitId);
    // Recovery is ours: libmodbus's link recovery can block a call for as long
    // as the server is away.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    modbus_set_debug(ctx_, FALSE);
    setTimeout(modbus_set_response_timeout, ctx_, timeouts_.response);
    // Gateways deliver answers in pieces. With no limit between bytes the
    // response time-out bounds the whole answer: libmodbus hands the same
    // timeval to each select() while it collects one answer, and Linux's
    // select() leaves in it the time not yet waited, so pieces may come with
    // any gaps but all of them within the response time-out.
    modbus_set_byte_timeout(ctx_, 0, 0);
}

ModbusConnection::~ModbusConnection() {
    if (!ctx_) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
}

Result<std::vector<std::uint8_t>> ModbusConnection::readHoldingRegisters(std::uint16_t address, std::uint16_t count) {
    return read(ReadKind::Holding, address, count);
}

Result<std::vector<std::uint8_t>> ModbusConnection::readInputRegisters(std::uint16_t address, std::uint16_t count) {
    return read(ReadKind::Input, address, count);
}

Result<std::vector<std::uint8_t>> ModbusConnection::read(ReadKind kind, std::uint16_t address, std::uint16_t count) {
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) return {{}, std::move(err)};
    std::uint16_t words[MODBUS_MAX_READ_REGISTERS];
    if (count > MODBUS_MAX_READ_REGISTERS) return {{}, modbusError(EMBMDATA)};
    // libmodbus compares the answer's transaction id, function code and
    // register count with the request; a mismatch fails as "Invalid data".
    const int rc = kind == ReadKind::Holding ? modbus_read_registers(ctx_, address, count, words)
                                             : modbus_read_input_registers(ctx_, address, count, words);
    const int err = errno;
    lastRequest_ = Clock::now();
    if (rc < 0) return {{}, failedLocked(err)};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(rc) * 2);
    for (int i = 0; i < rc && i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(words[i] >> 8));
        bytes.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    }
    return {std::move(bytes), std::nullopt};
}

MaybeError ModbusConnection::writeRegister(std::uint16_t address, std::uint16_t value, bool secret) {
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) return err;
    // libmodbus's own write does not compare the echo with the request, so the
    // request goes out raw and the answer is checked here.
    const std::uint8_t request[] = {unitId, MODBUS_FC_WRITE_SINGLE_REGISTER, high(address), low(address),
                                    high(value), low(value)};
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    int rc = modbus_send_raw_request(ctx_, request, sizeof request);
    if (rc != -1) rc = modbus_receive_confirmation(ctx_, answer);
    const int err = errno;
    lastRequest_ = Clock::now();
    if (rc < 0) return failedLocked(err);
    return checkEchoLocked(answer, rc, address, value, secret);
}

// The answer is one whole frame, as long as its function code says.
MaybeError ModbusConnection::checkEchoLocked(const std::uint8_t* answer, int length, std::uint16_t address,
                                             std::uint16_t value, bool secret) {
    // A raw request carries transaction id 0; any other id answers something
    // else, so the stream is out of step.
    if (answer[0] != 0 || answer[1] != 0) return failedLocked(EMBBADDATA);
    const int function = answer[headerLength];
    if (function == (MODBUS_FC_WRITE_SINGLE_REGISTER | 0x80) && length == headerLength + 2) {
        const int code = answer[headerLength + 1];
        return failedLocked(code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
    }
    if (function != MODBUS_FC_WRITE_SINGLE_REGISTER || length != headerLength + 5)
        return failedLocked(function & 0x80 ? EMBBADEXC : EMBBADDATA);
    const std::uint16_t echoAddress = word(answer + headerLength + 1);
    const std::uint16_t echoValue = word(answer + headerLength + 3);
    if (echoAddress == address && echoValue == value) return std::nullopt;
    // The device did not take the write as sent. The frame was whole, so the
    // stream is still in step and the connection stays.
    if (secret)
        return duz::Error{fmt::format("write to register {} not confirmed: the answer echoes {} to register {}",
                                      address, echoValue == value ? "the same value" : "another value",
                                      echoAddress)};
    return duz::Error{fmt::format("write of {} to register {} not confirmed: the answer echoes {} to register {}",
                                  value, address, echoValue, echoAddress)};
}

std::optional<ModbusConnection::Clock::time_point> ModbusConnection::idleDeadline() {
    std::lock_guard lock(mu_);
    if (!connected_) return std::nullopt;
    return lastRequest_ + timeouts_.idle;
}

void ModbusConnection::closeIfIdle() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (connected_ && idleLocked(now)) closeIdleLocked(now);
}

bool ModbusConnection::idleLocked(Clock::time_point now) const { return now - lastRequest_ >= timeouts_.idle; }

void ModbusConnection::closeIdleLocked(Clock::time_point now) {
    const std::chrono::duration<double> unused = now - lastRequest_;
    log::debug("Closing the idle battery system connection {}:{} after {:.1f} s without a request", host_, port_,
               unused.count());
    closeLocked();
}

void ModbusConnection::shutDown() {
    shutDown_ = true;
    {
        std::lock_guard fdLock(fdMu_);
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && connected_) closeLocked();
}

MaybeError ModbusConnection::connectLocked() {
    if (!ctx_) return duz::Error{createError_};
    if (shutDown_) {
        if (connected_) closeLocked();
        return duz::Error{kShutDownText};
    }
    if (connected_) {
        const auto now = Clock::now();
        if (idleLocked(now)) closeIdleLocked(now);
        else if (peerClosedOrOutOfStepLocked()) closeLocked();
    }
    if (connected_) return std::nullopt;
    if (modbus_connect(ctx_) == -1) {
        const int err = errno;
        modbus_close(ctx_);
        return modbusError(err);
    }
    connected_ = true;
    {
        std::lock_guard fdLock(fdMu_);
        socket_ = modbus_get_socket(ctx_);
    }
    // A shutDown() that came while connecting found no socket to shut down.
    if (shutDown_) {
        closeLocked();
        return duz::Error{kShutDownText};
    }
    return std::nullopt;
}

void ModbusConnection::closeLocked() {
    std::lock_guard fdLock(fdMu_);
    modbus_close(ctx_);
    socket_ = -1;
    connected_ = false;
}

// After a time-out in particular: the late answer must never be taken for
// the answer to a later request. On a new connection it cannot arrive.
duz::Error ModbusConnection::failedLocked(int err) {
    if (!isExceptionReply(err)) closeLocked();
    return modbusError(err);
}

// Between exchanges nothing may be waiting on the socket: readable means the
// server closed it, reset it, or sent bytes that answer nothing we asked now.
bool ModbusConnection::peerClosedOrOutOfStepLocked() const {
    pollfd pfd{modbus_get_socket(ctx_), POLLIN | POLLRDHUP, 0};
    if (pfd.fd < 0) return true;
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace duz::client
