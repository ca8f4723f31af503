#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "model/lifecycle.h"
#include "base/log.h"

namespace {

using duz::SystemEvent;

std::string statesJson(const duz::AppStates& s) {
    duz::json::Writer w;
    writeJson(w, s);
    return w.take();
}

// Everything already in a queue, without waiting.
std::vector<SystemEvent> drain(duz::SystemEventChannel& q) {
    std::vector<SystemEvent> events;
    while (auto e = q.takeFor(std::chrono::milliseconds(0))) events.push_back(*e);
    return events;
}

// Does a new lifecycle report its initial states with every key?
TEST(Lifecycle, GetAllStatesAfterCreation) {
    auto lc = duz::NewAppLifecycle();
    EXPECT_EQ(statesJson(lc->GetAllStates()),
              R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
              R"("last_error_text":"","last_error_code":""})");
    EXPECT_EQ(lc->PreviousAppState(), "");
    lc->SetConfigState("CONFIGURED");
    lc->SetAuthState("AUTHENTICATED");
    EXPECT_EQ(lc->ConfigState(), "CONFIGURED");
    auto s = lc->GetAllStates();
    EXPECT_EQ(s.Config, "CONFIGURED");
    EXPECT_EQ(s.Auth, "AUTHENTICATED");
    EXPECT_EQ(s.App, "STARTING");
}

// What does a subscriber see, in which order, for one "CONFIGURED" event?
TEST(Lifecycle, ConfiguredEventOrder) {
    auto lc = duz::NewAppLifecycle();
    lc->SetAppState("NOT_CONFIGURED");
    auto q = lc->Subscribe("router", 5);
    duz::log::ScopedCapture capture;
    lc->PublishEvent("CONFIGURED");

    auto events = drain(*q);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Type, "EVENT");
    EXPECT_EQ(events[0].Name, "CONFIGURED");
    EXPECT_EQ(events[0].State, "NOT_CONFIGURED");  // the state before the rules ran
    EXPECT_EQ(events[0].Info, "");
    EXPECT_FALSE(events[0].Params.has_value());
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(events[i].Type, "STATE");
        EXPECT_EQ(events[i].Name, "");
        EXPECT_EQ(events[i].Info, "sys");
    }
    EXPECT_EQ(events[1].State, "CONFIGURED");
    EXPECT_EQ(events[2].State, "RUNNING");
    EXPECT_EQ(lc->AppState(), "RUNNING");
    EXPECT_EQ(lc->PreviousAppState(), "CONFIGURED");
    EXPECT_TRUE(capture.contains("<sysEvt> New system state = CONFIGURED"));
    EXPECT_TRUE(capture.contains("<sysEvt> New system state = RUNNING"));
}

// Which event names change the app state, from a state the rules do not look at?
TEST(Lifecycle, EventRules) {
    struct Case {
        const char* event;
        const char* startState;
        const char* endState;
    };
    const Case cases[] = {
        {"CONFIGURING", "RUNNING", "IN_PROGRESS"},
        {"CONFIGURING", "STARTING", "IN_PROGRESS"},
        {"CONF_ERROR", "RUNNING", "NOT_CONFIGURED"},
        {"CONFIGURED", "IN_PROGRESS", "RUNNING"},
        {"configured", "IN_PROGRESS", "IN_PROGRESS"},
        {"", "RUNNING", "RUNNING"},
        {"SOMETHING", "RUNNING", "RUNNING"},
    };
    for (const auto& c : cases) {
        auto lc = duz::NewAppLifecycle();
        lc->SetAppState(c.startState);
        auto q = lc->Subscribe("s", 5);
        lc->PublishEvent(c.event, duz::EventParams{{"k", "v"}});
        EXPECT_EQ(lc->AppState(), c.endState) << "event '" << c.event << "' from " << c.startState;
        auto events = drain(*q);
        ASSERT_FALSE(events.empty()) << "event '" << c.event << "'";
        EXPECT_EQ(events[0].Name, c.event);
        EXPECT_EQ(events[0].State, c.startState);
        ASSERT_TRUE(events[0].Params.has_value());
        EXPECT_EQ(events[0].Params->at("k"), "v");
    }
}

