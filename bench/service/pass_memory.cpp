#include "pass_memory.h"

#include <malloc.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "latency.h"
#include "buslib/discovery/resource.h"
#include "buslib/discovery/responder.h"
#include "buslib/mqtt_transport.h"
#include "client/client.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "proc_status.h"
#include "router/from_vozu.h"
#include "service/polling.h"
#include "service_work_dir.h"
#include "support/battery_sim.h"
#include "support/mosquitto.h"
#include "base/log.h"
#include "utils/setup.h"

namespace duz::bench {
namespace {

constexpr std::size_t kReportsPerPass = 11;
constexpr std::size_t kReadsPerPass = 33;

int failWith(const std::string& why) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", why);
    return 1;
}

void printReading(const std::string& when) {
    const auto m = readProcMemory();
    const struct mallinfo2 heap = mallinfo2();
    const double heapKb = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
    if (!m) return (void)fmt::print("  {:<16} /proc/self/status unreadable\n", when);
    fmt::print("  {:<16} {:>9} {:>9} {:>12.1f} {:>9} {:>8}\n", when, m->vmRssKb, m->vmHwmKb, heapKb, m->vmSizeKb,
               m->threads);
}

// Passes after which memory is read: 1, 10, 100, 1000, then every 1000.
bool isCheckpoint(int pass) {
    return pass == 1 || pass == 10 || pass == 100 || (pass % 1000 == 0);
}

}  // namespace

int runPassMemory(const PassMemoryOptions& options) {
    testing::Mosquitto broker;
    testing::BatterySim battery({"--fixed", "--password", kBatteryPassword});
    if (!broker.running()) return failWith("mosquitto did not start");
    if (!battery.start()) return failWith(battery.lastError());

    testing::TempDir work;
    ServiceSettings settings = localPeers(broker.uri(), battery);
    settings.logLevel = options.logLevel;
    writeServiceWorkDir(work, settings);

    // Counts the device reports arriving at the broker's far side, so that
    // each pass is delivered before the next starts, as at a real poll period.
    std::atomic<std::size_t> reports{0};
    testing::TestClient observer(broker.uri(), "bench-observer");
    observer.onMessage([&](const std::string&, const std::string&) { ++reports; });
    if (!observer.connect() || !observer.subscribe("pt:j1/mt:evt/rt:dev/rn:duzezoridu/#"))
        return failWith("observer cannot connect");

    // The objects as the service wires them (the handling and configuration
    // tasks are left out: nothing is handed to them here).
    auto lifecycle = NewAppLifecycle();
    auto configs = NewConfigs(work.path());
    if (!configs.ok()) return failWith(configs.error->text);
    if (auto err = configs.value->LoadFromFile()) return failWith(err->text);
    SetupLog(configs.value->LogFile, configs.value->LogLevel, configs.value->LogFormat);
    lifecycle->PublishEvent("CONFIGURING");
    auto transport = NewMqttTransport(configs.value->MqttServerURI, configs.value->MqttClientIdPrefix,
                                      configs.value->MqttUsername, configs.value->MqttPassword, true, 1, 1);
    if (auto err = transport->Start()) return failWith("transport: " + err->text);
    auto responder = NewServiceDiscoveryResponder(transport);
    responder->RegisterResource(GetDiscoveryResource());
    responder->Start();
    auto client = client::DuzezOridu::Connect(configs.value->IP, configs.value->Port, configs.value->Password);
    auto router = NewFromVozuRouter(transport, lifecycle, configs.value);
    router->Start(client->VozuHandlingChannel, client->ConfigurationChannel);
    lifecycle->SetAppState("RUNNING");

    std::FILE* ticks = std::fopen("/dev/null", "w");
    if (!ticks) return failWith("cannot open /dev/null");
    Poller poller(lifecycle, client, transport, ticks);

    // Reserved before the first reading, so that the benchmark's own
    // bookkeeping does not show as growth.
    std::vector<std::chrono::nanoseconds> passTimes, deliveryTimes;
    passTimes.reserve(static_cast<std::size_t>(options.passes));
    deliveryTimes.reserve(static_cast<std::size_t>(options.passes));

    fmt::print("Memory of the service's objects in-process over {} polling passes (log level {})\n", options.passes,
               options.logLevel);
    fmt::print("  {:<16} {:>9} {:>9} {:>12} {:>9} {:>8}\n", "after", "VmRSS kB", "VmHWM kB", "heap use kB",
               "VmSize kB", "threads");
    printReading("0 passes");
    int shortPasses = 0;
    for (int pass = 1; pass <= options.passes; ++pass) {
        const auto begin = std::chrono::steady_clock::now();
        poller.pass();
        const auto passed = std::chrono::steady_clock::now();
        const std::size_t expected = kReportsPerPass * static_cast<std::size_t>(pass);
        if (!testing::waitUntil([&] { return reports.load() >= expected; }))
            return failWith(fmt::format("pass {}: {} of {} reports arrived", pass, reports.load(), expected));
        passTimes.push_back(passed - begin);
        deliveryTimes.push_back(std::chrono::steady_clock::now() - passed);
        // The simulator reports its requests on a pipe, a little later.
        if (pass > 1) {
            battery.waitForRequests(kReadsPerPass, std::chrono::seconds(2));
            if (const auto lines = battery.lines(); battery.requests().size() != kReadsPerPass) {
                ++shortPasses;
                std::string seen;
                for (const auto& l : lines) seen += "\n    " + l;
                fmt::print(stderr, "pass {}: {} requests instead of {}:{}\n", pass, battery.requests().size(),
                           kReadsPerPass, seen);
            }
        }
        // Its request log lives in this process: drop it every pass.
        battery.clearRequests();
        if (isCheckpoint(pass)) printReading(fmt::format("{} passes", pass));
    }
    std::fclose(ticks);
    fmt::print("  reports received {}, passes without {} register reads {}, configuration state {}\n",
               reports.load(), kReadsPerPass, shortPasses, lifecycle->ConfigState());
    const LatencySummary p = summarize(passTimes), d = summarize(deliveryTimes);
    fmt::print("  Poller::pass() us: median {:.0f}, p99 {:.0f}, max {:.0f}; then until its last report "
               "arrived us: median {:.0f}, p99 {:.0f}\n",
               p.medianUs, p.p99Us, p.maxUs, d.medianUs, d.p99Us);
    // The broker goes first: with the router's task ended, a report still
    // coming back through its subscription would hold the transport's
    // delivery for its full queue time-out.
    // Its connection-lost line is no news here.
    log::setLevel(log::Level::Fatal);
    broker.stop();
    return shortPasses == 0 ? 0 : 1;
}

}  // namespace duz::bench
