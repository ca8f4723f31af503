// ModbusConnection against answers battery-sim cannot give: a small scripted
// server on loopback that spoils its first answer in one way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/modbus_connection.h"
#include "support/battery_sim.h"

namespace {

using duz::client::ModbusConnection;
using duz::client::ModbusTimeouts;
using Bytes = std::vector<std::uint8_t>;

// What the server does with the proper answer to the first request.
struct Reply {
    Bytes bytes;             // sent in one piece
    bool close = false;      // then the connection is closed
    bool bytewise = false;   // one byte at a time instead, with short gaps
};
using Fault = std::function<Reply(Bytes)>;

// Answers like a register server: register N holds the word N, writes are
// echoed. The first answer goes through the fault, every later one is proper.
// One connection at a time.
class ScriptedServer {
public:
    explicit ScriptedServer(Fault fault) : fault_(std::move(fault)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        port_ = std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) {
            ::close(stop_[1]);
            thread_.join();
            ::close(stop_[0]);
        }
        ::close(listen_);
    }

    const std::string& port() const { return port_; }
    int connections() const { return connections_; }
    std::vector<std::uint16_t> transactionIds() const {
        std::lock_guard lock(mu_);
        return ids_;
    }

private:
    // Waits for fd to be readable; false once the server is stopping.
    bool readable(int fd) const {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(pfds, 2, -1) > 0 && pfds[1].revents == 0;
    }

    void run() {
        while (readable(listen_)) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ++connections_;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        for (;;) {
            std::uint8_t request[12];
            for (std::size_t have = 0; have < sizeof request;) {
                if (!readable(fd)) return;
                const ssize_t n = ::recv(fd, request + have, sizeof request - have, 0);
                if (n <= 0) return;
                have += static_cast<std::size_t>(n);
            }
            {
                std::lock_guard lock(mu_);
                ids_.push_back(static_cast<std::uint16_t>(request[0] << 8 | request[1]));
            }
            Reply reply{answer(request)};
            if (!faulted_) {
                faulted_ = true;
                reply = fault_(std::move(reply.bytes));
            }
            if (reply.bytewise) {
                for (std::uint8_t b : reply.bytes) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    (void)::send(fd, &b, 1, MSG_NOSIGNAL);
                }
            } else if (!reply.bytes.empty()) {
                (void)::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            }
            if (reply.close) return;
        }
    }

    static Bytes answer(const std::uint8_t* request) {
        const int function = request[7];
        if (function == 6) return Bytes(request, request + 12);
        const int address = request[8] << 8 | request[9];
        const int count = request[10] << 8 | request[11];
        Bytes out(request, request + 8);
        out[4] = static_cast<std::uint8_t>((3 + 2 * count) >> 8);
        out[5] = static_cast<std::uint8_t>(3 + 2 * count);
        out.push_back(static_cast<std::uint8_t>(2 * count));
        for (int r = address; r < address + count; ++r) {
            out.push_back(static_cast<std::uint8_t>(r >> 8));
            out.push_back(static_cast<std::uint8_t>(r));
        }
        return out;
    }

    Fault fault_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::string port_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    bool faulted_ = false;  // server thread only
    mutable std::mutex mu_;
    std::vector<std::uint16_t> ids_;
};

// Faults on the proper answer.
Fault set(std::size_t at, std::uint8_t value) {
    return [=](Bytes b) {
        b.at(at) = value;
        return Reply{b};
    };
}
Fault replace(Bytes pdu) {
    return [=](Bytes b) {
        b.resize(7);
        b[5] = static_cast<std::uint8_t>(pdu.size() + 1);
        b.insert(b.end(), pdu.begin(), pdu.end());
        return Reply{b};
    };
}
Fault append(Bytes extra) {
    return [=](Bytes b) {
        b.insert(b.end(), extra.begin(), extra.end());
        return Reply{b};
    };
}
Fault then(Fault first, Fault second) {
    return [=](Bytes b) { return second(first(std::move(b)).bytes); };
}

struct FramingCase {
    std::string name;
    bool write;   // Write Single Register 7 = 0x1234, else Read Holding Registers 7, 2 registers
    Fault fault;
    std::string error;  // empty: the request succeeds
    bool keepsConnection;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Does each spoiled answer give its error (or the answer), close the connection unless the stream is still in
// step, and leave the next request its own proper answer?
TEST_P(FramingTest, AnswerThenNextRequest) {
    const auto& c = GetParam();
    ScriptedServer server(c.fault);
    ASSERT_FALSE(server.port().empty());
    ModbusConnection conn("127.0.0.1", server.port(), ModbusTimeouts{std::chrono::seconds(5), std::chrono::seconds(60)});

    std::string error;
    if (c.write) {
        auto err = conn.writeRegister(7, 0x1234);
        error = err ? err->text : "";
    } else {
        auto read = conn.readHoldingRegisters(7, 2);
        error = read.error ? read.error->text : "";
        if (read.ok()) {
            EXPECT_EQ(read.value, (Bytes{0, 7, 0, 8}));
        }
    }
    EXPECT_EQ(error, c.error);
    // Closed at once, not left to the check before the next request: a recv
    // may have taken the bytes that check would look for.
    EXPECT_EQ(conn.idleDeadline().has_value(), c.keepsConnection);

    auto next = conn.readInputRegisters(0x0102, 1);
    ASSERT_TRUE(next.ok()) << next.error->text;
    EXPECT_EQ(next.value, (Bytes{1, 2}));
    EXPECT_EQ(server.connections(), c.keepsConnection ? 1 : 2);
    // Each request carries a transaction id of its own, also on a new connection.
    const auto ids = server.transactionIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], static_cast<std::uint16_t>(ids[0] + 1));
}

