/*
 * Compares how fast the service answers a get_state command with a bare echo client on the same
 * broker. A Requester publishes one request at a time and waits on a condition variable until a
 * message carrying the expected id fragment arrives on its reply topic or the adapter's event
 * topic. A readiness loop first asks the service with short time-outs until it answers. Then, for
 * each mode (with and without resp_to), requests alternate between service and echo, warm-up
 * rounds are discarded, and summary rows and service/echo ratios are printed. Exit status is 1
 * when any measured request failed or the service ended.
 */
#include "round_trip.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_broker.h"
#include "latency.h"
#include "support/service_process.h"
#include "service_work_dir.h"
#include "support/battery_sim.h"
#include "support/mosquitto.h"

namespace duz::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1";
constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1";
// The echo client's request topic, of the same shape and length class as the adapter's.
constexpr const char* kEchoCmd = "pt:j1/mt:cmd/rt:ad/rn:benchecho/ad:1";
// The requester's own reply topic ("resp_to"); the echo always answers here.
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:bench/ad:1";

// The uid is spliced in unescaped, so ids must hold no quotes; the ones built here look like
// "ready-N" and "bench-N". With withRespTo, a resp_to field naming kReplyTopic is appended before
// the closing brace.
std::string request(const std::string& uid, bool withRespTo) {
    std::string m = R"({"type":"cmd.app.get_state","serv":"duzezoridu","val_t":"null","val":null,)"
                    R"("props":null,"tags":null,"uid":")" + uid + R"(","ctime":"2026-12-16T00:00:00Z")";
    if (withRespTo) m += std::string(R"(,"resp_to":")") + kReplyTopic + "\"";
    return m + "}";
}

// Publishes one request at a time and times it until the answer carrying a
// given fragment arrives; the arrival time is taken on the client library's network thread.
class Requester {
public:
    // qos_ serves for both the subscriptions and the publishes.
    Requester(const std::string& uri, int qos) : peer_(uri, "bench-requester"), qos_(qos) {
        peer_.onMessage([this](const std::string&, const std::string& payload) { arrived(payload); });
    }

    bool connect() {
        // Both topics are subscribed, so an answer is caught on either.
        return peer_.connect() && peer_.subscribe(kReplyTopic, qos_) && peer_.subscribe(kAdapterEvt, qos_);
    }

    std::optional<std::chrono::nanoseconds> roundTrip(const std::string& topic, const std::string& payload,
                                                      const std::string& expected,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // expected_ is set and arrival_ cleared before publishing, so an answer that comes back
        // quickly after post is still matched.
        std::unique_lock lock(mu_);
        expected_ = expected;
        arrival_.reset();
        lock.unlock();
        const auto sent = Clock::now();
        if (!peer_.post(topic, payload, qos_)) return std::nullopt;
        lock.lock();
        // The predicate guards against spurious wake-ups and against a notify that came before the
        // wait began.
        const bool got = cv_.wait_for(lock, timeout, [&] { return arrival_.has_value(); });
        // With expected_ empty, arrived ignores every message until the next request, including
        // late answers after a time-out.
        expected_.clear();
        if (!got) return std::nullopt;
        // Spans from just before the publish to the time taken on the network thread.
        return *arrival_ - sent;
    }

private:
    void arrived(const std::string& payload) {
        const auto at = Clock::now();
        std::lock_guard lock(mu_);
        // Only the first match counts. The closing quote in the fragment keeps
        // "\"uid\":\"bench-1\"" from matching bench-10.
        if (expected_.empty() || arrival_ || payload.find(expected_) == std::string::npos) return;
        arrival_ = at;
        cv_.notify_all();
    }

    testing::TestClient peer_;
    const int qos_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string expected_;
    std::optional<Clock::time_point> arrival_;
};

// samples holds only post-warm-up times; failed counts post-warm-up time-outs and failed
// publishes.
struct Target {
    const char* name;
    const char* topic;
    const char* matchKey;  // the service answers with the request's uid as "corid"; the echo returns "uid"
    std::vector<std::chrono::nanoseconds> samples;
    int failed = 0;
};

void printRow(const std::string& mode, const Target& t) {
    const LatencySummary s = summarize(t.samples);
    fmt::print("  {:<11} {:<12} {:>6} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>6}\n", mode, t.name, s.count,
               s.medianUs, s.p90Us, s.p99Us, s.maxUs, s.meanUs, t.failed);
}

