/*
 * Measures the resident memory of the running service executable. It starts mosquitto and
 * battery-sim and writes a work directory with the chosen poll period. It then launches the
 * service with an observer that counts its device reports, and samples only after the first pass's
 * 11 reports. From then on it samples every sampleEvery seconds, printing ps rss beside VmRSS,
 * VmHWM and the thread count from /proc status. A dead service or an unreadable status ends the
 * run with status 1.
 */
#include "process_rss.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "proc_status.h"
#include "support/service_process.h"
#include "service_work_dir.h"
#include "support/battery_sim.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace duz::bench {
namespace {

using Clock = std::chrono::steady_clock;

int failWith(const std::string& why) {
    // Flushing first keeps the table rows already printed ahead of the message.
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", why);
    return 1;
}

// The resident size in kB as ps reports it, or -1.
long psRssKb(pid_t pid) {
    // With "rss=" ps prints no header, only the number; a nonzero exit or output that stol cannot
    // parse gives -1.
    const auto r = testing::runProcess({"/usr/bin/ps", "-o", "rss=", "-p", std::to_string(pid)});
    try {
        return r.status == 0 ? std::stol(r.out) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

int runProcessRss(const ProcessRssOptions& options) {
    testing::Mosquitto broker;
    testing::BatterySim battery({"--fixed", "--password", kBatteryPassword});
    if (!broker.running()) return failWith("mosquitto did not start");
    if (!battery.start()) return failWith(battery.lastError());

    testing::TempDir work;
    ServiceSettings settings = localPeers(broker.uri(), battery);
    settings.pollFrequency = options.pollFrequency;
    writeServiceWorkDir(work, settings);

    std::atomic<std::size_t> reports{0};
    testing::TestClient observer(broker.uri(), "bench-observer");
    // The counter is atomic because the callback runs on the client's thread.
    observer.onMessage([&](const std::string&, const std::string&) { ++reports; });
    if (!observer.connect() || !observer.subscribe("pt:j1/mt:evt/rt:dev/rn:duzezoridu/#"))
        return failWith("observer cannot connect");

    testing::ServiceProcess service(work);
    if (!service.start()) return failWith("cannot start " + testing::builtProgram("duzezoridu"));
    // Measured from the end of the first pass on (its 11 reports arrived).
    if (!testing::waitUntil([&] { return reports.load() >= 11; }, std::chrono::seconds(30)))
        return failWith("no reports from the service; its log:\n" + service.log());
    const auto begin = Clock::now();

    fmt::print("Resident memory of the duzezoridu executable at poll_frequency {} s (pid {})\n",
               options.pollFrequency, service.pid());
    fmt::print("  {:>6} {:>7} {:>8} {:>10} {:>9} {:>9} {:>8}\n", "t s", "passes", "reports", "ps rss kB",
               "VmRSS kB", "VmHWM kB", "threads");
    for (int t = 0;; t += options.sampleEvery) {
        // Sleeping until a fixed offset from begin keeps sample times from drifting with the time
        // spent sampling.
        std::this_thread::sleep_until(begin + std::chrono::seconds(t));
        if (!service.alive()) return failWith("the service ended; its log:\n" + service.log());
        const long rss = psRssKb(service.pid());
        const auto m = readProcMemory(std::to_string(service.pid()));
        if (!m) return failWith("cannot read the service's /proc status");
        fmt::print("  {:>6} {:>7} {:>8} {:>10} {:>9} {:>9} {:>8}\n", t, service.passes(), reports.load(), rss,
                   m->vmRssKb, m->vmHwmKb, m->threads);
        std::fflush(stdout);
        // Breaks after printing, so with seconds 25 and sampleEvery 10 the rows are at 0, 10, 20
        // and 30.
        if (t >= options.seconds) break;
    }
    return 0;
}

}  // namespace duz::bench
