// battery-sim: a Modbus TCP stand-in for the battery system. See --help.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "sim/sim_options.h"
#include "sim/sim_server.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = duz::sim::parseSimOptions(args);
    if (!options.ok()) {
        fmt::print(stderr, "battery-sim: {}\nTry battery-sim --help.\n", options.error->text);
        return 2;
    }
    if (options.value.help) {
        fmt::print("{}", duz::sim::helpText());
        return 0;
    }

    // The handlers only set a flag; the signals stay blocked except while the
    // server waits in pselect, so none is lost between check and wait.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, runMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &runMask);
    sigdelset(&runMask, SIGINT);
    sigdelset(&runMask, SIGTERM);

    duz::sim::SimServer server(options.value);
    if (auto err = server.listen()) {
        fmt::print(stderr, "battery-sim: {}\n", err->text);
        return 1;
    }
    server.run(stopRequested, runMask);
    fmt::print("battery-sim stopped\n");
    std::fflush(stdout);
    return 0;
}
