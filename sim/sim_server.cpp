#include "sim/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <string>
#include <thread>

namespace duz::sim {

namespace {

// Every line goes out at once: tests read the log while the server runs.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
    std::fflush(stdout);
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double localHourOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_hour + tm.tm_min / 60.0 + tm.tm_sec / 3600.0;
}

std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A half-sent frame holds the loop at most this long.
constexpr std::uint32_t byteTimeoutUsec = 300'000;

}  // namespace

SimServer::SimServer(SimOptions options) : options_(std::move(options)) {
    for (const auto& set : options_.sets)
        (set.ref.access == Access::Input ? pinnedInput_ : pinnedHolding_).insert(set.ref.address);
}

SimServer::~SimServer() {
    for (const auto& [fd, conn] : connections_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (mapping_) modbus_mapping_free(mapping_);
    if (ctx_) modbus_free(ctx_);
}

MaybeError SimServer::listen() {
    // The context only frames and answers requests; the sockets are ours.
    ctx_ = modbus_new_tcp("127.0.0.1", 502);
    mapping_ = modbus_mapping_new(0, 0, tableSize, tableSize);
    if (!ctx_ || !mapping_) return duz::Error{fmt::format("libmodbus: {}", modbus_strerror(errno))};
    modbus_set_byte_timeout(ctx_, 0, byteTimeoutUsec);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);

    std::span<std::uint16_t> holding(mapping_->tab_registers, tableSize);
    std::span<std::uint16_t> input(mapping_->tab_input_registers, tableSize);
    holding[reg::Mode] = 1;
    PlantState initial;
    if (!options_.fixed) initial.hourOfDay = localHourOfDay();
    model_ = BatteryModel(initial);
    model_.writeRegisters(input, holding, {}, {});
    for (const auto& set : options_.sets) (set.ref.access == Access::Input ? input : holding)[set.ref.address] = set.word;
    lastMoveSeconds_ = monotonicSeconds();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    if (int rc = ::getaddrinfo(options_.listen.c_str(), port.c_str(), &hints, &found); rc != 0)
        return duz::Error{fmt::format("cannot resolve {}: {}", options_.listen, gai_strerror(rc))};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return duz::Error{fmt::format("socket: {}", std::strerror(errno))};
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listenFd_, 16) != 0)
        return duz::Error{fmt::format("cannot listen on {}:{}: {}", options_.listen, port, std::strerror(errno))};

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    say("battery-sim listening on {}:{}", host, service);
    return std::nullopt;
}

void SimServer::run(const volatile std::sig_atomic_t& stopRequested, const sigset_t& runMask) {
    while (!stopRequested) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listenFd_, &readable);
        int maxFd = listenFd_;
        if (options_.exitOnEof) FD_SET(STDIN_FILENO, &readable);
        for (const auto& [fd, conn] : connections_) {
            FD_SET(fd, &readable);
            maxFd = std::max(maxFd, fd);
        }
        const int ready = ::pselect(maxFd + 1, &readable, nullptr, nullptr, nullptr, &runMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            say("select failed: {}", std::strerror(errno));
            return;
        }
        if (options_.exitOnEof && FD_ISSET(STDIN_FILENO, &readable)) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
        if (FD_ISSET(listenFd_, &readable)) accept();
        std::vector<int> fds;
        for (const auto& [fd, conn] : connections_)
            if (FD_ISSET(fd, &readable)) fds.push_back(fd);
        for (int fd : fds) serve(fd);
    }
}

void SimServer::accept() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // select() and libmodbus cannot watch descriptors past FD_SETSIZE.
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        return;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    connections_[fd] = Connection{++connectionCount_, 0};
    say("connection {} opened", connectionCount_);
}

void SimServer::closeConnection(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    say("connection {} closed", it->second.number);
    ::close(fd);
    connections_.erase(it);
}

void SimServer::serve(int fd) {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(ctx_, fd);
    const int length = modbus_receive(ctx_, query);
    if (length < 0) {
        // Closed by the client, or a frame that never completed.
        closeConnection(fd);
        return;
    }
    if (length == 0) return;
    const int header = modbus_get_header_length(ctx_);
    const int function = query[header];
    const bool addressed = function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                           function == MODBUS_FC_READ_INPUT_REGISTERS || function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    const std::uint16_t address = addressed ? word(query + header + 1) : 0;
    const std::uint16_t argument = addressed ? word(query + header + 3) : 0;
    std::string line = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? fmt::format("fc=6 addr={} value={}", address, argument)
                       : addressed ? fmt::format("fc={} addr={} qty={}", function, address, argument)
                                   : fmt::format("fc={}", function);

    Connection& conn = connections_[fd];
    if (options_.dropAfter > 0 && ++conn.requests > options_.dropAfter) {
        say("{} dropped", line);
        closeConnection(fd);
        return;
    }
    if (!addressed) {
        say("{} exception", line);
        delay();
        modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        return;
    }
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        answerWrite(query, length, address, argument);
        return;
    }
    answerRead(fd, query, length, function, address, argument);
}