const std::string invalidData = "Invalid data";

INSTANTIATE_TEST_SUITE_P(
    Answers, FramingTest,
    ::testing::Values(
        FramingCase{"Proper", false, [](Bytes b) { return Reply{b}; }, "", true},
        FramingCase{"ByteByByte", false, [](Bytes b) { return Reply{b, false, true}; }, "", true},
        FramingCase{"WriteByteByByte", true, [](Bytes b) { return Reply{b, false, true}; }, "", true},
        FramingCase{"WrongTransactionId", false, set(1, 0x77), invalidData, false},
        FramingCase{"WriteWrongTransactionId", true, set(0, 0x77), invalidData, false},
        // libmodbus let a protocol id with one byte 0 pass.
        FramingCase{"WrongProtocolId", false, set(3, 1), invalidData, false},
        FramingCase{"WrongUnitId", false, set(6, 1), invalidData, false},
        FramingCase{"LengthFieldTooLong", false, set(5, 8), invalidData, false},
        FramingCase{"LengthFieldTooShort", true, set(5, 5), invalidData, false},
        FramingCase{"LengthFieldHighByte", false, set(4, 1), invalidData, false},
        FramingCase{"WrongFunction", false, replace({4, 4, 0, 7, 0, 8}), invalidData, false},
        FramingCase{"WriteAnsweredAsRead", true, replace({3, 2, 0, 7}), invalidData, false},
        FramingCase{"ByteCountForOneRegister", false, replace({3, 2, 0, 7}), invalidData, false},
        FramingCase{"Exception", false, replace({0x83, 2}), "Illegal data address", true},
        FramingCase{"WriteException", true, replace({0x86, 4}), "Slave device or server failure", true},
        FramingCase{"ExceptionCodeUnknown", false, replace({0x83, 0x0C}), "Invalid exception code", false},
        FramingCase{"ExceptionOfAnotherFunction", false, replace({0x84, 2}), "Invalid exception code", false},
        FramingCase{"ExceptionWithWrongLengthField", false, then(replace({0x83, 2}), set(5, 4)), invalidData,
                    false},
        // The frame is the answer; the bytes after it put the stream out of step.
        FramingCase{"BytesAfterRead", false, append({0, 0}), "", false},
        FramingCase{"BytesAfterWrite", true, append({0}), "", false},
        FramingCase{"BytesAfterException", false, then(replace({0x83, 2}), append({0, 9, 0})),
                    "Illegal data address", false},
        FramingCase{"BytesAfterWrongEcho", true, then(set(11, 0x35), append({0})),
                    "write of 4660 to register 7 not confirmed: the answer echoes 4661 to register 7", false},
        // libmodbus 3.1.6 reports a connection closed under a request as reset.
        FramingCase{"ClosedUnanswered", false, [](Bytes) { return Reply{{}, true}; }, "Connection reset by peer",
                    false},
        FramingCase{"ClosedMidAnswer", true,
                    [](Bytes b) {
                        b.resize(9);
                        return Reply{b, true};
                    },
                    "Connection reset by peer", false}),
    [](const auto& info) { return info.param.name; });

// Is a read of more registers than a frame holds refused without connecting, and the largest read taken?
TEST(ModbusConnection, TooManyRegistersWithoutTraffic) {
    ScriptedServer server([](Bytes b) { return Reply{b}; });
    ModbusConnection conn("127.0.0.1", server.port());
    auto read = conn.readInputRegisters(0, 126);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->text, "Too many data");
    EXPECT_FALSE(conn.idleDeadline()) << "connected";
    EXPECT_TRUE(conn.readInputRegisters(0, 125).ok());
    EXPECT_EQ(server.transactionIds().size(), 1u);
}

// Does shutDown() from another thread end an exchange that waits for its answer at once (not at its time-out),
// and refuse every later request without traffic?
TEST(ModbusConnection, ShutDownEndsAWaitingExchange) {
    duz::testing::BatterySim sim({"--fixed", "--delay-ms", "60000"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    ModbusConnection conn(sim.host(), sim.portText(), ModbusTimeouts{std::chrono::seconds(120), std::chrono::seconds(600)});
    std::thread stopper([&] {
        if (sim.waitForRequests(1, std::chrono::seconds(30))) conn.shutDown();
    });
    auto read = conn.readHoldingRegisters(185, 1);
    stopper.join();
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->text, "Connection reset by peer");
    auto write = conn.writeRegister(0, 1234);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->text, "connection to the battery system shut down");
    EXPECT_FALSE(conn.idleDeadline()) << "still connected";
}

}  // namespace
