#include "buslib/mqtt_transport.h"

#include <gtest/gtest.h>

#include "support/mosquitto.h"
#include "support/scripted_broker.h"
#include "base/log.h"

namespace duz {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::MosquittoOptions;
using testing::TestClient;
using testing::waitUntil;

std::size_t countOf(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

TransportTimings quick() {
    TransportTimings t;
    t.retryBase = 1ms;
    t.receiveChTimeout = 2s;
    t.subscribeTimeout = 5s;
    return t;
}

std::shared_ptr<MqttTransport> connectedTransport(const Mosquitto& broker, const std::string& id = "duz-test") {
    auto t = NewMqttTransport(broker.uri(), id, "", "", true, 1, 1, quick());
    EXPECT_FALSE(t->Start());
    return t;
}

// Publishes `payload` on `topic` until the queue delivers something (the
// broker takes a subscription asynchronously after a reconnection).
MessagePtr probe(TestClient& peer, MessageCh& ch, const std::string& topic, const std::string& payload = "{}") {
    for (int i = 0; i < 100; ++i) {
        peer.publish(topic, payload);
        if (auto m = ch.takeFor(100ms)) return *m;
    }
    return nullptr;
}

// When the broker never confirms a subscription, does Subscribe give up after its wait with the timeout error?
TEST(MqttTransportTest, SubscribeTimesOut) {
    log::ScopedCapture capture;
    testing::ScriptedBroker broker;  // CONNACK, then silence
    TransportTimings timings = quick();
    timings.subscribeTimeout = 300ms;
    auto t = NewMqttTransport(broker.uri(), "duz-test", "", "", true, 1, 1, timings);
    ASSERT_FALSE(t->Start());
    auto err = t->Subscribe("pt:j1/mt:cmd/rt:discovery");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, "subscribe timed out");
    EXPECT_TRUE(capture.contains("<MqttAd> Subscribe operation timed out"));
}

// Against a closed port, does Start make nine attempts with the i*i back-off lines and return the last error?
TEST(MqttTransportTest, StartGivesUpAfterNineAttempts) {
    log::ScopedCapture capture;
    MosquittoOptions options;
    options.startNow = false;
    Mosquitto closed(options);
    auto t = NewMqttTransport(closed.uri(), "duz-test", "", "", true, 1, 1, quick());
    auto err = t->Start();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->text.find("MQTT error"), std::string::npos) << err->text;
    auto text = capture.text();
    EXPECT_EQ(countOf(text, "<MqttAd> Connecting to MQTT broker "), 1u);
    EXPECT_EQ(countOf(text, "<MqttAd> Connection failed , retrying after "), 9u);
    for (int i = 1; i <= 9; ++i)
        EXPECT_EQ(countOf(text, "<MqttAd> Connection failed , retrying after " + std::to_string(i * i) + " sec.... "), 1u)
            << i;
    EXPECT_FALSE(t->IsConnected());

    // A subscription asked for meanwhile is not refused, only postponed.
    EXPECT_TRUE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:late/ad:1"));

    // Once Start has given up, the client keeps trying in the background: a broker that
    // comes up later is found, and the postponed subscription is made.
    ASSERT_TRUE(closed.start());
    EXPECT_TRUE(waitUntil([&] { return t->IsConnected(); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return capture.contains("<MqttAd> Connection established with MQTT broker ."); }));
    EXPECT_EQ(countOf(capture.text(), "<MqttAd> Connection failed"), 9u);  // no further Start attempts
    TestClient peer(closed.uri(), "late-peer");
    ASSERT_TRUE(peer.connect());
    auto inbox = std::make_shared<MessageCh>(5);
    t->RegisterChannel("late", inbox);
    EXPECT_TRUE(waitUntil([&] {
        peer.publish("pt:j1/mt:cmd/rt:ad/rn:late/ad:1", "{}");
        return inbox->takeFor(200ms).has_value();
    }, 10s)) << capture.text();
}

