#include "client/modbus_connection.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/log.h"

namespace duz::client {

namespace {

duz::Error modbusError(int err) { return duz::Error{modbus_strerror(err)}; }

constexpr int unitId = 0;
// The MBAP header of Modbus TCP, before the function code.
constexpr std::size_t headerLength = 7;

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

// Every request of the three functions: MBAP header, function code, address,
// then the register count or the value.
constexpr std::size_t requestLength = headerLength + 5;
// The MBAP length field counts the bytes after it: the unit id and the PDU.
constexpr std::size_t lengthFieldEnd = 6;
static_assert(headerLength + 2 + 2 * MODBUS_MAX_READ_REGISTERS < MODBUS_TCP_MAX_ADU_LENGTH,
              "the receive buffer has room beyond any whole answer");

// How far the bytes received make the answer to `request`: length 0 while
// more are needed, else the frame's length; or the error that ends the
// exchange. Each part is judged as soon as it is in, so an answer out of step
// fails at once rather than at the deadline.
struct Framing {
    std::size_t length = 0;
    int err = 0;
};

Framing frameAnswer(const std::uint8_t* request, const std::uint8_t* got, std::size_t have) {
    if (have < headerLength) return {};
    // libmodbus 3.1.6 compared the transaction id, and the protocol id only
    // when both of its bytes differed from 0, not the unit id: each is
    // checked whole here.
    if (got[0] != request[0] || got[1] != request[1] || got[2] != 0 || got[3] != 0 || got[6] != request[6])
        return {0, EMBBADDATA};
    if (have < headerLength + 1) return {};
    const int function = got[headerLength];
    const int asked = request[headerLength];
    std::size_t length = 0;
    if (function == (asked | 0x80)) {
        length = headerLength + 2;  // the exception code
    } else if (function & 0x80) {
        // libmodbus 3.1.6 gives an exception answer to another function
        // EMBBADEXC.
        return {0, EMBBADEXC};
    } else if (function != asked) {
        return {0, EMBBADDATA};  // so in libmodbus 3.1.6 too
    } else if (asked == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        length = headerLength + 5;  // the echo of address and value
    } else {
        if (have < headerLength + 2) return {};
        // libmodbus 3.1.6 takes only a byte count of two per register asked
        // for; anything else is "Invalid data".
        const int byteCount = got[headerLength + 1];
        if (byteCount != 2 * word(request + headerLength + 3)) return {0, EMBBADDATA};
        length = headerLength + 2 + static_cast<std::size_t>(byteCount);
    }
    if (word(got + 4) != length - lengthFieldEnd) return {0, EMBBADDATA};
    return {have < length ? 0 : length, 0};
}

// Waits until the socket is ready for `events` or the deadline has passed
// (ETIMEDOUT). Ready includes hang-up and error: the recv or send that follows
// then fails, so a socket shut down meanwhile ends the exchange at once.
int waitFor(int fd, short events, ModbusConnection::Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - ModbusConnection::Clock::now();
        // Whole milliseconds rounded up: a poll that ends before the deadline
        // would only be repeated.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd pfd{fd, events, 0};
        const int rc = ::poll(&pfd, 1, ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms));
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return errno;
        if (rc == 0 && ms <= 0) return ETIMEDOUT;
    }
}

// The answer carries the address and value written; the frame is whole.
MaybeError checkEcho(const std::uint8_t* answer, std::uint16_t address, std::uint16_t value, bool secret) {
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
    modbus_set_debug(ctx_, FALSE);
    // libmodbus only connects here: _modbus_tcp_pi_connect waits this long
    // for the connection. Answers are collected by exchangeLocked.
    setTimeout(modbus_set_response_timeout, ctx_, timeouts_.response);
}

ModbusConnection::~ModbusConnection() {
    if (!ctx_) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
}

Result<std::vector<std::uint8_t>> ModbusConnection::readHoldingRegisters(std::uint16_t address, std::uint16_t count) {
    return read(MODBUS_FC_READ_HOLDING_REGISTERS, address, count);
}

Result<std::vector<std::uint8_t>> ModbusConnection::readInputRegisters(std::uint16_t address, std::uint16_t count) {
    return read(MODBUS_FC_READ_INPUT_REGISTERS, address, count);
}

Result<std::vector<std::uint8_t>> ModbusConnection::read(std::uint8_t function, std::uint16_t address,
                                                         std::uint16_t count) {
    // libmodbus's own limit, refused before any traffic with its error.
    if (count > MODBUS_MAX_READ_REGISTERS) return {{}, modbusError(EMBMDATA)};
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) return {{}, std::move(err)};
    std::uint8_t answer[maxFrameLength];
    if (auto err = finishLocked(exchangeLocked(function, address, count, answer))) return {{}, std::move(err)};
    const std::uint8_t* data = answer + headerLength + 2;
    return {std::vector<std::uint8_t>(data, data + 2 * std::size_t{count}), std::nullopt};
}

