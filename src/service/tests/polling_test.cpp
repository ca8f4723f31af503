#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "buslib/mqtt_transport.h"
#include "client/client.h"
#include "model/lifecycle.h"
#include "service/poll_timer.h"
#include "service/polling.h"
#include "support/battery_sim.h"
#include "support/mosquitto.h"
#include "base/log.h"

namespace {

using duz::testing::BatterySim;
using duz::testing::Mosquitto;
using duz::testing::TestClient;
using Json = nlohmann::json;

// A tick line written to a memory buffer.
struct TickOutput {
    TickOutput() : file(open_memstream(&data, &size)) {}
    ~TickOutput() {
        std::fclose(file);
        std::free(data);
    }
    std::string text() {
        std::fflush(file);
        return std::string(data, size);
    }
    char* data = nullptr;
    size_t size = 0;
    std::FILE* file;
};

class PollingTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> simArgs, const std::string& password = "1234",
               duz::client::ModbusTimeouts timeouts = {}) {
        simArgs.insert(simArgs.end(), {"--fixed", "--password", "1234"});
        sim = std::make_unique<BatterySim>(simArgs);
        ASSERT_TRUE(sim->start()) << sim->lastError();
        ASSERT_TRUE(bus.connect());
        ASSERT_TRUE(bus.subscribe("pt:j1/#"));
        transport = duz::NewMqttTransport(broker.uri(), "polling-test", "", "", true, 1, 1);
        ASSERT_FALSE(transport->Start());
        client = duz::client::DuzezOridu::Connect(sim->host(), sim->portText(), password, timeouts);
        poller = std::make_unique<duz::Poller>(lifecycle, client, transport, ticks.file);
    }

    std::vector<Json> published(std::size_t atLeast) {
        std::vector<Json> out;
        for (const auto& r : bus.waitFor(atLeast, std::chrono::seconds(5))) out.push_back(Json::parse(r.payload));
        return out;
    }

    duz::log::ScopedCapture capture;
    Mosquitto broker;
    TestClient bus{broker.uri(), "polling-observer"};
    std::unique_ptr<BatterySim> sim;
    std::shared_ptr<duz::MqttTransport> transport;
    std::shared_ptr<duz::Lifecycle> lifecycle = duz::NewAppLifecycle();
    std::shared_ptr<duz::client::DuzezOridu> client;
    TickOutput ticks;
    std::unique_ptr<duz::Poller> poller;
};

