#pragma once
// The simulator's Modbus TCP server: one libmodbus context serving every
// client socket in turn from one select() loop.
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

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
    struct Connection {
        int number = 0;
        int requests = 0;
    };

    void accept();
    void serve(int fd);
    void closeConnection(int fd);
    void answerRead(int fd, const std::uint8_t* query, int length, int function, std::uint16_t address,
                    std::uint16_t quantity);
    void answerWrite(const std::uint8_t* query, int length, std::uint16_t address, std::uint16_t value);
    void sendShortAnswer(int fd, const std::uint8_t* query, int function, std::uint16_t address,
                         std::uint16_t quantity);
    bool touches(const std::set<RegisterRef>& refs, Access access, std::uint16_t address,
                 std::uint16_t quantity) const;
    void moveValues();
    void delay() const;

    SimOptions options_;
    BatteryModel model_;
    std::set<std::uint16_t> pinnedInput_, pinnedHolding_;
    _modbus* ctx_ = nullptr;
    _modbus_mapping_t* mapping_ = nullptr;
    int listenFd_ = -1;
    std::map<int, Connection> connections_;
    int connectionCount_ = 0;
    bool unlocked_ = false;
    double lastMoveSeconds_ = 0;
};

}  // namespace duz::sim