// Does setting the state it already has still move the previous state, log and broadcast?
TEST(Lifecycle, SameStateIsStillAChange) {
    auto lc = duz::NewAppLifecycle();
    lc->SetAppState("RUNNING");
    auto q = lc->Subscribe("s", 5);
    duz::log::ScopedCapture capture;
    lc->SetAppState("RUNNING", duz::EventParams{{"why", "test"}});
    EXPECT_EQ(lc->PreviousAppState(), "RUNNING");
    EXPECT_TRUE(capture.contains("<sysEvt> New system state = RUNNING"));
    auto events = drain(*q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].State, "RUNNING");
    EXPECT_EQ(events[0].Params->at("why"), "test");
}

// Does a subscriber that never reads lose events with a warning, without holding up the others?
TEST(Lifecycle, BusySubscriberDropsWithWarning) {
    auto lc = duz::NewAppLifecycle();
    auto slow = lc->Subscribe("slow-one", 5);
    auto fast = lc->Subscribe("fast-one", 20);
    duz::log::ScopedCapture capture;
    for (int i = 0; i < 5; ++i) lc->SetAppState("S" + std::to_string(i));
    EXPECT_FALSE(capture.contains("busy"));

    lc->SetAppState("SIXTH");
    EXPECT_TRUE(capture.contains("<sysEvt> State listener slow-one is busy , event dropped"));
    EXPECT_FALSE(capture.contains("fast-one is busy"));
    EXPECT_EQ(lc->AppState(), "SIXTH");

    lc->PublishEvent("NOTHING");
    EXPECT_TRUE(capture.contains("<sysEvt> Event listener slow-one is busy , event dropped"));

    EXPECT_EQ(slow->size(), 5u);
    auto got = drain(*fast);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[5].State, "SIXTH");
    EXPECT_EQ(got[6].Name, "NOTHING");
}

// Does subscribing twice under one id replace the first queue, and is unsubscribing an unknown id harmless?
TEST(Lifecycle, ResubscribeReplacesQueue) {
    auto lc = duz::NewAppLifecycle();
    auto first = lc->Subscribe("same", 5);
    lc->SetAppState("A");
    auto second = lc->Subscribe("same", 5);
    lc->SetAppState("B");
    EXPECT_EQ(first->size(), 1u);
    auto got = drain(*second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].State, "B");

    lc->Unsubscribe("nobody");
    lc->Unsubscribe("same");
    EXPECT_FALSE(lc->IsSubscribed("same"));
    lc->SetAppState("C");
    EXPECT_EQ(second->size(), 0u);
}

// Does waiting for the current state return at once, leaving no subscriber behind?
TEST(Lifecycle, WaitForCurrentStateReturnsAtOnce) {
    auto lc = duz::NewAppLifecycle();
    duz::log::ScopedCapture capture;
    lc->WaitForState("main", "STARTING");
    EXPECT_FALSE(lc->IsSubscribed("main"));
    EXPECT_TRUE(capture.contains("<sysEvt> Waiting for state = STARTING , current state = STARTING"));
}

// Does a waiter for "RUNNING" come back after a "CONFIGURED" event and leave the table?
TEST(Lifecycle, WaitEndsOnConfiguredEvent) {
    auto lc = duz::NewAppLifecycle();
    lc->SetAppState("NOT_CONFIGURED");
    auto done = std::async(std::launch::async, [&] { lc->WaitForState("main", "RUNNING"); });
    while (!lc->IsSubscribed("main")) std::this_thread::yield();
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    lc->PublishEvent("CONFIGURED");
    done.get();
    EXPECT_FALSE(lc->IsSubscribed("main"));
}

// Is a state change that races with the start of a wait never missed?
TEST(Lifecycle, WaitForStateRacingAChange) {
    for (int i = 0; i < 300; ++i) {
        auto lc = duz::NewAppLifecycle();
        lc->SetAppState("IN_PROGRESS");
        std::promise<void> finished;
        auto finishedFuture = finished.get_future();
        std::thread waiter([&] {
            lc->WaitForState("main", "RUNNING");
            finished.set_value();
        });
        if (i % 2 == 0) lc->SetAppState("RUNNING");
        else lc->PublishEvent("CONFIGURED");
        bool returned = finishedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned) lc->SetAppState("RUNNING");  // free the waiter so the test can end
        waiter.join();
        ASSERT_TRUE(returned) << "iteration " << i << " missed the change";
        EXPECT_FALSE(lc->IsSubscribed("main")) << "iteration " << i;
    }
}

}  // namespace