MaybeError ModbusConnection::writeRegister(std::uint16_t address, std::uint16_t value, bool secret) {
    std::lock_guard lock(mu_);
    if (auto err = connectLocked()) return err;
    std::uint8_t answer[maxFrameLength];
    if (auto err = finishLocked(exchangeLocked(MODBUS_FC_WRITE_SINGLE_REGISTER, address, value, answer))) return err;
    return checkEcho(answer, address, value, secret);
}

ModbusConnection::Exchange ModbusConnection::exchangeLocked(std::uint8_t function, std::uint16_t address,
                                                            std::uint16_t argument,
                                                            std::uint8_t (&answer)[maxFrameLength]) {
    static_assert(maxFrameLength == MODBUS_TCP_MAX_ADU_LENGTH);
    ++transactionId_;
    const std::uint8_t request[requestLength] = {
        high(transactionId_), low(transactionId_), 0, 0, 0, requestLength - lengthFieldEnd, unitId, function,
        high(address), low(address), high(argument), low(argument)};
    // mu_ is held, and socket_ changes only under it.
    const int fd = socket_;
    // One deadline for the whole answer, whatever the gaps between its pieces.
    const auto deadline = Clock::now() + std::max(timeouts_.response, std::chrono::milliseconds(1));

    for (std::size_t sent = 0; sent < requestLength;) {
        const ssize_t rc = ::send(fd, request + sent, requestLength - sent, MSG_NOSIGNAL);
        if (rc > 0) {
            sent += static_cast<std::size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {errno};
        // libmodbus opens the socket non-blocking: wait until it takes more,
        // but never past the deadline, whatever send and poll report.
        if (Clock::now() >= deadline) return {ETIMEDOUT};
        if (const int err = waitFor(fd, POLLOUT, deadline)) return {err};
    }

    std::size_t have = 0;
    for (;;) {
        if (const int err = waitFor(fd, POLLIN, deadline)) return {err};
        // Whatever has come, up to a whole frame: normally the answer at once.
        const ssize_t rc = ::recv(fd, answer + have, sizeof answer - have, 0);
        // libmodbus 3.1.6 (_modbus_receive_msg) reports a connection closed by
        // the peer, or shut down by shutDown(), as ECONNRESET.
        if (rc == 0) return {ECONNRESET};
        if (rc < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {errno};
            if (Clock::now() >= deadline) return {ETIMEDOUT};
            continue;
        }
        have += static_cast<std::size_t>(rc);
        const Framing framing = frameAnswer(request, answer, have);
        if (framing.err) return {framing.err};
        if (framing.length == 0) continue;
        // Bytes beyond the frame answer nothing we asked: the stream is out of
        // step, and the connection goes now, as the check before the next
        // request would have closed it had they stayed in the socket. The
        // frame passed every check, its transaction id included, so it is
        // this request's answer and is returned: failing it would report a
        // write the device has taken as not done.
        Exchange done{0, have > framing.length};
        if (answer[headerLength] & 0x80) {
            // As libmodbus 3.1.6 (check_confirmation): codes below
            // MODBUS_EXCEPTION_MAX are the server's, others EMBBADEXC.
            const int code = answer[headerLength + 1];
            done.err = code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
        }
        return done;
    }
}

MaybeError ModbusConnection::finishLocked(const Exchange& exchange) {
    lastRequest_ = Clock::now();
    if (exchange.outOfStep) closeLocked();
    if (exchange.err) return failedLocked(exchange.err);
    return std::nullopt;
}

std::optional<ModbusConnection::Clock::time_point> ModbusConnection::idleDeadline() {
    std::lock_guard lock(mu_);
    if (!connectedLocked()) return std::nullopt;
    return lastRequest_ + timeouts_.idle;
}

void ModbusConnection::closeIfIdle() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (connectedLocked() && idleLocked(now)) closeIdleLocked(now);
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
    if (lock.owns_lock() && connectedLocked()) closeLocked();
}

MaybeError ModbusConnection::connectLocked() {
    if (!ctx_) return duz::Error{createError_};
    if (shutDown_) {
        if (connectedLocked()) closeLocked();
        return duz::Error{kShutDownText};
    }
    if (connectedLocked()) {
        const auto now = Clock::now();
        if (idleLocked(now)) closeIdleLocked(now);
        else if (peerClosedOrOutOfStepLocked()) closeLocked();
    }
    if (connectedLocked()) return std::nullopt;
    if (modbus_connect(ctx_) == -1) {
        const int err = errno;
        modbus_close(ctx_);
        return modbusError(err);
    }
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
    pollfd pfd{socket_, POLLIN | POLLRDHUP, 0};
    if (pfd.fd < 0) return true;
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace duz::client
