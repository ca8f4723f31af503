#pragma once
// The simulator's Modbus TCP server: one libmodbus context framing the
// requests of every client socket in turn from one select() loop. Answers are
// built here and sent from the loop when due, so a late or split answer holds
// up only its own connection.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/battery_model.h"
#include "sim/sim_options.h"
#include "base/error.h"

struct _modbus;
struct _modbus_mapping_t;

namespace duz::sim {

class SimServer {
public:
    explicit SimServer(SimOptions options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and listens, then prints "battery-sim listening on ADDR:PORT".
    MaybeError listen();

    // Serves until `stopRequested` is set. Signals in `runMask`'s complement
    // are blocked by the caller and let through only while waiting, so a stop
    // request never slips in between the check and the wait.
    void run(const volatile std::sig_atomic_t& stopRequested, const sigset_t& runMask);

private:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    // A piece of an answer and when it goes out.
    struct Piece {
        Clock::time_point due;
        Bytes bytes;
    };
    struct Connection {
        int number = 0;
        int requests = 0;
        // The answer still on its way; the connection's next request is read
        // only after it, so answers keep the order of their requests.
        std::deque<Piece> outgoing;
    };

    void accept();
    void serve(int fd);
    void closeConnection(int fd);
    // The answers; `note` gets the fault that applied, if any (" exception", ...).
    Bytes answerRead(const std::uint8_t* query, int function, std::uint16_t address, std::uint16_t quantity,
                     std::string& note);
    Bytes answerWrite(const std::uint8_t* query, std::uint16_t address, std::uint16_t value, std::string& note);
    // The delay of a late answer for the first request touching a --delay-once register, else 0.
    int lateOnce(Access access, std::uint16_t address, std::uint16_t quantity);
    void queueAnswer(int fd, Bytes answer, int delayMs);
    void sendDue();
    std::optional<Clock::time_point> nextDue() const;
    bool touches(const std::set<RegisterRef>& refs, Access access, std::uint16_t address,
                 std::uint16_t quantity) const;
    void moveValues();

    SimOptions options_;
    BatteryModel model_;
    std::set<std::uint16_t> pinnedInput_, pinnedHolding_;
    _modbus* ctx_ = nullptr;
    _modbus_mapping_t* mapping_ = nullptr;
    int listenFd_ = -1;
    std::map<int, Connection> connections_;
    int connectionCount_ = 0;
    std::set<RegisterRef> lateDone_;  // --delay-once registers already answered late
    bool unlocked_ = false;
    double lastMoveSeconds_ = 0;
};

}  // namespace duz::sim