// Does Start succeed once the broker appears during the back-off, logging the connection?
TEST(MqttTransportTest, StartConnectsOnLaterAttempt) {
    log::ScopedCapture capture;
    MosquittoOptions options;
    options.startNow = false;
    Mosquitto broker(options);
    TransportTimings timings = quick();
    timings.retryBase = 20ms;
    auto t = NewMqttTransport(broker.uri(), "duz-test", "", "", true, 1, 1, timings);
    std::thread starter([&] {
        waitUntil([&] { return capture.contains("retrying after 4 sec"); });
        broker.start();
    });
    EXPECT_FALSE(t->Start());
    starter.join();
    EXPECT_TRUE(t->IsConnected());
    EXPECT_TRUE(waitUntil([&] { return capture.contains("<MqttAd> Connection established with MQTT broker ."); }));
}

// Is a message published on an address's topic exactly as encoded, with QoS 1 and no retain flag?
TEST(MqttTransportTest, PublishSendsEncodedMessage) {
    log::ScopedCapture capture;
    Mosquitto broker;
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("#", 1));
    auto t = connectedTransport(broker);

    auto msg = NewStringMessage("evt.discovery.report", "system", "x", std::nullopt, std::nullopt, nullptr);
    Address address;
    address.MsgType = "evt";
    address.ResourceType = "discovery";
    EXPECT_FALSE(t->Publish(address, *msg));
    EXPECT_EQ(address.PayloadType, "j1");

    VozuMessage request;
    request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
    EXPECT_FALSE(t->RespondToRequest(request, *msg));
    EXPECT_FALSE(t->PublishToTopic("any/topic", *msg));

    auto got = peer.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].topic, "pt:j1/mt:evt/rt:discovery");
    EXPECT_EQ(got[0].payload, msg->SerializeToJson().value);
    EXPECT_EQ(got[0].qos, 1);
    EXPECT_FALSE(got[0].retained);
    EXPECT_EQ(got[1].topic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    EXPECT_EQ(got[2].topic, "any/topic");
    EXPECT_TRUE(capture.contains("<MqttAd> Publishing msg to topic:pt:j1/mt:evt/rt:discovery"));
}

// Which publications fail, and do they send nothing?
TEST(MqttTransportTest, PublishFailuresSendNothing) {
    Mosquitto broker;
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("#", 1));
    auto t = connectedTransport(broker);

    auto good = NewStringMessage("evt.x", "s", "ok", std::nullopt, std::nullopt, nullptr);
    auto nan = NewFloatMessage("evt.x", "s", std::nan(""), std::nullopt, std::nullopt, nullptr);
    Address address{"", "", "evt", "ad", "duzezoridu", "1", "", ""};
    Address unknownType{"", "", "evt", "thing", "", "", "", ""};
    VozuMessage noResponseTopic;
    VozuMessage wildcardResponseTopic;
    wildcardResponseTopic.ResponseToTopic = "pt:j1/mt:rsp/#";

    EXPECT_TRUE(t->Publish(address, *nan));
    EXPECT_TRUE(t->PublishToTopic("a/b", *nan));
    EXPECT_TRUE(t->RespondToRequest(noResponseTopic, *good));
    EXPECT_TRUE(t->RespondToRequest(wildcardResponseTopic, *good));
    EXPECT_TRUE(t->PublishToTopic("a/+/b", *good));
    EXPECT_TRUE(t->PublishToTopic("", *good));
    EXPECT_TRUE(t->Publish(unknownType, *good));  // serialises to the empty topic

    // The connection survived, and only this marker arrives.
    EXPECT_FALSE(t->PublishToTopic("marker", *good));
    auto got = peer.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "marker");
    EXPECT_TRUE(t->IsConnected());
}

// Without a connection, is a publication or subscription refused as an error rather than thrown?
TEST(MqttTransportTest, DisconnectedCallsFail) {
    MosquittoOptions options;
    options.startNow = false;
    Mosquitto closed(options);
    auto t = NewMqttTransport(closed.uri(), "duz-test", "", "", true, 1, 1, quick());
    auto msg = NewStringMessage("evt.x", "s", "v", std::nullopt, std::nullopt, nullptr);
    EXPECT_TRUE(t->PublishToTopic("a/b", *msg));
    EXPECT_TRUE(t->Subscribe("a/b"));
    EXPECT_FALSE(t->Subscribe(""));
}

