/*
 * Runs a single-threaded Modbus TCP server whose register tables are fed by BatteryModel. listen
 * builds a libmodbus context and register mapping, seeds the tables from the model and then the
 * --set words, and binds a non-blocking listening socket. run waits in pselect on that socket, on
 * standard input when asked, and on connections with no answer queued. serve reads one frame,
 * builds the answer here, applies the configured faults, and hands it to queueAnswer. queueAnswer
 * puts timed pieces on the connection's queue, which sendDue flushes when due. unlocked_ and
 * lateDone_ belong to the server, so they are shared by all connections.
 */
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

namespace duz::sim {

namespace {

// Every line goes out at once: tests read the log while the server runs.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
    std::fflush(stdout);
}

// The steady clock measures the time between model moves, so changing the wall clock does not make
// the model jump.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double localHourOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // For example, 14:30:36 gives 14 + 0.5 + 0.01 = 14.51.
    return tm.tm_hour + tm.tm_min / 60.0 + tm.tm_sec / 3600.0;
}

// Modbus words are big-endian, so the bytes 0x00 0xB9 give 185.
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint8_t high(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }
std::uint8_t low(std::uint16_t w) { return static_cast<std::uint8_t>(w & 0xFF); }

// The MBAP header of Modbus TCP: transaction id, protocol id, length, unit id.
constexpr int headerLength = 7;

// An answer to `query`: its transaction and unit ids around `pdu`.
std::vector<std::uint8_t> frame(const std::uint8_t* query, const std::vector<std::uint8_t>& pdu) {
    // The MBAP length counts the unit id plus the PDU. A two-register read answer has a 6-byte PDU
    // (function, count and 4 data bytes), so its length is 7 and its frame is 13 bytes.
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    std::vector<std::uint8_t> out(headerLength + pdu.size());
    // The transaction id (bytes 0 and 1) and the unit id (byte 6) are echoed from the query, and
    // the protocol id is always 0.
    const std::uint8_t header[headerLength] = {query[0], query[1], 0, 0, high(length), low(length), query[6]};
    std::copy(std::begin(header), std::end(header), out.begin());
    std::copy(pdu.begin(), pdu.end(), out.begin() + headerLength);
    return out;
}

std::vector<std::uint8_t> exceptionAnswer(const std::uint8_t* query, unsigned code) {
    // The exception function code is the request's code with the high bit set, so 3 becomes 0x83,
    // followed by the exception code.
    return frame(query, {static_cast<std::uint8_t>(query[headerLength] | 0x80), static_cast<std::uint8_t>(code)});
}

// A half-sent frame holds the loop at most this long.
constexpr std::uint32_t byteTimeoutUsec = 300'000;

}  // namespace

