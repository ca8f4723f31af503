#pragma once
// Command-line options of battery-sim.
#include <compare>
#include <map>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace duz::sim {

// Where a register option applies: reads of the holding or input table, or
// Write Single Register requests.
enum class Access { Holding, Input, Write };

struct RegisterRef {
    Access access = Access::Holding;
    std::uint16_t address = 0;
    auto operator<=>(const RegisterRef&) const = default;
};

struct RegisterWord {
    RegisterRef ref;
    std::uint16_t word = 0;
};

// How the answer to a Write Single Register misstates the request. The write
// itself is not taken.
struct WrongEcho {
    bool value = false;    // the value's high byte flipped
    bool address = false;  // the next register's address
};

struct SimOptions {
    std::string listen = "127.0.0.1";
    int port = 5020;                  // 0 picks a free port
    std::uint16_t password = 1234;    // the word that unlocks writes
    bool fixed = false;               // values never move
    std::vector<RegisterWord> sets;   // words served (and never moved by the model)
    std::set<RegisterRef> exceptions; // answered with a Modbus exception
    int delayMs = 0;                  // delay before every answer
    std::map<RegisterRef, int> delayOnce;  // the first request touching it is answered this many ms late
    int splitMs = 0;                  // answers go out in three pieces this many ms apart
    std::map<std::uint16_t, WrongEcho> wrongEchoes;  // by written address
    int dropAfter = 0;                // 0: never drop
    std::set<RegisterRef> shorts;     // reads answered with too few bytes
    bool exitOnEof = false;           // stop when standard input closes
    bool help = false;
};

// Both register tables hold this many registers, from address 0.
inline constexpr int tableSize = 0x120;

// Parses the arguments after the program name. The error text names the
// offending option.
Result<SimOptions> parseSimOptions(const std::vector<std::string>& args);

std::string helpText();

}  // namespace duz::sim
