// duzezoridu: bridges the battery system to the hub's message bus.
#include <cstdio>
#include <string>
#include <vector>

#include "service/entry.h"
#include "service/stop_signals.h"

int main(int argc, char** argv) {
    // SIGTERM and SIGINT wait from the first instruction on, so that a stop
    // during start-up is taken as soon as start-up can act on it.
    const duz::StopSignals stopSignals;
    std::vector<std::string> args(argv + 1, argv + argc);
    return duz::runService(args);
}
