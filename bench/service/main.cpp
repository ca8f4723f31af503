// bench_service: the service as a whole, against its real peers (mosquitto
// and battery-sim, started here on free loopback ports).
//
//   bench_service [all|rtt|memory|rss|link] [--requests N] [--warmup N]
//                 [--poll SECONDS] [--broker nodelay|default] [--qos 0|1]
//                 [--passes N] [--seconds N] [--log-level L]
//
// rtt     round trip of "cmd.app.get_state" against the executable and a bare
//         libmosquitto echo client (--requests, --warmup, --poll: the service's
//         "poll_frequency" during the run, default 30; --broker nodelay|default:
//         mosquitto with Nagle's algorithm off, the default here, or on;
//         --qos: the requester's QoS, default 0)
// memory  VmRSS/VmHWM of the service's objects in-process over --passes
//         polling passes (default 1000; --log-level, default info)
// rss     ps rss of the executable polling every second for --seconds (default 60)
// link    spread of a pass's reports at a subscriber, CPU per pass of the
//         service and the broker, threads, idle wake-ups (--seconds, default 30)
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "link.h"
#include "pass_memory.h"
#include "process_rss.h"
#include "round_trip.h"

namespace {

struct Options {
    std::string what = "all";
    duz::bench::RoundTripOptions rtt;
    duz::bench::PassMemoryOptions memory;
    duz::bench::ProcessRssOptions rss;
    duz::bench::LinkOptions link;
};

std::optional<int> positive(const std::string& text) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size() && v > 0) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A problem text, or nothing when the arguments are good.
std::optional<std::string> parse(const std::vector<std::string>& args, Options& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "all" || a == "rtt" || a == "memory" || a == "rss" || a == "link") {
            o.what = a;
            continue;
        }
        if (i + 1 >= args.size()) return "missing value or unknown argument: " + a;
        const std::string& value = args[++i];
        if (a == "--log-level") {
            o.memory.logLevel = value;
            continue;
        }
        if (a == "--broker") {
            if (value != "nodelay" && value != "default") return "--broker takes nodelay or default, not " + value;
            o.rtt.brokerNoDelay = value == "nodelay";
            continue;
        }
        if (a == "--qos") {
            if (value != "0" && value != "1") return "--qos takes 0 or 1, not " + value;
            o.rtt.requestQos = value == "1";
            continue;
        }
        const auto n = positive(value);
        if (!n) return a + " needs a positive whole number, not " + value;
        if (a == "--requests") o.rtt.requests = *n;
        else if (a == "--warmup") o.rtt.warmup = *n;
        else if (a == "--poll") o.rtt.pollFrequency = *n;
        else if (a == "--passes") o.memory.passes = *n;
        else if (a == "--seconds") o.rss.seconds = o.link.seconds = *n;
        else return "unknown option " + a;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("DUZ_BIN_DIR", DUZ_BUILD_DIR, 0);
    Options options;
    if (auto problem = parse({argv + 1, argv + argc}, options)) {
        fmt::print(stderr, "{}\nusage: bench_service [all|rtt|memory|rss] [--requests N] [--warmup N] [--poll S] "
                           "[--broker nodelay|default] [--qos 0|1] [--passes N] [--seconds N] [--log-level L]\n",
                   *problem);
        return 2;
    }
    int status = 0;
    const bool all = options.what == "all";
    if (all || options.what == "rtt") status |= duz::bench::runRoundTrips(options.rtt);
    if (all || options.what == "memory") status |= duz::bench::runPassMemory(options.memory);
    if (all || options.what == "rss") status |= duz::bench::runProcessRss(options.rss);
    if (all || options.what == "link") status |= duz::bench::runLink(options.link);
    return status;
}
