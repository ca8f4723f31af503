#include "buslib/channel_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"

namespace duz {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MessageCh> queue(std::size_t capacity = 5) { return std::make_shared<MessageCh>(capacity); }

// Takes what a queue holds right now.
std::vector<MessagePtr> drain(MessageCh& ch) {
    std::vector<MessagePtr> out;
    while (auto m = ch.takeFor(0ms)) out.push_back(*m);
    return out;
}

// Which filters accept which inbound messages (topic as received, exact "serv" and "type")?
TEST(ChannelRegistryTest, FiltersDecideDelivery) {
    struct Case {
        const char* name;
        VozuFilter filter;
        const char* topic;
        const char* payload;
        bool delivered;
    };
    const char* battery = R"({"type":"cmd.mode.set","serv":"battery"})";
    const Case cases[] = {
        {"discovery exact", {"pt:j1/mt:cmd/rt:discovery", "*", "*"}, "pt:j1/mt:cmd/rt:discovery", "x", true},
        {"discovery one level deeper", {"pt:j1/mt:cmd/rt:discovery", "*", "*"}, "pt:j1/mt:cmd/rt:discovery/ad:1", "x", false},
        {"service matches", {"#", "battery", "*"}, "pt:j1/mt:cmd", battery, true},
        {"service case differs", {"#", "Battery", "*"}, "pt:j1/mt:cmd", battery, false},
        {"interface matches", {"#", "*", "cmd.mode.set"}, "pt:j1/mt:cmd", battery, true},
        {"interface differs", {"#", "*", "cmd.mode.get"}, "pt:j1/mt:cmd", battery, false},
        {"all three", {"pt:j1/+/rt:dev/#", "battery", "cmd.mode.set"}, "pt:j1/mt:cmd/rt:dev/rn:d/ad:1", battery, true},
        {"topic differs", {"pt:j1/+/rt:ad/#", "battery", "cmd.mode.set"}, "pt:j1/mt:cmd/rt:dev/rn:d/ad:1", battery, false},
        {"empty service is not a wildcard", {"#", "", "*"}, "pt:j1/mt:cmd", battery, false},
        {"not JSON, wildcards", {"#", "*", "*"}, "pt:j1/mt:cmd", "not json", true},
    };
    for (const auto& c : cases) {
        ChannelRegistry registry(10ms);
        auto filtered = queue();
        auto everything = queue();
        registry.RegisterChannelWithFilter("filtered", filtered, c.filter);
        registry.RegisterChannel("everything", everything);
        registry.onMessage(c.topic, c.payload);
        EXPECT_EQ(drain(*filtered).size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(drain(*everything).size(), 1u) << c.name;
    }
}

// Does every interested queue get an envelope with the topic, the parsed address and the shared payload?
TEST(ChannelRegistryTest, EnvelopeSharedByQueues) {
    ChannelRegistry registry(10ms);
    auto a = queue(), b = queue();
    registry.RegisterChannel("a", a);
    registry.RegisterChannel("b", b);
    registry.onMessage("pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1", R"({"type":"cmd.app.get_state","serv":"duzezoridu"})");
    auto got = drain(*a);
    auto other = drain(*b);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(got[0]->Topic, "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1");
    EXPECT_EQ(got[0]->Addr->ResourceName, "duzezoridu");
    EXPECT_EQ(got[0]->Payload->Type, "cmd.app.get_state");
    EXPECT_EQ(got[0]->Payload, other[0]->Payload);
    EXPECT_EQ(got[0]->Addr, other[0]->Addr);
    EXPECT_NE(got[0], other[0]);
}

// Is a message on a topic that does not parse logged and given to no queue?
TEST(ChannelRegistryTest, MalformedTopicDropped) {
    log::ScopedCapture capture;
    ChannelRegistry registry(10ms);
    auto everything = queue();
    registry.RegisterChannel("everything", everything);
    for (const char* topic : {"pt:j1/mt:cmd/", "pt:j1//rt:dev", "pt:j1/rn:a:b"}) {
        capture.sink().clear();
        registry.onMessage(topic, "{}");
        EXPECT_TRUE(drain(*everything).empty()) << topic;
        EXPECT_TRUE(capture.contains("<MqttAd> Error processing address :Incorrectly formatted address")) << topic;
        EXPECT_TRUE(capture.contains(std::string("<MqttAd> New msg from TOPIC: ") + topic)) << topic;
    }
}

// Does a re-registration replace the queue, and does RegisterChannel keep an earlier filter?
TEST(ChannelRegistryTest, RegistrationReplaces) {
    ChannelRegistry registry(10ms);
    auto first = queue(), second = queue(), third = queue();
    registry.RegisterChannelWithFilter("q", first, {"a/#", "*", "*"});
    registry.RegisterChannel("q", second);
    registry.onMessage("b:1", "{}");
    registry.onMessage("a/x:1", "{}");
    EXPECT_TRUE(drain(*first).empty());
    EXPECT_EQ(drain(*second).size(), 1u);  // the filter stayed: only "a/x:1"

    registry.RegisterChannelWithFilter("q", third, {"b:1", "*", "*"});
    registry.onMessage("b:1", "{}");
    registry.onMessage("a/x:1", "{}");
    EXPECT_EQ(drain(*third).size(), 1u);
    EXPECT_TRUE(drain(*second).empty());
}

// Does a queue that is not read cost the wait, log it, and still let later queues receive the message?
TEST(ChannelRegistryTest, UnreadQueueTimesOut) {
    log::ScopedCapture capture;
    ChannelRegistry registry(30ms);
    auto unread = queue(0);
    auto full = queue(1);
    auto reader = queue();
    registry.RegisterChannel("a-unread", unread);  // visited before "c-reader"
    registry.RegisterChannel("b-full", full);
    registry.RegisterChannel("c-reader", reader);
    full->put(nullptr);
    registry.onMessage("pt:j1/mt:evt", "{}");
    EXPECT_EQ(drain(*reader).size(), 1u);
    EXPECT_EQ(unread->size(), 0u);  // withdrawn, not left behind
    EXPECT_EQ(full->size(), 1u);
    auto text = capture.text();
    std::size_t lines = 0;
    for (auto pos = text.find("<MqttAd> Channel is not read for "); pos != std::string::npos;
         pos = text.find("<MqttAd> Channel is not read for ", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
}

// With the production timeout, does an unread rendezvous queue hold delivery for 10 s and log "... for 10"?
TEST(ChannelRegistryTest, UnreadQueueWaitsTenSeconds) {
    log::ScopedCapture capture;
    ChannelRegistry registry(std::chrono::seconds(10));
    auto unread = queue(0);
    auto reader = queue();
    registry.RegisterChannel("a-unread", unread);
    registry.RegisterChannel("b-reader", reader);
    std::thread delivery([&] { registry.onMessage("pt:j1/mt:evt", "{}"); });
    auto got = reader->takeFor(std::chrono::seconds(30));
    // The reader gets the message only after the wait on the unread queue gave up.
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(capture.contains("<MqttAd> Channel is not read for 10"));
    delivery.join();
}

// Is a message taken by a waiting reader of a rendezvous queue handed over at once?
TEST(ChannelRegistryTest, RendezvousQueueWithReader) {
    ChannelRegistry registry(std::chrono::seconds(10));
    auto requests = queue(0);
    registry.RegisterChannel("r", requests);
    std::thread reader([&] {
        auto m = requests->takeFor(std::chrono::seconds(10));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ((*m)->Topic, "pt:j1/mt:cmd/rt:discovery");
    });
    registry.onMessage("pt:j1/mt:cmd/rt:discovery", "");
    reader.join();
}

}  // namespace
}  // namespace duz
