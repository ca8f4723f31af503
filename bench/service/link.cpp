/*
 * Measures the service's broker link: it starts a broker, a battery simulator and the service
 * process, then times how each polling pass's reports reach an outside subscriber. LinkRun sets up
 * the peers in member order and waits for the first pass's 11 reports. measure then clears the
 * arrivals and reads per-thread CPU from the schedstat files under /proc/<pid>/task before and
 * after a sleep. It groups the arrivals into passes with spreads. measureIdle instead sets a
 * one-hour poll period and counts context switches over a quiet window. runLink runs measure with
 * the broker's no-delay setting on and off, then the idle check, and ORs their statuses.
 */
#include "link.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "latency.h"
#include "service_work_dir.h"
#include "support/battery_sim.h"
#include "support/service_process.h"
#include "support/mosquitto.h"

namespace duz::bench {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time of each thread of a process so far, in nanoseconds (the first
// field of its schedstat), by thread name.
std::map<std::string, long long> cpuNsByThread(pid_t pid) {
    std::map<std::string, long long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Skips the "." and ".." entries, so only thread ids are read.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        long long ns = 0;
        // Threads sharing a comm name are summed into one entry. A thread whose schedstat cannot
        // be read, for example because it ended after readdir, adds no entry at all.
        if (in >> ns) out[name] += ns;
    }
    ::closedir(d);
    return out;
}

// Sums every thread's figure; this is 0 when the task directory cannot be opened.
long long cpuNs(pid_t pid) {
    long long total = 0;
    for (const auto& [name, ns] : cpuNsByThread(pid)) total += ns;
    return total;
}

// Threads of a process and the context switches of all of them so far.
struct Tasks {
    int threads = 0;
    long switches = 0;
};

// The thread count is the number of task entries; the switches of each thread add its voluntary
// and nonvoluntary counts from its status file.
Tasks tasksOf(pid_t pid) {
    Tasks t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return t;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++t.threads;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            fields >> key >> value;
            // The keys keep their trailing colon, because >> splits only on whitespace.
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") t.switches += value;
        }
    }
    ::closedir(d);
    return t;
}

// Arrival times of the device reports at an outside subscriber.
class ReportClock {
public:
    explicit ReportClock(const std::string& uri) : peer_(uri, "bench-reports") {
        // Runs on the client's network thread, hence the mutex; topic and payload are ignored and
        // only the arrival time is kept.
        peer_.onMessage([this](const std::string&, const std::string&) {
            std::lock_guard lock(mu_);
            arrivals_.push_back(Clock::now());
        });
    }
    bool start() { return peer_.connect() && peer_.subscribe("pt:j1/mt:evt/rt:dev/#", 0); }
    // Returns a copy taken under the lock, so the caller can scan it while new arrivals keep
    // coming.
    std::vector<Clock::time_point> arrivals() {
        std::lock_guard lock(mu_);
        return arrivals_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        arrivals_.clear();
    }

private:
    testing::TestClient peer_;
    std::mutex mu_;
    std::vector<Clock::time_point> arrivals_;
};

// First-to-last spread of each pass's reports: arrivals closer than 300 ms
// belong to one pass; only full passes (11 reports) count.
std::vector<std::chrono::nanoseconds> spreads(const std::vector<Clock::time_point>& at) {
    std::vector<std::chrono::nanoseconds> out;
    std::size_t begin = 0;
    // Running up to i == size closes the last group too.
    for (std::size_t i = 1; i <= at.size(); ++i) {
        // Example: 11 arrivals 2 ms apart from 0 to 20 ms, then one at 1000 ms; at i = 11 the 980
        // ms gap ends the group [0, 11), which has 11 members and a 20 ms spread.
        if (i < at.size() && at[i] - at[i - 1] < std::chrono::milliseconds(300)) continue;
        // Groups of any other size are dropped, such as a pass cut by clear() or two passes closer
        // than 300 ms that merged.
        if (i - begin == 11) out.push_back(at[i - 1] - at[begin]);
        begin = i;
    }
    return out;
}

int failWith(const std::string& why) {
    fmt::print(stderr, "{}\n", why);
    return 1;
}

