// The service's broker link end to end: hostile reply topics.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/mosquitto.h"
#include "support/service_process.h"

namespace {

using duz::testing::eventually;
using duz::testing::Mosquitto;
using duz::testing::ServiceProcess;
using duz::testing::TempDir;
using duz::testing::TestClient;
using Json = nlohmann::json;

constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1";
constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1";

// Resident memory of a process in KiB (0 when unknown).
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class BrokerLinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(bus.connect());
        ASSERT_TRUE(bus.subscribe("#"));
        Json c = {{"instance_address", "1"}, {"mqtt_server_uri", broker.uri()}, {"mqtt_server_username", ""},
                  {"mqtt_server_password", ""}, {"mqtt_client_id_prefix", "duzezoridu-link"}, {"log_file", ""},
                  {"log_level", "info"}, {"log_format", ""}, {"duzezoridu_ip", ""}, {"duzezoridu_port", "502"},
                  {"poll_frequency", 30}, {"duzezoridu_password", ""}};
        work.write("data/config.json", c.dump());
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(eventually([&] { return !replies("evt.thing.exclusion_report").empty(); })) << service.log();
    }

    std::vector<duz::testing::Received> replies(const std::string& type) {
        std::vector<duz::testing::Received> out;
        for (const auto& r : bus.received()) {
            auto j = Json::parse(r.payload, nullptr, false);
            if (j.is_object() && j.value("type", "") == type) out.push_back(r);
        }
        return out;
    }

    void getState(const std::string& uid, const std::string& respTo) {
        Json m = {{"type", "cmd.app.get_state"}, {"serv", "duzezoridu"}, {"val_t", "null"}, {"val", nullptr},
                  {"uid", uid},                  {"resp_to", respTo}};
        ASSERT_TRUE(bus.publish(kAdapterCmd, m.dump()));
    }

    // The topic the reply to uid came on, once it came.
    std::string replyTopic(const std::string& uid) {
        std::string topic;
        eventually([&] {
            for (const auto& r : bus.received()) {
                auto j = Json::parse(r.payload, nullptr, false);
                if (j.is_object() && j.value("corid", "") == uid && j.value("type", "") != "cmd.app.get_state") {
                    topic = r.topic;
                    return true;
                }
            }
            return false;
        });
        return topic;
    }

    Mosquitto broker;
    TestClient bus{broker.uri(), "link-observer"};
    TempDir work;
    ServiceProcess service{work};
};

// Is a reply topic MQTT cannot carry (too long for its 16-bit length) answered on the adapter's event topic, with nothing under the smuggled topic, the connection kept and memory flat?
TEST_F(BrokerLinkE2E, OverlongReplyTopics) {
    const std::string injected = "pt:j1/mt:evt/rt:x/injected";
    const struct {
        const char* uid;
        std::string respTo;
    } cases[] = {
        {"wraps-to-prefix", injected + std::string(65536, 'x')},  // 65,562 bytes: length mod 65,536 = 26
        {"just-too-long", std::string(65536, 'y')},
        {"seventy-thousand", injected + std::string(70000 - injected.size(), 'z')},
    };
    for (const auto& c : cases) {
        getState(c.uid, c.respTo);
        EXPECT_EQ(replyTopic(c.uid), kAdapterEvt) << c.uid;
    }

    // Many more: the service's memory stays where it was.
    getState("warm-up", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    ASSERT_EQ(replyTopic("warm-up"), "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    [[maybe_unused]] const long before = residentKiB(service.pid());
    const int n = 150;
    for (int i = 0; i < n; ++i) getState("bulk-" + std::to_string(i), cases[2].respTo);
    EXPECT_EQ(replyTopic("bulk-" + std::to_string(n - 1)), kAdapterEvt);
    [[maybe_unused]] const long after = residentKiB(service.pid());
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory in quarantine: resident size grows there by design.)
    EXPECT_LT(after - before, 10 * 1024) << before << " KiB -> " << after << " KiB";
#endif

    // Still connected: an ordinary reply topic is served, and nothing ever came under another topic.
    getState("after", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    EXPECT_EQ(replyTopic("after"), "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    for (const auto& r : bus.received()) {
        EXPECT_TRUE(r.topic == kAdapterEvt || r.topic == kAdapterCmd || r.topic == "pt:j1/mt:rsp/rt:app/rn:tester/ad:1")
            << r.topic.substr(0, 60);
    }
    EXPECT_EQ(service.log().find("Connection lost"), std::string::npos) << service.log();
    EXPECT_EQ(broker.log().find("duzezoridu-link disconnected"), std::string::npos);
    EXPECT_TRUE(service.alive());
}

}  // namespace
