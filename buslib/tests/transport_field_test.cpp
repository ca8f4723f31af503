// The transport against brokers as the field has them: late, restarting
// before an acknowledgement, requiring a login, behind TLS.
#include <gtest/gtest.h>

#include "base/log.h"
#include "buslib/mqtt_transport.h"
#include "support/mosquitto.h"
#include "support/scripted_broker.h"
#include "support/tls_files.h"

namespace duz {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::MosquittoOptions;
using testing::ScriptedBroker;
using testing::TempDir;
using testing::TestCa;
using testing::TestClient;
using testing::waitUntil;

TransportTimings quick() {
    TransportTimings t;
    t.retryBase = 1ms;
    t.receiveChTimeout = 2s;
    t.subscribeTimeout = 5s;
    t.reconnectMin = 20ms;
    t.reconnectMax = 200ms;
    return t;
}

std::size_t countOf(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

Address adapterAddress(const std::string& name) { return {"", "", "evt", "ad", name, "1", "", ""}; }

std::shared_ptr<VozuMessage> report() {
    return NewStringMessage("evt.x.report", "s", "v", std::nullopt, std::nullopt, nullptr);
}

// Which topics may be published on?
TEST(TopicErrorTest, Table) {
    struct Case {
        std::string topic;
        bool ok;
    };
    const Case cases[] = {
        {"pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1", true},
        {"a/\xc3\xbc/b", true},                   // UTF-8
        {std::string(65535, 'a'), true},          // the longest
        {"", false},
        {std::string(65536, 'a'), false},         // one byte too many: the length field would wrap
        {"pt:j1/mt:evt/rt:x/injected" + std::string(65536, 'x'), false},
        {std::string("a\0b", 3), false},
        {"a/+/b", false},
        {"a/#", false},
        {"a/\xff", false},                        // not UTF-8
        {"a/\xc3", false},                        // cut sequence
        {"a/\x01", false},                        // control character
    };
    for (const auto& c : cases) EXPECT_EQ(!TopicError(c.topic).has_value(), c.ok) << c.topic.substr(0, 40);
}

// With the broker up only after Start gave up, do both announcements reach it, in order, while a plain publication made meanwhile is dropped?
TEST(MqttTransportFieldTest, AnnouncementsReachALateBroker) {
    log::ScopedCapture capture;
    MosquittoOptions options;
    options.startNow = false;
    Mosquitto broker(options);
    auto t = NewMqttTransport(broker.uri(), "duz-late", "", "", true, 1, 1, quick());
    ASSERT_TRUE(t->Start());
    auto first = adapterAddress("first");
    auto second = adapterAddress("second");
    EXPECT_FALSE(t->PublishAnnouncement(first, *report()));
    EXPECT_FALSE(t->PublishAnnouncement(second, *report()));
    EXPECT_TRUE(t->PublishToTopic("plain/while-down", *report()));  // refused, not kept

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(waitUntil([&] { return countOf(broker.log(), "Received PUBLISH from duz-late") >= 2; }, 15s))
        << broker.log();
    ASSERT_TRUE(waitUntil([&] { return t->IsConnected(); }));
    EXPECT_FALSE(t->PublishToTopic("plain/after", *report()));
    ASSERT_TRUE(waitUntil([&] { return broker.log().find("'plain/after'") != std::string::npos; }));
    auto log = broker.log();
    auto atFirst = log.find("'pt:j1/mt:evt/rt:ad/rn:first/ad:1'");
    auto atSecond = log.find("'pt:j1/mt:evt/rt:ad/rn:second/ad:1'");
    ASSERT_NE(atFirst, std::string::npos);
    ASSERT_NE(atSecond, std::string::npos);
    EXPECT_LT(atFirst, atSecond);
    EXPECT_EQ(countOf(log, "rn:first/ad:1'"), 1u);
    EXPECT_EQ(log.find("plain/while-down"), std::string::npos);
}

// When the connection drops before the broker acknowledged, is the announcement sent again on the next connection, and a plain publication of the old one not?
TEST(MqttTransportFieldTest, UnacknowledgedAnnouncementSentAgain) {
    log::ScopedCapture capture;
    ScriptedBroker broker;
    auto t = NewMqttTransport(broker.uri(), "duz-test", "", "", true, 1, 1, quick());
    ASSERT_FALSE(t->Start());
    auto ann = adapterAddress("announced");
    ASSERT_FALSE(t->PublishAnnouncement(ann, *report()));
    ASSERT_FALSE(t->PublishToTopic("plain/old", *report()));
    ASSERT_TRUE(waitUntil([&] {
        auto bytes = broker.bytesOf(0);
        return bytes.find("rn:announced") != std::string::npos && bytes.find("plain/old") != std::string::npos;
    }));

    broker.dropConnection();
    ASSERT_TRUE(waitUntil([&] { return broker.bytesOf(1).find("rn:announced") != std::string::npos; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return !t->PublishToTopic("plain/marker", *report()); }));
    ASSERT_TRUE(waitUntil([&] { return broker.bytesOf(1).find("plain/marker") != std::string::npos; }));
    EXPECT_EQ(broker.bytesOf(1).find("plain/old"), std::string::npos);
    EXPECT_TRUE(capture.contains("<MqttAd> Connection lost with MQTT broker . Error : "));
}

// Does Stop write what was queued, end with a DISCONNECT, and leave a transport that refuses work without crashing?
TEST(MqttTransportFieldTest, StopFlushesAndDisconnects) {
    Mosquitto broker;
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("out/#"));
    auto t = NewMqttTransport(broker.uri(), "duz-stop", "", "", true, 1, 1, quick());
    ASSERT_FALSE(t->Start());
    auto inbox = std::make_shared<MessageCh>(5);
    t->RegisterChannel("all", inbox);
    const int n = 50;
    for (int i = 0; i < n; ++i) ASSERT_FALSE(t->PublishToTopic("out/" + std::to_string(i), *report()));
    t->Stop();
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(peer.waitFor(n).size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(waitUntil([&] { return broker.log().find("Received DISCONNECT from duz-stop") != std::string::npos; }))
        << broker.log();
    EXPECT_TRUE(t->PublishToTopic("out/late", *report()));
    EXPECT_TRUE(t->Subscribe("in/#"));
    t->Stop();
}

// With a broker that requires a login: do the right credentials connect, and do wrong ones give a clear line without the password while the transport keeps trying?
TEST(MqttTransportFieldTest, Login) {
    MosquittoOptions options;
    options.users = {{"svc", "right-secret"}};
    Mosquitto broker(options);
    {
        auto t = NewMqttTransport(broker.uri(), "duz-login", "svc", "right-secret", true, 1, 1, quick());
        EXPECT_FALSE(t->Start());
    }
    log::ScopedCapture capture;
    auto t = NewMqttTransport(broker.uri(), "duz-login", "svc", "wrong-secret", true, 1, 1, quick());
    auto err = t->Start();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->text.find("not authorised"), std::string::npos) << err->text;
    EXPECT_TRUE(waitUntil(
        [&] { return countOf(capture.text(), "<MqttAd> Can't connect to broker, next attempt in ") >= 2; }));
    EXPECT_NE(capture.text().find("not authorised"), std::string::npos);
    EXPECT_EQ(capture.text().find("secret"), std::string::npos);
    EXPECT_FALSE(t->IsConnected());
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca.ok());
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(ca.issue("server", "IP:127.0.0.1"));
        ASSERT_TRUE(ca.issue("elsewhere", "DNS:broker.elsewhere.example"));
        ASSERT_TRUE(ca.issue("client", "DNS:duz-client"));
    }
    MosquittoOptions tlsBroker(const std::string& cert) {
        MosquittoOptions o;
        o.tls = MosquittoOptions::Tls{ca.caFile(), dir.file(cert + ".pem"), dir.file(cert + ".key")};
        return o;
    }
    MqttTlsFiles files(const std::string& caFile) { return {caFile, dir.file("client.pem"), dir.file("client.key")}; }

    TempDir dir;
    TestCa ca{dir, "test-ca"};
    TestCa other{dir, "other-ca"};
};