// The service polling against its peers, with a subscriber timing its
// reports; ready() once the first pass's reports have arrived.
class LinkRun {
public:
    // Members are set up in declaration order: broker_, battery_, work_, problem_, then reports
    // (which needs broker_.uri()) and service (which needs work_).
    LinkRun(bool brokerNoDelay, int pollFrequency)
        : broker_(brokerNoDelay), battery_({"--fixed", "--password", kBatteryPassword}), reports(broker_.uri()) {
        // On any failure problem_ is set and the body returns early; callers must check problem()
        // before using reports or service.
        if (!broker_.running() || !battery_.start()) {
            problem_ = "peers did not start";
            return;
        }
        if (!reports.start()) {
            problem_ = "subscriber cannot connect";
            return;
        }
        // The work directory must be written before service.start() reads it.
        ServiceSettings settings = localPeers(broker_.uri(), battery_);
        settings.pollFrequency = pollFrequency;
        writeServiceWorkDir(work_, settings);
        // Waits up to 30 s for 11 arrivals, that is, the first full pass.
        if (!service.start()) problem_ = "cannot start the service";
        else if (!testing::eventually([&] { return reports.arrivals().size() >= 11; }, std::chrono::seconds(30)))
            problem_ = "no reports; the service's log:\n" + service.log();
    }
    const std::string& problem() const { return problem_; }
    pid_t brokerPid() const { return broker_.pid(); }

private:
    BenchBroker broker_;
    testing::BatterySim battery_;
    testing::TempDir work_;
    std::string problem_;

public:
    // Public and declared after the private members, so it is set up after broker_ exists.
    ReportClock reports;
    testing::ServiceProcess service{work_};
};

int measure(bool brokerNoDelay, const LinkOptions& options) {
    LinkRun run(brokerNoDelay, 1);
    if (!run.problem().empty()) return failWith(run.problem());
    // The one-second wait and the clear start the window with no arrivals; a pass in flight at the
    // clear comes out partial, and spreads drops it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.reports.clear();
    const pid_t pid = run.service.pid();
    const auto threadsBefore = cpuNsByThread(pid);
    const long long serviceBefore = cpuNs(pid), brokerBefore = cpuNs(run.brokerPid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const auto threadsAfter = cpuNsByThread(pid);
    const double serviceMs = static_cast<double>(cpuNs(pid) - serviceBefore) / 1e6;
    const double brokerMs = static_cast<double>(cpuNs(run.brokerPid()) - brokerBefore) / 1e6;
    const auto passSpreads = spreads(run.reports.arrivals());
    const auto s = summarize(passSpreads);
    // At least 1, so a run with no full pass prints totals instead of dividing by zero; e.g. 58 ms
    // of service CPU over 29 passes gives 2.00 ms.
    const double passes = static_cast<double>(std::max<std::size_t>(passSpreads.size(), 1));
    fmt::print("  broker set_tcp_nodelay {:<5}  passes {:>3}  spread of a pass's 11 reports at a subscriber: "
               "median {:>7.2f} ms  p90 {:>7.2f} ms  max {:>7.2f} ms\n",
               brokerNoDelay, passSpreads.size(), s.medianUs / 1000, s.p90Us / 1000, s.maxUs / 1000);
    fmt::print("  {:<29}  CPU per pass (schedstat over {} s): service {:.2f} ms, broker {:.2f} ms; service threads {}\n",
               "", options.seconds, serviceMs / passes, brokerMs / passes, tasksOf(pid).threads);
    std::string byThread;
    for (const auto& [name, ns] : threadsAfter) {
        auto before = threadsBefore.find(name);
        // A thread name first seen after the window began counts from 0.
        const long long used = ns - (before == threadsBefore.end() ? 0 : before->second);
        byThread += fmt::format("{}{} {:.2f}", byThread.empty() ? "" : ", ", name,
                                static_cast<double>(used) / 1e6 / passes);
    }
    fmt::print("  {:<29}  by thread (ms per pass): {}\n", "", byThread);
    // Status is 1 when the service process ended during the window.
    return run.service.alive() ? 0 : failWith("the service ended during the run");
}

int measureIdle(const LinkOptions& options) {
    // With a 3600 s poll period no second pass falls in the idle window, so the switches count
    // wake-ups without polling.
    LinkRun run(true, 3600);
    if (!run.problem().empty()) return failWith(run.problem());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Tasks before = tasksOf(run.service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const Tasks after = tasksOf(run.service.pid());
    // For example, 50 switches over 10 s print as 5.00 per second; the thread count is taken at
    // the end.
    fmt::print("  idle (poll_frequency 3600, after the first pass): {} threads, {:.2f} wake-ups per second "
               "(context switches of all threads over {} s)\n",
               after.threads, static_cast<double>(after.switches - before.switches) / options.idleSeconds,
               options.idleSeconds);
    return 0;
}

}  // namespace

int runLink(const LinkOptions& options) {
    fmt::print("Broker link of the executable (poll_frequency 1; battery-sim; mosquitto on loopback)\n");
    int status = measure(true, options);
    // ORing keeps 1 if any step failed.
    status |= measure(false, options);
    status |= measureIdle(options);
    return status;
}

}  // namespace duz::bench
