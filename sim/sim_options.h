#pragma once
// Command-line options of battery-sim.
#include <compare>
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

struct SimOptions {
    std::string listen = "127.0.0.1";
    int port = 5020;                  // 0 picks a free port
    std::uint16_t password = 1234;    // the word that unlocks writes
    bool fixed = false;               // values never move
    std::vector<RegisterWord> sets;   // words served (and never moved by the model)
    std::set<RegisterRef> exceptions; // answered with a Modbus exception
    int delayMs = 0;                  // delay before every answer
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
