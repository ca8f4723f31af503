#include "client/modbus_connection.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace duz::client {

namespace {

duz::Error modbusError(int err) { return duz::Error{modbus_strerror(err)}; }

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
    modbus_set_slave(ctx_, 0);
    // Recovery is ours: libmodbus's link recovery can block a call for as long
    // as the server is away.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    modbus_set_debug(ctx_, FALSE);
    setTimeout(modbus_set_response_timeout, ctx_, timeouts_.response);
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
    const int rc = kind == ReadKind::Holding ? modbus_read_registers(ctx_, address, count, words)
                                             : modbus_read_input_registers(ctx_, address, count, words);
    const int err = errno;
    lastRequest_ = std::chrono::steady_clock::now();
    if (rc < 0) return {{}, failedLocked(err)};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(rc) * 2);
    for (int i = 0; i < rc && i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(words[i] >> 8));
        bytes.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    }
    return {std::move(bytes), std::nullopt};
}

MaybeError ModbusConnection::writeRegister(std::uint16_t address, std::uint16_t value) {
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) return err;
    const int rc = modbus_write_register(ctx_, address, value);
    const int err = errno;
    lastRequest_ = std::chrono::steady_clock::now();
    if (rc < 0) return failedLocked(err);
    return std::nullopt;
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
    if (connected_ && (std::chrono::steady_clock::now() - lastRequest_ >= timeouts_.idle ||
                       peerClosedOrOutOfStepLocked()))
        closeLocked();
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