// Over TLS with the broker's CA and a client certificate, does a publication arrive, through both URI forms?
TEST_F(TlsTest, ConnectsAndPublishes) {
    Mosquitto broker(tlsBroker("server"));
    ASSERT_TRUE(broker.running()) << broker.log();
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("tls/#"));
    for (std::string scheme : {"ssl", "mqtts"}) {
        auto uri = scheme + "://127.0.0.1:" + std::to_string(broker.tlsPort());
        auto t = NewMqttTransport(uri, "duz-" + scheme, "", "", true, 1, 1, quick(), files(ca.caFile()));
        auto err = t->Start();
        ASSERT_FALSE(err) << err->text;
        EXPECT_FALSE(t->PublishToTopic("tls/" + scheme, *report()));
    }
    auto got = peer.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "tls/ssl");
    EXPECT_EQ(got[1].topic, "tls/mqtts");
}

// Are a foreign CA, the system's CA store (which does not hold the test CA), a certificate for another host name and a missing file refused with a clear reason?
TEST_F(TlsTest, RefusesWhatCannotBeVerified) {
    Mosquitto broker(tlsBroker("server"));
    Mosquitto misnamed(tlsBroker("elsewhere"));
    ASSERT_TRUE(broker.running() && misnamed.running());
    auto uri = [](const Mosquitto& b) { return "ssl://127.0.0.1:" + std::to_string(b.tlsPort()); };
    struct Case {
        std::string name, uri;
        MqttTlsFiles files;
        std::string reason;
    } cases[] = {
        {"foreign CA", uri(broker), files(other.caFile()), "certificate verify failed"},
        {"system CA store", uri(broker), files(""), "certificate verify failed"},
        {"host name", uri(misnamed), files(ca.caFile()), "host name verification failed"},
        {"missing CA file", uri(broker), files(dir.file("none.pem")), "none.pem"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        auto t = NewMqttTransport(c.uri, "duz-tls", "", "", true, 1, 1, quick(), c.files);
        auto err = t->Start();
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_NE(err->text.find(c.reason), std::string::npos) << c.name << ": " << err->text;
        EXPECT_FALSE(t->IsConnected()) << c.name;
    }
}

}  // namespace
}  // namespace duz
