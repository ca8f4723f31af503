// The service's life under a service manager, end to end: a clean stop on
// SIGTERM and SIGINT, and the notifications to a fake systemd notify socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/battery_sim.h"
#include "support/mosquitto.h"
#include "support/service_process.h"

namespace {

using duz::testing::BatterySim;
using duz::testing::eventually;
using duz::testing::Mosquitto;
using duz::testing::ServiceProcess;
using duz::testing::ServiceStart;
using duz::testing::TempDir;
using duz::testing::TestClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClientId = "duzezoridu-stop";
// The service stops within 2 s; the test allows for slow (emulated) machines.
constexpr auto kStopLimit = 20s;

// What the service sends to NOTIFY_SOCKET, as a datagram socket of the test's own.
class FakeNotifySocket {
public:
    explicit FakeNotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        reader_ = std::thread([this] { read(); });
    }
    ~FakeNotifySocket() {
        done_ = true;
        reader_.join();
        ::close(fd_);
    }

    bool bound() const { return bound_; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& m : messages_)
            if (m == line) ++n;
        return n;
    }
    bool waitFor(const std::string& line, std::size_t n, std::chrono::milliseconds timeout) const {
        return eventually([&] { return count(line) >= n; }, timeout);
    }
    // Waits until `line` has not come for `quiet`; false when it kept coming
    // until the time was up.
    bool waitForSilence(const std::string& line, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds timeout) const {
        std::size_t last = count(line);
        auto since = std::chrono::steady_clock::now();
        return eventually([&] {
            const std::size_t now = count(line);
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= quiet;
        }, timeout);
    }

private:
    void read() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string text(buf, static_cast<std::size_t>(n));
            std::lock_guard lock(mu_);
            // One datagram may carry several newline-separated assignments.
            for (std::size_t at = 0; at <= text.size();) {
                std::size_t eol = text.find('\n', at);
                if (eol == std::string::npos) eol = text.size();
                if (eol > at) messages_.push_back(text.substr(at, eol - at));
                at = eol + 1;
            }
        }
    }

    const std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