void printRatio(const Target& service, const Target& echo) {
    const LatencySummary s = summarize(service.samples), e = summarize(echo.samples);
    // Gives 0 when the echo figure is 0, as with no samples.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    fmt::print("  {:<11} {:<12} {:>6} {:>8.2f}x {:>8.2f}x {:>8.2f}x {:>8.2f}x {:>8.2f}x\n", "", "ratio", "",
               ratio(s.medianUs, e.medianUs), ratio(s.p90Us, e.p90Us), ratio(s.p99Us, e.p99Us),
               ratio(s.maxUs, e.maxUs), ratio(s.meanUs, e.meanUs));
}

int failWith(const std::string& why) {
    fmt::print(stderr, "{}\n", why);
    return 1;
}

}  // namespace

int runRoundTrips(const RoundTripOptions& options) {
    BenchBroker broker(options.brokerNoDelay);
    testing::BatterySim battery({"--fixed", "--password", kBatteryPassword});
    if (!broker.running()) return failWith("mosquitto did not start");
    if (!battery.start()) return failWith(battery.lastError());

    testing::TempDir work;
    ServiceSettings settings = localPeers(broker.uri(), battery);
    settings.pollFrequency = options.pollFrequency;
    writeServiceWorkDir(work, settings);
    testing::ServiceProcess service(work);
    if (!service.start()) return failWith("cannot start " + testing::builtProgram("duzezoridu"));

    // The echo: every request straight back to the requester's reply topic.
    testing::TestClient echo(broker.uri(), "bench-echo");
    // Answers on kReplyTopic whatever the request says, so the echo behaves the same in both
    // modes.
    echo.onMessage([&echo](const std::string&, const std::string& payload) { echo.post(kReplyTopic, payload); });
    if (!echo.connect() || !echo.subscribe(kEchoCmd)) return failWith("echo client cannot connect");

    Requester requester(broker.uri(), options.requestQos);
    if (!requester.connect()) return failWith("requester cannot connect");

    // The service answers once its router has subscribed: ask until it does.
    int uid = 0;
    bool ready = false;
    // Each attempt waits 500 ms, for up to 30 s in all.
    for (auto deadline = Clock::now() + std::chrono::seconds(30); !ready && Clock::now() < deadline;) {
        const std::string id = "ready-" + std::to_string(++uid);
        ready = requester.roundTrip(kAdapterCmd, request(id, false), "\"corid\":\"" + id + "\"",
                                    std::chrono::milliseconds(500)).has_value();
    }
    if (!ready) {
        fmt::print(stderr, "the service never answered; its log:\n{}\n", service.log());
        return 1;
    }

    fmt::print("Round trip of \"cmd.app.get_state\" through mosquitto (one request at a time, service and "
               "echo alternating; request QoS {}, replies QoS 1; poll_frequency {} s; broker set_tcp_nodelay {})\n",
               options.requestQos, options.pollFrequency, options.brokerNoDelay);
    fmt::print("  {:<11} {:<12} {:>6} {:>9} {:>9} {:>9} {:>9} {:>9} {:>6}\n", "mode", "target", "count",
               "median us", "p90 us", "p99 us", "max us", "mean us", "failed");
    int failures = 0;
    for (bool withRespTo : {true, false}) {
        const std::string mode = withRespTo ? "resp_to" : "no resp_to";
        // Fresh targets per mode, so samples and failures are per mode.
        Target targets[] = {{"duzezoridu", kAdapterCmd, "corid", {}, 0}, {"bare echo", kEchoCmd, "uid", {}, 0}};
        // Each round sends one request to the service, then one to the echo; with warmup 2 and
        // requests 3, five rounds give three samples per target.
        for (int i = 0; i < options.warmup + options.requests; ++i) {
            for (Target& t : targets) {
                const std::string id = fmt::format("bench-{}", ++uid);
                auto took = requester.roundTrip(t.topic, request(id, withRespTo),
                                                fmt::format("\"{}\":\"{}\"", t.matchKey, id));
                // Warm-up rounds still make the round trip; only their results are dropped.
                if (i < options.warmup) continue;
                if (took) t.samples.push_back(*took);
                else ++t.failed;
            }
        }
        printRow(mode, targets[0]);
        printRow(mode, targets[1]);
        printRatio(targets[0], targets[1]);
        // Totals failures across both modes for the exit status.
        failures += targets[0].failed + targets[1].failed;
    }
    if (!service.alive()) {
        fmt::print(stderr, "the service ended during the run; its log:\n{}\n", service.log());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace duz::bench