// Are inbound messages delivered through the filters, malformed topics dropped, and non-JSON payloads delivered?
TEST(MqttTransportTest, InboundDelivery) {
    log::ScopedCapture capture;
    Mosquitto broker;
    auto t = connectedTransport(broker);
    auto everything = std::make_shared<MessageCh>(10);
    auto discovery = std::make_shared<MessageCh>(10);
    t->RegisterChannel("router", everything);
    t->RegisterChannelWithFilter("discovery", discovery, {"pt:j1/mt:cmd/rt:discovery", "*", "*"});
    ASSERT_FALSE(t->Subscribe("pt:j1/#"));
    EXPECT_TRUE(capture.contains("<MqttAd> Subscribing to topic:pt:j1/#"));

    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    peer.publish("pt:j1/mt:cmd/rt:discovery/ad:1", "{}");
    peer.publish("pt:j1/mt:cmd/", R"({"type":"dropped"})");
    peer.publish("pt:j1/mt:cmd/rt:discovery", "not json");
    peer.publish("pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1", R"({"type":"cmd.app.get_state","serv":"duzezoridu"})");

    std::vector<MessagePtr> all;
    for (int i = 0; i < 3; ++i)
        if (auto m = everything->takeFor(5s)) all.push_back(*m);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->Topic, "pt:j1/mt:cmd/rt:discovery/ad:1");
    EXPECT_EQ(all[1]->Topic, "pt:j1/mt:cmd/rt:discovery");
    EXPECT_EQ(all[1]->Payload->Type, "");
    EXPECT_EQ(all[2]->Payload->Type, "cmd.app.get_state");
    EXPECT_EQ(all[2]->Addr->ResourceType, "ad");

    auto d = discovery->takeFor(1s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ((*d)->Topic, "pt:j1/mt:cmd/rt:discovery");
    EXPECT_FALSE(discovery->takeFor(0ms).has_value());
    EXPECT_TRUE(capture.contains("<MqttAd> Error processing address :Incorrectly formatted address"));
}

// Are successful subscriptions replayed after the broker restarts, and a refused one neither recorded nor replayed?
TEST(MqttTransportTest, SubscriptionsReplayedAfterReconnect) {
    log::ScopedCapture capture;
    MosquittoOptions options;
    options.subscribeOnly = {"pt:j1/#"};
    Mosquitto broker(options);
    auto t = connectedTransport(broker);
    auto everything = std::make_shared<MessageCh>(10);
    t->RegisterChannel("router", everything);

    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1"));
    auto refused = t->Subscribe("other/topic");
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(capture.contains("<MqttAd> Can't subscribe. Error :MQTT error [128]")) << capture.text();

    // Two restarts: the first loss reconnects through the transport, later ones through the network thread's back-off.
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(broker.restart());
        EXPECT_TRUE(waitUntil(
            [&] { return countOf(capture.text(), "Connection established with MQTT broker .") == 1 + round; }, 15s))
            << "round " << round;
    }
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    EXPECT_TRUE(probe(peer, *everything, "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1"));
    auto text = capture.text();
    EXPECT_EQ(countOf(text, "<MqttAd> Connection lost with MQTT broker . Error : "), 2u);
    // A replayed refusal would be logged without the tag.
    EXPECT_EQ(countOf(text, "Can't subscribe. Error :"), 1u) << text;
}