// Standard output as a pipe that the test drains until told to stop, and can
// then fill so that the service's next write blocks for good.
class StdoutPipe {
public:
    StdoutPipe() {
        int fds[2];
        ok_ = ::pipe2(fds, O_CLOEXEC) == 0;
        readFd_ = fds[0];
        writeFd_ = fds[1];
        drainer_ = std::thread([this] {
            while (draining_) {
                pollfd p{readFd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                char buf[4096];
                const ssize_t n = ::read(readFd_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lock(mu_);
                    text_.append(buf, static_cast<std::size_t>(n));
                }
            }
        });
    }
    ~StdoutPipe() {
        stopDraining();
        ::close(readFd_);
        ::close(writeFd_);
    }

    bool ok() const { return ok_; }
    int writeFd() const { return writeFd_; }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    void stopDraining() {
        draining_ = false;
        if (drainer_.joinable()) drainer_.join();
    }
    // Fills the pipe to the last byte through a non-blocking description of
    // its own, leaving the service's descriptor blocking.
    bool fill() {
        const int fd = ::open(("/proc/self/fd/" + std::to_string(writeFd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const std::string page(4096, 'x');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        while (::write(fd, "x", 1) > 0) {
        }
        const bool full = errno == EAGAIN;
        ::close(fd);
        return full;
    }

private:
    bool ok_ = false;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::atomic<bool> draining_{true};
    mutable std::mutex mu_;
    std::string text_;
    std::thread drainer_;
};

class StopE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(bus.connect());
        ASSERT_TRUE(bus.subscribe("pt:j1/#"));
    }

    void configure(const BatterySim& sim) {
        work.write("defaults/app-manifest.json",
                   TempDir::readFile(std::string(DUZ_SOURCE_DIR) + "/defaults/app-manifest.json"));
        work.write("defaults/config.json", TempDir::readFile(std::string(DUZ_SOURCE_DIR) + "/defaults/config.json"));
        Json c = {{"instance_address", "1"},     {"mqtt_server_uri", broker.uri()},
                  {"mqtt_server_username", ""},   {"mqtt_server_password", ""},
                  {"mqtt_client_id_prefix", kClientId},
                  {"log_file", ""},               {"log_level", "debug"},
                  {"log_format", ""},             {"configured_at", ""},
                  {"configured_by", ""},          {"duzezoridu_ip", sim.host()},
                  {"duzezoridu_port", sim.portText()}, {"poll_frequency", kPollSeconds},
                  {"duzezoridu_password", "1234"}};
        work.write("data/config.json", c.dump());
    }

    bool seen(const std::string& type) {
        for (const auto& r : bus.received())
            if (Json::parse(r.payload, nullptr, false).value("type", "") == type) return true;
        return false;
    }

    // Expects the stop that follows `sig`: exit status 0, a DISCONNECT seen
    // by the broker and the battery connection closed.
    void expectCleanStop(int sig, const BatterySim& sim, std::chrono::milliseconds simNotices = 10s) {
        ASSERT_TRUE(service.signal(sig));
        const auto began = std::chrono::steady_clock::now();
        auto status = service.waitForExit(kStopLimit);
        ASSERT_TRUE(status.has_value()) << "still running\n" << service.log();
        std::cout << "stopped after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
                  << " ms\n";
        EXPECT_EQ(*status, 0) << service.log();
        EXPECT_NE(service.log().find("Stopped"), std::string::npos) << service.log();
        // mosquitto logs "disconnected." only for a DISCONNECT packet; a
        // dropped socket is "closed its connection", a silent one "exceeded timeout".
        EXPECT_TRUE(eventually([&] { return broker.log().find(std::string("Client ") + kClientId + " disconnected.") != std::string::npos; }))
            << broker.log();
        EXPECT_TRUE(eventually([&] {
            for (const auto& l : sim.lines())
                if (l.rfind("connection ", 0) == 0 && l.find(" closed") != std::string::npos) return true;
            return false;
        }, simNotices)) << "battery connection not closed";
    }

    static constexpr int kPollSeconds = 1;
    Mosquitto broker;
    TestClient bus{broker.uri(), "stop-observer"};
    TempDir work;
    ServiceProcess service{work};
};

class SignalStop : public StopE2E, public ::testing::WithParamInterface<int> {};

// Does the signal stop a service in full work with exit 0, a DISCONNECT and the battery connection closed?
TEST_P(SignalStop, StopsCleanly) {
    BatterySim sim({"--password", "1234"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    configure(sim);
    FakeNotifySocket notify(work.file("notify.sock"));
    ASSERT_TRUE(notify.bound());
    ASSERT_TRUE(service.start({{notify.env()}}));
    ASSERT_TRUE(notify.waitFor("READY=1", 1, 30s)) << service.log();
    ASSERT_TRUE(eventually([&] { return seen("evt.thing.inclusion_report") && service.passes() >= 2; }, 30s))
        << service.log();
    expectCleanStop(GetParam(), sim);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 1, 5s));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// Does a pass waiting on a battery that never answers still end, so that the stop is clean?
TEST_F(StopE2E, StopsWhileBatteryIsSilent) {
    // Answers come after 15 s, later than the service's 10 s time-out; the
    // simulator notices the closed connection once it has slept that long.
    BatterySim sim({"--password", "1234", "--delay-ms", "15000"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    configure(sim);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(sim.waitForRequests(1, 30s)) << service.log();  // the first exchange now waits
    expectCleanStop(SIGTERM, sim, 40s);
    EXPECT_NE(service.log().find("shutting its connection down"), std::string::npos) << service.log();
}

// Does the watchdog go on while the service works, and stop when the polling task hangs while the router still works?
TEST_F(StopE2E, WatchdogFollowsThePollingTask) {
    BatterySim sim({"--password", "1234"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    configure(sim);
    FakeNotifySocket notify(work.file("notify.sock"));
    ASSERT_TRUE(notify.bound());
    StdoutPipe out;
    ASSERT_TRUE(out.ok());
    constexpr auto kWatchdog = 1s;  // WATCHDOG=1 every half of it
    ServiceStart how{{notify.env(), "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())},
                     out.writeFd()};
    ASSERT_TRUE(service.start(how));
    ASSERT_TRUE(notify.waitFor("READY=1", 1, 30s)) << service.log();
    ASSERT_TRUE(eventually([&] { return seen("evt.thing.inclusion_report"); }, 30s)) << service.log();
    const std::size_t fed = notify.count("WATCHDOG=1");
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", fed + 4, 30 * kWatchdog)) << service.log();

    // The poller's next "----Tick:" line blocks on the full pipe for good.
    out.stopDraining();
    ASSERT_TRUE(out.fill());
    // A stuck tick line is noticed after its step's bound (10 s); the margin is generous.
    EXPECT_TRUE(notify.waitForSilence("WATCHDOG=1", 6 * kWatchdog, 120s)) << service.log();
    EXPECT_NE(service.log().find("Polling task stuck in tick line"), std::string::npos) << service.log();

    // The router still answers meanwhile.
    ASSERT_TRUE(bus.subscribe("reply/#"));
    Json m = {{"type", "cmd.app.get_state"}, {"serv", "duzezoridu"}, {"val_t", "null"}, {"val", nullptr},
              {"props", nullptr}, {"tags", nullptr}, {"uid", "stuck-1"}, {"ctime", "2026-12-16T00:00:00Z"},
              {"resp_to", "reply/state"}};
    ASSERT_TRUE(bus.publish("pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1", m.dump()));
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : bus.received())
            if (r.topic == "reply/state") return true;
        return false;
    }, 30s));
    // ... and the watchdog stays silent.
    const std::size_t silent = notify.count("WATCHDOG=1");
    EXPECT_FALSE(notify.waitFor("WATCHDOG=1", silent + 1, 4 * kWatchdog));
}

// libfaketime for the machine's own programs: the launcher of an emulated
// build is one (the emulator takes the guest's clock readings from the host's
// C library, so the guest's 32-bit and 64-bit clock calls alike see the
// shifted clock), the service of a native build another.
std::string hostFaketime() {
    auto machine = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        char header[20] = {};
        in.read(header, sizeof header);
        return std::string(header + 18, 2);  // ELF e_machine
    };
    const std::string host = machine("/bin/sh");
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const std::string candidate = (dir.path() / "faketime/libfaketime.so.1").string();
        if (std::filesystem::exists(candidate, ec) && machine(candidate) == host) return candidate;
    }
    return "";
}

// After 2038-01-19, are the report times, the log's time stamps, the tick line and configured_at right?
TEST_F(StopE2E, TimesAfter2038) {
    const std::string faketime = hostFaketime();
    if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
    BatterySim sim({"--password", "1234"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    configure(sim);
    StdoutPipe out;
    ASSERT_TRUE(out.ok());
    // A sanitizer build's runtime wants to come first; libfaketime is preloaded before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                    "verify_asan_link_order=0";
    ServiceStart how{{"LD_PRELOAD=" + faketime, "FAKETIME=@2038-03-01 12:00:00", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                      "QEMU_UNSET_ENV=LD_PRELOAD", "TZ=UTC", "ASAN_OPTIONS=" + asanOptions},
                     out.writeFd()};
    ASSERT_TRUE(service.start(how));
    ASSERT_TRUE(eventually([&] { return seen("evt.thing.inclusion_report") && seen("evt.mode.report"); }, 60s))
        << service.log();
    // The test runs well within the day the clock starts on.
    const std::string day = "2038-03-01";
    for (const auto& r : bus.received()) {
        Json m = Json::parse(r.payload, nullptr, false);
        if (!m.is_object() || !m.contains("ctime")) continue;
        EXPECT_EQ(m["ctime"].get<std::string>().substr(0, day.size() + 1), day + "T") << r.payload;
    }
    EXPECT_NE(service.log().find("[" + day + "T"), std::string::npos) << service.log();
    EXPECT_NE(out.text().find("----Tick: " + day + " "), std::string::npos) << out.text();

    // A saved command stamps the configuration.
    Json m = {{"type", "cmd.log.set_level"}, {"serv", "duzezoridu"}, {"val_t", "string"}, {"val", "info"},
              {"props", nullptr}, {"tags", nullptr}, {"uid", "y2038-1"}, {"ctime", "2038-03-01T12:00:00Z"}};
    ASSERT_TRUE(bus.publish("pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1", m.dump()));
    ASSERT_TRUE(eventually([&] { return work.read("data/config.json").find("\"configured_by\":\"auto\"") != std::string::npos; }, 30s))
        << service.log();
    Json saved = Json::parse(work.read("data/config.json"), nullptr, false);
    EXPECT_EQ(saved.value("configured_at", "").substr(0, day.size() + 1), day + "T") << saved.dump();
}

}  // namespace