// parseSet rejects the write table, so each set is either Input or Holding, and the ternary sends
// it to the right pinned set.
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
    // There are no coils or discrete inputs, and tableSize holding and input registers, so
    // addresses 0..287 exist in both tables.
    mapping_ = modbus_mapping_new(0, 0, tableSize, tableSize);
    if (!ctx_ || !mapping_) return duz::Error{fmt::format("libmodbus: {}", modbus_strerror(errno))};
    // modbus_receive waits at most this long between the bytes of one frame before failing, which
    // is how a stalled client is closed in serve.
    modbus_set_byte_timeout(ctx_, 0, byteTimeoutUsec);
    // With no error recovery, libmodbus returns receive errors instead of flushing or reconnecting
    // on its own.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);

    std::span<std::uint16_t> holding(mapping_->tab_registers, tableSize);
    std::span<std::uint16_t> input(mapping_->tab_input_registers, tableSize);
    // Mode starts at 1 rather than 5, so the model is not under remote control until Mode is
    // written after unlocking.
    holding[reg::Mode] = 1;
    PlantState initial;
    // With --fixed, the hour stays at the PlantState default of 12.
    if (!options_.fixed) initial.hourOfDay = localHourOfDay();
    model_ = BatteryModel(initial);
    // The model's readings go in first with nothing pinned, and the --set words are then laid over
    // them. The opposite order would lose the --set words.
    model_.writeRegisters(input, holding, {}, {});
    for (const auto& set : options_.sets) (set.ref.access == Access::Input ? input : holding)[set.ref.address] = set.word;
    // The first read advances the model only by the time elapsed since listening began.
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
    // Only the first resolved address is used.
    listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return duz::Error{fmt::format("socket: {}", std::strerror(errno))};
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // bind or listen may fail, for example when the port is in use. The error then names the
    // address, the port and errno.
    if (::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listenFd_, 16) != 0)
        return duz::Error{fmt::format("cannot listen on {}:{}: {}", options_.listen, port, std::strerror(errno))};

    // The bound address is read back so the log shows the real port, which is needed when --port 0
    // lets the system pick one.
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
    // The stop flag is rechecked on every pass. Because the signals are unblocked only inside
    // pselect, a stop arriving before the check is delivered during the next wait and makes
    // pselect return EINTR.
    while (!stopRequested) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listenFd_, &readable);
        int maxFd = listenFd_;
        if (options_.exitOnEof) FD_SET(STDIN_FILENO, &readable);
        // A connection with an answer on its way is not read: its next
        // request waits in the socket until the answer is out.
        for (const auto& [fd, conn] : connections_) {
            if (!conn.outgoing.empty()) continue;
            FD_SET(fd, &readable);
            maxFd = std::max(maxFd, fd);
        }
        timespec limit{};
        const timespec* wait = nullptr;
        // The wait runs until the earliest queued piece is due. With nothing queued, wait stays
        // null and pselect sleeps until a descriptor is readable or a signal arrives.
        if (const auto due = nextDue()) {
            // Pieces that are already overdue give a zero timeout, so pselect returns at once.
            const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            limit.tv_sec = static_cast<time_t>(secs.count());
            limit.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
            wait = &limit;
        }
        const int ready = ::pselect(maxFd + 1, &readable, nullptr, nullptr, wait, &runMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            say("select failed: {}", std::strerror(errno));
            return;
        }
        // Only connections without pending answers were watched, so closing
        // some here cannot confuse the readable set below.
        sendDue();
        if (ready == 0) continue;
        if (options_.exitOnEof && FD_ISSET(STDIN_FILENO, &readable)) {
            char buf[256];
            // End of file or a read error on standard input ends the loop. Any data read is
            // discarded.
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
        // The readable connections are collected before accept and before serving. This matters
        // because a new descriptor may reuse the number of one closed by sendDue whose bit is
        // still set, and because serve can erase entries from connections_ while the list is in
        // use.
        std::vector<int> fds;
        for (const auto& [fd, conn] : connections_)
            if (conn.outgoing.empty() && FD_ISSET(fd, &readable)) fds.push_back(fd);
        if (FD_ISSET(listenFd_, &readable)) accept();
        for (int fd : fds) serve(fd);
    }
}

