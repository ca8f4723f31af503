#include "buslib/discovery/responder.h"

#include <gtest/gtest.h>

#include "support/mosquitto.h"
#include "base/log.h"

namespace duz {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::TestClient;

const std::string kOwnResource =
    R"({"resource_name":"duzezoridu","resource_type":"ad","resource_full_name":"","description":"",)"
    R"("author":")" DUZ_AUTHOR_EMAIL R"(","version":"1","state":"","app_info":{"services":null},)"
    R"("adapter_info":{"fw_version":"all","technology":"duzezoridu","hw_dependency":null,)"
    R"("network_management_type":"inclusion_exclusion","services":null},"config_required":false,)"
    R"("configs":null,"props":null,"doc_url":"","is_instance_configurable":false,"instance_id":"1"})";

std::string toJson(const Resource& r) {
    json::Writer w;
    writeJson(w, r);
    return w.take();
}

// Is the service's own resource written with every key in order and absent parts as null?
TEST(DiscoveryResourceTest, OwnResourceJson) {
    EXPECT_EQ(toJson(GetDiscoveryResource()), kOwnResource);
}

// Are present lists and maps written as arrays and objects?
TEST(DiscoveryResourceTest, PresentListsAndMaps) {
    Resource r;
    r.AppInfo.Services = std::vector<Service>{};
    r.AdapterInfo.HwDependency = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
    Service s;
    s.Name = "battery";
    r.AdapterInfo.Services = std::vector<Service>{s};
    r.Configs = std::map<std::string, std::string>{};
    auto text = toJson(r);
    EXPECT_NE(text.find(R"("app_info":{"services":[]})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("hw_dependency":{"a":"\u003c1\u003e","b":"2"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("services":[{"name":"battery",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("configs":{},"props":null)"), std::string::npos) << text;
}

// The report as sent, with its fresh time and id (the last two members) blanked.
std::string blankTimeAndId(const std::string& payload) {
    auto pos = payload.rfind(R"(,"ctime":")");
    auto uid = payload.rfind(R"(","uid":")");
    if (pos == std::string::npos || uid == std::string::npos || uid < pos ||
        payload.size() != uid + 9 + 36 + 2 || payload.substr(payload.size() - 2) != "\"}")
        return payload;
    return payload.substr(0, pos) + R"(,"ctime":"T","uid":"U"})";
}

// Is every request on the exact request topic answered once on the report topic, and nothing else?
TEST(DiscoveryResponderTest, AnswersRequestsOnTheExactTopic) {
    log::ScopedCapture capture;
    Mosquitto broker;
    TestClient peer(broker.uri(), "peer");
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.subscribe("pt:j1/mt:evt/rt:discovery"));

    TransportTimings timings;
    timings.retryBase = 1ms;
    auto transport = NewMqttTransport(broker.uri(), "duz-test", "", "", true, 1, 1, timings);
    ASSERT_FALSE(transport->Start());
    // A broader subscription and a queue without filter, as the command router has.
    auto router = std::make_shared<MessageCh>(10);
    transport->RegisterChannel("router", router);
    ASSERT_FALSE(transport->Subscribe("pt:j1/mt:cmd/#"));

    auto responder = NewServiceDiscoveryResponder(transport);
    responder->RegisterResource(GetDiscoveryResource());
    responder->Start();
    EXPECT_TRUE(capture.contains("<MqttAd> Subscribing to topic:pt:j1/mt:cmd/rt:discovery"));

    peer.publish("pt:j1/mt:cmd/rt:discovery", "not json at all");
    auto first = peer.waitFor(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].topic, "pt:j1/mt:evt/rt:discovery");
    EXPECT_EQ(first[0].qos, 1);
    EXPECT_FALSE(first[0].retained);
    EXPECT_EQ(blankTimeAndId(first[0].payload),
              R"({"type":"evt.discovery.report","serv":"system","val_t":"object","val":)" + kOwnResource +
                  R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"T","uid":"U"})");
    EXPECT_TRUE(capture.contains("New responder request"));

    // One level deeper reaches the router but not the responder; the next
    // request is answered after it, so a report for the deeper one would show.
    peer.publish("pt:j1/mt:cmd/rt:discovery/ad:1", R"({"type":"cmd.discovery.request","serv":"system"})");
    peer.publish("pt:j1/mt:cmd/rt:discovery",
                 R"({"type":"cmd.discovery.request","serv":"system","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","uid":"req-1"})");
    auto all = peer.waitFor(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].topic, "pt:j1/mt:evt/rt:discovery");
    auto report = NewMessageFromBytes(all[1].payload);
    EXPECT_EQ(report->CorrelationID, "");
    EXPECT_EQ(report->Type, "evt.discovery.report");
    EXPECT_NE(report->UID, NewMessageFromBytes(all[0].payload)->UID);

    std::vector<std::string> routed;
    while (auto m = router->takeFor(1s)) {
        routed.push_back((*m)->Topic);
        if (routed.size() == 3) break;
    }
    EXPECT_EQ(routed, (std::vector<std::string>{"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery/ad:1",
                                                "pt:j1/mt:cmd/rt:discovery"}));
    // No third report follows (a report takes milliseconds).
    EXPECT_EQ(peer.waitFor(3, 300ms).size(), 2u);
}

}  // namespace
}  // namespace duz