// Does the inbox keep arrival order and bound memory when the consumer is slow (the network thread then waits)?
TEST(MqttTransportTest, SlowConsumerKeepsOrder) {
    Mosquitto broker;
    TransportTimings timings = quick();
    timings.inboxCapacity = 4;
    auto t = NewMqttTransport(broker.uri(), "duz-test", "", "", true, 1, 1, timings);
    ASSERT_FALSE(t->Start());
    auto slow = std::make_shared<MessageCh>(0);
    t->RegisterChannel("slow", slow);
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    const int n = 30;
    std::thread sender([&] {
        for (int i = 0; i < n; ++i) peer.publish("pt:j1/mt:evt/rt:ad", R"({"val_t":"int","val":)" + std::to_string(i) + "}");
    });
    for (int i = 0; i < n; ++i) {
        if (i < 10) std::this_thread::sleep_for(20ms);  // a slow consumer: the inbox fills up
        auto m = slow->takeFor(5s);
        ASSERT_TRUE(m.has_value()) << i;
        EXPECT_EQ(std::get<std::int64_t>((*m)->Payload->Value), i);
    }
    sender.join();
}

// With one queue slow and one quick, does each get every message once and in
// arrival order while messages keep coming (straight hand-overs and the
// delivery thread's must not overtake each other or repeat a queue)?
TEST(MqttTransportTest, QueuesOfDifferentSpeedsKeepOrder) {
    Mosquitto broker;
    auto t = connectedTransport(broker);
    auto slow = std::make_shared<MessageCh>(1);
    auto quick = std::make_shared<MessageCh>(1000);
    t->RegisterChannel("a-quick", quick);
    t->RegisterChannel("b-slow", slow);
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    const int n = 200;
    std::thread sender([&] {
        for (int i = 0; i < n; ++i) {
            peer.publish("pt:j1/mt:evt/rt:ad", R"({"val_t":"int","val":)" + std::to_string(i) + "}");
            std::this_thread::sleep_for(1ms);
        }
    });
    auto valueOf = [](const MessagePtr& m) { return std::get<std::int64_t>(m->Payload->Value); };
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(2ms);  // slower than the sender: the slow queue is full most of the time
        auto m = slow->takeFor(5s);
        ASSERT_TRUE(m.has_value()) << i;
        EXPECT_EQ(valueOf(*m), i);
    }
    sender.join();
    for (int i = 0; i < n; ++i) {
        auto m = quick->takeFor(5s);
        ASSERT_TRUE(m.has_value()) << i;
        EXPECT_EQ(valueOf(*m), i);
    }
    EXPECT_FALSE(slow->takeFor(50ms).has_value());
    EXPECT_FALSE(quick->takeFor(0ms).has_value());
}

// Do publications from several threads at once, while messages come in and
// are acknowledged, all reach the broker intact and in each thread's order?
TEST(MqttTransportTest, ConcurrentPublishersWhileReceiving) {
    Mosquitto broker;
    TestClient watcher(broker.uri(), "watcher");
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.subscribe("out/#", 1));
    auto t = connectedTransport(broker);
    auto inbound = std::make_shared<MessageCh>(1000);
    t->RegisterChannel("router", inbound);
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());

    const int threads = 4, each = 150;
    std::vector<std::thread> publishers;
    for (int k = 0; k < threads; ++k)
        publishers.emplace_back([&, k] {
            for (int i = 0; i < each; ++i) {
                auto msg = NewIntMessage("evt.x", "s", i, std::nullopt, std::nullopt, nullptr);
                EXPECT_FALSE(t->PublishToTopic("out/" + std::to_string(k), *msg));
            }
        });
    for (int i = 0; i < each; ++i) peer.publish("pt:j1/mt:cmd/rt:ad", "{}");
    for (auto& p : publishers) p.join();

    auto got = watcher.waitFor(threads * each, 20s);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * each));
    std::vector<int> next(threads, 0);
    for (const auto& r : got) {
        int k = std::stoi(r.topic.substr(4));
        auto decoded = NewMessageFromBytes(r.payload);
        EXPECT_EQ(std::get<std::int64_t>(decoded->Value), next[static_cast<std::size_t>(k)]++) << r.topic;
    }
    for (int i = 0; i < each; ++i) ASSERT_TRUE(inbound->takeFor(5s).has_value()) << i;
}

}  // namespace
}  // namespace duz