// With an empty password, does a pass write only the tick line and touch nothing else?
TEST_F(PollingTest, IncompleteSettingsOnlyTick) {
    start({}, "");
    poller->pass();
    EXPECT_EQ(ticks.text().rfind("----Tick: ", 0), 0u);
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_TRUE(bus.waitFor(1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
}

// When Initialize fails, is the debug line written and nothing published?
TEST_F(PollingTest, FailedInitializePublishesNothing) {
    start({"--exception", "holding:185"});
    poller->pass();
    EXPECT_TRUE(capture.contains("Unable to initialize DuzezOridu: "));
    EXPECT_TRUE(bus.waitFor(1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
}

// When the device acknowledges the Mode write with a wrong echo, does the pass stop before the inclusion report
// with the echo in its debug line, leave the state NOT_CONFIGURED, and does the next pass try again?
TEST_F(PollingTest, WrongEchoLeavesNotConfigured) {
    start({"--wrong-echo", "value:185"});
    poller->pass();
    EXPECT_TRUE(capture.contains("Unable to initialize DuzezOridu: write of 5 to register 185 not confirmed: "
                                 "the answer echoes 65285 to register 185"))
        << capture.text();
    EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
    poller->pass();
    EXPECT_TRUE(sim->waitForRequest("fc=6 addr=185 value=5 wrong echo", 2));
    EXPECT_TRUE(bus.waitFor(1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
}

// Is the battery connection closed at its idle time while the poller waits for the next tick, with no request
// to trigger it, and opened again by the next pass?
TEST_F(PollingTest, IdleConnectionClosedBetweenTicks) {
    start({"--set", "holding:185=5", "--set", "holding:284=9"}, "1234",
          duz::client::ModbusTimeouts{std::chrono::seconds(10), std::chrono::milliseconds(300)});
    poller->pass();
    ASSERT_EQ(lifecycle->ConfigState(), "CONFIGURED");
    duz::PollTimer timer(std::chrono::milliseconds(1500));  // ticks well after the idle time
    poller->waitForTick(timer);
    // Closed before the tick ended the wait.
    EXPECT_TRUE(capture.contains("Closing the idle battery system connection " + sim->host() + ":" +
                                 sim->portText() + " after "))
        << capture.text();
    EXPECT_TRUE(sim->waitForLine("connection 1 closed"));
    poller->pass();
    EXPECT_TRUE(sim->waitForLine("connection 2 opened"));
}

// When the last meter register fails, are the meter reports left out while the rest go out and the sweep
// reads every register?
TEST_F(PollingTest, FailingMeterRegisterDropsOnlyMeterReports) {
    start({"--exception", "input:54", "--set", "holding:185=5", "--set", "holding:284=9", "--set", "input:22=0xFF38",
           "--set", "input:72=1500"});
    poller->pass();
    auto msgs = published(9);  // inclusion report + 8 reports
    ASSERT_EQ(msgs.size(), 9u);
    EXPECT_EQ(msgs[0]["type"], "evt.thing.inclusion_report");
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_NE(msgs[i]["type"], "evt.meter_ext.report") << i;
    EXPECT_TRUE(capture.contains("There was an error reading metric measurments: "));
    EXPECT_TRUE(capture.contains("There was an error reading input register 54: "));
    EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
    // The sweep went on past the failing register to the last one: 2 reads for Initialize, 11 meter reads up
    // to the failing one, 3 battery, 1 mode, 1 warning and 17 sweep reads.
    ASSERT_TRUE(sim->waitForRequests(35));
    auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 35u);
    EXPECT_EQ(requests.back(), "fc=4 addr=6 qty=1");

    // A configured pass skips Initialize and reports the meters once the register answers.
    sim->stop();
    ASSERT_TRUE(sim->restart({"--fixed", "--password", "1234", "--set", "holding:185=5", "--set", "holding:284=9",
                              "--set", "input:22=0xFF38", "--set", "input:72=1500"}));
    bus.clear();
    poller->pass();
    msgs = published(11);
    ASSERT_EQ(msgs.size(), 11u);
    EXPECT_EQ(msgs[0]["val"]["p_import"], 1500);  // battery power in: import
    EXPECT_EQ(msgs[0]["val"]["p_export"], 0);
    EXPECT_EQ(msgs[1]["val"]["p_import"], 200);  // power to grid -200: import
    EXPECT_EQ(msgs[1]["val"]["p_export"], 0);
    ASSERT_TRUE(sim->waitForRequests(1));
    EXPECT_EQ(sim->requests().front(), "fc=4 addr=72 qty=1");
}

// Does the mode report carry the pass's time, in the creation-time format?
TEST_F(PollingTest, ModeReportCarriesPassTime) {
    start({"--set", "holding:185=5", "--set", "holding:284=3"});
    lifecycle->SetConfigState("CONFIGURED");
    const auto now = std::chrono::system_clock::now();
    auto collected = duz::createModeMessages(*client, now);
    ASSERT_FALSE(collected.error);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0].vozuMessage->CreationTime, duz::creationTimeText(now));
    EXPECT_EQ(std::get<std::string>(collected.messages[0].vozuMessage->Value), "discharing");
    EXPECT_EQ(collected.messages[0].vozuAddress.Serialize(),
              "pt:j1/mt:evt/rt:dev/rn:duzezoridu/ad:1/sv:battery_charge_ctrl/ad:1");
}

// Is the tick time written like "2006-01-02 15:04:05.5 +0000 UTC m=+0.000000001"?
TEST(TickTime, DefaultTextForm) {
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    const system_clock::time_point whole{seconds(1588334400)};
    std::regex form(R"(2020-05-01 12:00:00 \+0000 UTC m=[+-]\d+\.\d{9})");
    EXPECT_TRUE(std::regex_match(duz::tickTimeText(whole), form)) << duz::tickTimeText(whole);
    std::regex fraction(R"(2020-05-01 12:00:00\.12 \+0000 UTC m=[+-]\d+\.\d{9})");
    auto withFraction = duz::tickTimeText(whole + milliseconds(120));
    EXPECT_TRUE(std::regex_match(withFraction, fraction)) << withFraction;
}

// Is a poll frequency of zero or less refused with an error line and replaced by 30 s?
TEST(PollPeriod, NonPositiveFallsBack) {
    duz::log::ScopedCapture capture;
    EXPECT_EQ(duz::pollPeriod(5), std::chrono::seconds(5));
    EXPECT_EQ(duz::pollPeriod(0), std::chrono::seconds(30));
    EXPECT_TRUE(capture.contains("ERRO"));
    EXPECT_TRUE(capture.contains("Invalid poll_frequency 0"));
    EXPECT_EQ(duz::pollPeriod(-4), std::chrono::seconds(30));
    EXPECT_EQ(duz::pollPeriod(2147483647), std::chrono::seconds(2147483647LL));  // no 32-bit overflow
}

// Does the timer keep at most one undelivered tick while its reader is busy?
TEST(PollTimer, KeepsOneTick) {
    duz::PollTimer timer(std::chrono::milliseconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // ten periods pass unread
    EXPECT_EQ(timer.pendingTicks(), 1u);
    timer.next();
    EXPECT_LE(timer.pendingTicks(), 1u);
}

// After a busy reader missed two ticks, is exactly one waiting for it, and does stop() end a wait for the next?
TEST(PollTimer, DropsMissedTicksAndStopEndsTheWait) {
    using Clock = duz::PollTimer::Clock;
    duz::PollTimer timer(std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // ticks due at 300 and 600 ms
    EXPECT_EQ(timer.nextBefore(Clock::now()), duz::PollTimer::Wait::Tick);
    EXPECT_EQ(timer.nextBefore(Clock::now()), duz::PollTimer::Wait::Deadline);  // the other one was dropped
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        timer.stop();
    });
    EXPECT_FALSE(timer.next().has_value());
    stopper.join();
    EXPECT_EQ(timer.nextBefore(std::nullopt), duz::PollTimer::Wait::Stopped);
}

}  // namespace