void SimServer::accept() {
    // The accepted socket is not non-blocking, so libmodbus's reads on it are bounded by the byte
    // timeout.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example a client that has already gone, is dropped without a log line.
    if (fd < 0) return;
    // select() and libmodbus cannot watch descriptors past FD_SETSIZE.
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        return;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Connection numbers only grow for the life of the server, even when descriptor numbers are
    // reused.
    connections_[fd] = Connection{++connectionCount_, 0, {}};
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
    // A zero length is answered with nothing, and the connection stays open.
    if (length == 0) return;
    const int function = query[headerLength];
    const bool addressed = function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                           function == MODBUS_FC_READ_INPUT_REGISTERS || function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    // The address and the quantity (or the written value) sit at PDU offsets 1-2 and 3-4. They are
    // read only for function codes 3, 4 and 6, whose layout this is.
    const std::uint16_t address = addressed ? word(query + headerLength + 1) : 0;
    const std::uint16_t argument = addressed ? word(query + headerLength + 3) : 0;
    const bool write = function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    const std::string line = write       ? fmt::format("fc=6 addr={} value={}", address, argument)
                             : addressed ? fmt::format("fc={} addr={} qty={}", function, address, argument)
                                         : fmt::format("fc={}", function);

    Connection& conn = connections_[fd];
    // With N = 2, requests 1 and 2 are answered. The third request raises the count to 3, so it is
    // logged as dropped and the connection closes without an answer.
    if (options_.dropAfter > 0 && ++conn.requests > options_.dropAfter) {
        say("{} dropped", line);
        closeConnection(fd);
        return;
    }
    std::string note;
    Bytes answer;
    int late = 0;
    if (!addressed) {
        note = " exception";
        answer = exceptionAnswer(query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    } else if (write) {
        answer = answerWrite(query, address, argument, note);
        // A write checks its once-delay even when it is answered with an exception, so an
        // exception answer can also be late.
        late = lateOnce(Access::Write, address, 1);
    } else {
        answer = answerRead(query, function, address, argument, note);
        late = lateOnce(function == MODBUS_FC_READ_HOLDING_REGISTERS ? Access::Holding : Access::Input, address,
                        argument);
    }
    say("{}{}{}", line, note, late > 0 ? " late" : "");
    // The fixed delay and the once-delay add up. An illegal-function answer gets only the fixed
    // delay.
    queueAnswer(fd, std::move(answer), options_.delayMs + late);
}

bool SimServer::touches(const std::set<RegisterRef>& refs, Access access, std::uint16_t address,
                        std::uint16_t quantity) const {
    // The defaulted operator<=> orders refs by access and then address. lower_bound therefore
    // finds the first ref of this access at or above address, and that ref touches the range if it
    // lies below address + quantity. For example, refs {input:26} and a read of input 24 for 3
    // registers give 26 < 27, which is true.
    auto it = refs.lower_bound(RegisterRef{access, address});
    return it != refs.end() && it->access == access && it->address < address + quantity;
}

// The first entry in range that lateDone_ has not seen is marked and returned. Other entries in
// the same range wait for later requests. For example, once-delays on input:5 and input:6 make two
// successive reads of 5..6 each late by their own delay.
int SimServer::lateOnce(Access access, std::uint16_t address, std::uint16_t quantity) {
    for (auto it = options_.delayOnce.lower_bound(RegisterRef{access, address});
         it != options_.delayOnce.end() && it->first.access == access && it->first.address < address + quantity; ++it)
        if (lateDone_.insert(it->first).second) return it->second;
    return 0;
}

SimServer::Bytes SimServer::answerRead(const std::uint8_t* query, int function, std::uint16_t address,
                                       std::uint16_t quantity, std::string& note) {
    const Access access = function == MODBUS_FC_READ_HOLDING_REGISTERS ? Access::Holding : Access::Input;
    // A range that is empty, too long or past register 287 gets exception 2. A configured fault
    // gets exception 4. Both checks come before moveValues, so a faulted read does not move the
    // model.
    const bool inTable = quantity >= 1 && quantity <= MODBUS_MAX_READ_REGISTERS && address + quantity <= tableSize;
    if (!inTable || touches(options_.exceptions, access, address, quantity)) {
        note = " exception";
        return exceptionAnswer(query, inTable ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE
                                              : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    // The model moves only when a read is served, never on writes or timers.
    if (!options_.fixed) moveValues();
    const std::uint16_t* table =
        access == Access::Holding ? mapping_->tab_registers : mapping_->tab_input_registers;
    int bytes = 2 * quantity;
    if (touches(options_.shorts, access, address, quantity)) {
        // Half the data bytes asked for, with a byte count that says so.
        note = " short";
        // The byte count equals the quantity, which is half the 2 * quantity asked for. For
        // example, 3 registers give 3 bytes: the high and low bytes of the first register and the
        // high byte of the second.
        bytes = std::max(1, static_cast<int>(quantity));
    }
    Bytes pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(bytes)};
    for (int i = 0; i < bytes; ++i) {
        // Byte i comes from register address + i / 2, with the high byte first when i is even.
        const std::uint16_t w = table[address + i / 2];
        pdu.push_back(i % 2 == 0 ? high(w) : low(w));
    }
    return frame(query, pdu);
}

SimServer::Bytes SimServer::answerWrite(const std::uint8_t* query, std::uint16_t address, std::uint16_t value,
                                        std::string& note) {
    // The checks run in this order: a configured exception, then a wrong echo (even for the unlock
    // or mode registers), then the password, then the two lockable registers, and anything else
    // gets exception 2.
    unsigned exception = 0;
    if (options_.exceptions.count(RegisterRef{Access::Write, address})) {
        exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    } else if (const auto wrong = options_.wrongEchoes.find(address); wrong != options_.wrongEchoes.end()) {
        // Acknowledged, not taken.
        note = " wrong echo";
        // For example, a write of 5 to 0x11C with value: set echoes the value 0xFF05. With
        // address: set, the echo names 0x11D, and 0xFFFF wraps to 0.
        const std::uint16_t echoAddress = wrong->second.address ? static_cast<std::uint16_t>(address + 1) : address;
        const std::uint16_t echoValue = wrong->second.value ? static_cast<std::uint16_t>(value ^ 0xFF00) : value;
        return frame(query, {MODBUS_FC_WRITE_SINGLE_REGISTER, high(echoAddress), low(echoAddress), high(echoValue),
                             low(echoValue)});
    } else if (address == reg::Unlock) {
        // A wrong password clears the unlocked state. That state is shared, so it locks writes for
        // every connection.
        unlocked_ = value == options_.password;
        if (!unlocked_) exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else if (address == reg::Mode || address == reg::RemoteControlMode) {
        if (!unlocked_) exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else {
        exception = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    if (exception) {
        note = " exception";
        return exceptionAnswer(query, exception);
    }
    // The password is taken, never stored: register 0 always reads 0.
    if (address != reg::Unlock) mapping_->tab_registers[address] = value;
    return frame(query, {MODBUS_FC_WRITE_SINGLE_REGISTER, high(address), low(address), high(value), low(value)});
}

void SimServer::queueAnswer(int fd, Bytes answer, int delayMs) {
    auto& outgoing = connections_[fd].outgoing;
    // Every piece counts its delay from the moment the answer is queued.
    auto due = Clock::now() + std::chrono::milliseconds(delayMs);
    if (options_.splitMs <= 0) {
        outgoing.push_back({due, std::move(answer)});
    } else {
        // The header, the function code with the byte after it, the rest.
        std::size_t from = 0;
        // For example, a 13-byte answer with --split-ms 50 goes out as bytes 0-7 now, 7-9 at +50
        // ms and 9-13 at +100 ms. A 9-byte exception answer has an empty third range, which the to
        // <= from test skips.
        for (std::size_t to : {std::size_t{headerLength}, std::size_t{headerLength} + 2, answer.size()}) {
            to = std::min(to, answer.size());
            if (to <= from) continue;
            outgoing.push_back({due, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(from),
                                           answer.begin() + static_cast<std::ptrdiff_t>(to))});
            due += std::chrono::milliseconds(options_.splitMs);
            from = to;
        }
    }
    // Sending at once lets answers that are already due go out without waiting for another pass of
    // the loop.
    sendDue();
}

void SimServer::sendDue() {
    const auto now = Clock::now();
    std::vector<int> broken;
    for (auto& [fd, conn] : connections_) {
        // A queue's pieces are sent strictly in order, and a piece that is not yet due holds back
        // the pieces behind it.
        while (!conn.outgoing.empty() && conn.outgoing.front().due <= now) {
            const Bytes& bytes = conn.outgoing.front().bytes;
            // A send that fails or does not take the whole piece marks the connection for closing.
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
                broken.push_back(fd);
                break;
            }
            conn.outgoing.pop_front();
        }
    }
    // Connections are closed after the loop, so connections_ is not changed while it is being
    // iterated.
    for (int fd : broken) closeConnection(fd);
}

std::optional<SimServer::Clock::time_point> SimServer::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [fd, conn] : connections_)
        if (!conn.outgoing.empty() && (!next || conn.outgoing.front().due < *next)) next = conn.outgoing.front().due;
    return next;
}

void SimServer::moveValues() {
    const double now = monotonicSeconds();
    std::span<std::uint16_t> holding(mapping_->tab_registers, tableSize);
    std::span<std::uint16_t> input(mapping_->tab_input_registers, tableSize);
    // The model advances by the monotonic seconds since the last move, ends at the local hour, and
    // follows the mode registers as last written. Pinned --set addresses are left untouched when
    // the readings are written back.
    model_.advance(now - lastMoveSeconds_, localHourOfDay(), holding[reg::Mode], holding[reg::RemoteControlMode]);
    lastMoveSeconds_ = now;
    model_.writeRegisters(input, holding, pinnedInput_, pinnedHolding_);
}

}  // namespace duz::sim