bool SimServer::touches(const std::set<RegisterRef>& refs, Access access, std::uint16_t address,
                        std::uint16_t quantity) const {
    auto it = refs.lower_bound(RegisterRef{access, address});
    return it != refs.end() && it->access == access && it->address < address + quantity;
}

void SimServer::answerRead(int fd, const std::uint8_t* query, int length, int function, std::uint16_t address,
                           std::uint16_t quantity) {
    const Access access = function == MODBUS_FC_READ_HOLDING_REGISTERS ? Access::Holding : Access::Input;
    const std::string line = fmt::format("fc={} addr={} qty={}", function, address, quantity);
    const bool inTable = quantity >= 1 && quantity <= MODBUS_MAX_READ_REGISTERS && address + quantity <= tableSize;
    if (!inTable || touches(options_.exceptions, access, address, quantity)) {
        say("{} exception", line);
        delay();
        modbus_reply_exception(ctx_, query,
                               inTable ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return;
    }
    if (!options_.fixed) moveValues();
    if (touches(options_.shorts, access, address, quantity)) {
        say("{} short", line);
        delay();
        sendShortAnswer(fd, query, function, address, quantity);
        return;
    }
    say("{}", line);
    delay();
    modbus_reply(ctx_, query, length, mapping_);
}

void SimServer::answerWrite(const std::uint8_t* query, int length, std::uint16_t address, std::uint16_t value) {
    const std::string line = fmt::format("fc=6 addr={} value={}", address, value);
    int exception = 0;
    if (options_.exceptions.count(RegisterRef{Access::Write, address})) {
        exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    } else if (address == reg::Unlock) {
        unlocked_ = value == options_.password;
        if (!unlocked_) exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else if (address == reg::Mode || address == reg::RemoteControlMode) {
        if (!unlocked_) exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else {
        exception = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    say("{}{}", line, exception ? " exception" : "");
    delay();
    if (exception) {
        modbus_reply_exception(ctx_, query, static_cast<unsigned>(exception));
        return;
    }
    modbus_reply(ctx_, query, length, mapping_);
    // The password is taken, never stored: register 0 always reads 0.
    mapping_->tab_registers[reg::Unlock] = 0;
}

void SimServer::sendShortAnswer(int fd, const std::uint8_t* query, int function, std::uint16_t address,
                                std::uint16_t quantity) {
    const std::uint16_t* table =
        function == MODBUS_FC_READ_HOLDING_REGISTERS ? mapping_->tab_registers : mapping_->tab_input_registers;
    // Half the data bytes asked for, with a byte count that says so.
    const int bytes = std::max(1, static_cast<int>(quantity));
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    answer[0] = query[0];  // transaction id
    answer[1] = query[1];
    answer[4] = static_cast<std::uint8_t>((3 + bytes) >> 8);
    answer[5] = static_cast<std::uint8_t>((3 + bytes) & 0xFF);
    answer[6] = query[6];  // unit id
    answer[7] = static_cast<std::uint8_t>(function);
    answer[8] = static_cast<std::uint8_t>(bytes);
    for (int i = 0; i < bytes; ++i) {
        const std::uint16_t w = table[address + i / 2];
        answer[9 + i] = static_cast<std::uint8_t>(i % 2 == 0 ? w >> 8 : w & 0xFF);
    }
    (void)::send(fd, answer, static_cast<std::size_t>(9 + bytes), MSG_NOSIGNAL);
}

void SimServer::moveValues() {
    const double now = monotonicSeconds();
    std::span<std::uint16_t> holding(mapping_->tab_registers, tableSize);
    std::span<std::uint16_t> input(mapping_->tab_input_registers, tableSize);
    model_.advance(now - lastMoveSeconds_, localHourOfDay(), holding[reg::Mode], holding[reg::RemoteControlMode]);
    lastMoveSeconds_ = now;
    model_.writeRegisters(input, holding, pinnedInput_, pinnedHolding_);
}

void SimServer::delay() const {
    if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
}

}  // namespace duz::sim
