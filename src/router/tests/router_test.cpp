#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "buslib/mqtt_transport.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "router/from_vozu.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "base/log.h"

namespace {

using duz::testing::Mosquitto;
using duz::testing::TempDir;
using duz::testing::TestClient;
using Json = nlohmann::json;

constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1";

// A router on a real broker, with the battery side's two queues read by a test thread.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        work.write("data/config.json",
                   R"({"duzezoridu_ip":"10.0.0.1","duzezoridu_port":"1502","duzezoridu_password":"1111",)"
                   R"("mqtt_server_password":"broker-secret","log_level":"debug","poll_frequency":30})");
        work.write("defaults/app-manifest.json",
                   R"({"configs":[],"app_state":{"app":"file"},"config_state":{"z":1,"a":[true]},"Extra":1})");
        configs = duz::NewConfigs(work.path()).value;
        ASSERT_FALSE(configs->LoadFromFile());
        transport = duz::NewMqttTransport(broker.uri(), "router-test", "", "", true, 1, 1);
        ASSERT_FALSE(transport->Start());
        router = duz::NewFromVozuRouter(transport, lifecycle, configs);
        router->Start(handling, settings);
        ASSERT_TRUE(bus.connect());
        ASSERT_TRUE(bus.subscribe("pt:j1/mt:evt/#"));
        ASSERT_TRUE(bus.subscribe("reply/#"));
        taker = std::thread([this] {
            for (;;) {
                auto s = settings->take();
                if (s.Ip == "stop") return;
                std::lock_guard lock(mu);
                handedOver.push_back(s);
            }
        });
    }

    void TearDown() override {
        settings->put({"stop", "", ""});
        taker.join();
        router.reset();
        duz::log::setLevel(duz::log::Level::Trace);
    }

    std::string send(const std::string& type, const std::string& valT, const Json& val, const std::string& respTo = "") {
        std::string uid = "uid-" + std::to_string(++count);
        Json m = {{"type", type}, {"serv", "duzezoridu"}, {"val_t", valT}, {"val", val}, {"uid", uid}};
        if (!respTo.empty()) m["resp_to"] = respTo;
        EXPECT_TRUE(bus.publish(kAdapterCmd, m.dump()));
        return uid;
    }

    // The reply to uid, after a later get_state has been answered (so a missing reply is really missing).
    std::optional<Json> replyTo(const std::string& uid) {
        std::string fence = send("cmd.app.get_state", "null", nullptr);
        std::optional<Json> found;
        bool fenced = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fenced && std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : bus.received()) {
                Json j = Json::parse(r.payload, nullptr, false);
                if (!j.is_object()) continue;
                if (j.value("corid", "") == uid) found = j;
                if (j.value("corid", "") == fence) fenced = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(fenced);
        return found;
    }

    std::vector<duz::client::DuzezOriduConfig> handed() {
        std::lock_guard lock(mu);
        return handedOver;
    }

    duz::log::ScopedCapture capture;
    Mosquitto broker;
    TempDir work;
    std::shared_ptr<duz::Configs> configs;
    std::shared_ptr<duz::Lifecycle> lifecycle = duz::NewAppLifecycle();
    std::shared_ptr<duz::MqttTransport> transport;
    std::shared_ptr<duz::MessageCh> handling = std::make_shared<duz::MessageCh>(0);
    std::shared_ptr<duz::ConfigurationCh> settings = std::make_shared<duz::ConfigurationCh>(0);
    std::shared_ptr<duz::FromVozuRouter> router;
    TestClient bus{broker.uri(), "router-observer"};
    std::thread taker;
    std::mutex mu;
    std::vector<duz::client::DuzezOriduConfig> handedOver;
    int count = 0;
};

// Do new settings without a password keep the stored one, and carry the stored port rather than the request's?
TEST_F(RouterTest, ExtendedSetKeepsStoredPasswordAndPort) {
    auto r = replyTo(send("cmd.config.extended_set", "object", Json::parse(R"({"duzezoridu_ip":"10.0.0.2","duzezoridu_port":"9"})")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"]["op_status"], "ok");
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].Ip, "10.0.0.2");
    EXPECT_EQ(handed()[0].Password, "1111");
    EXPECT_EQ(handed()[0].Port, "1502");
    EXPECT_EQ(configs->IP, "10.0.0.2");
    EXPECT_EQ(configs->Port, "1502");
    // The debug line shows the settings without either password.
    EXPECT_TRUE(capture.contains("App reconfigured . New parameters : &{"));
    EXPECT_FALSE(capture.contains("1111"));
    EXPECT_FALSE(capture.contains("broker-secret"));

    // A new password is taken; an empty stored port becomes 502.
    configs->Port = "";
    r = replyTo(send("cmd.config.extended_set", "object", Json::parse(R"({"duzezoridu_ip":"h","duzezoridu_password":"-1"})")));
    ASSERT_TRUE(r);
    ASSERT_EQ(handed().size(), 2u);
    EXPECT_EQ(handed()[1].Password, "-1");
    EXPECT_EQ(handed()[1].Port, "502");
    EXPECT_NE(work.read("data/config.json").find(R"("duzezoridu_password":"-1")"), std::string::npos);

    // Refused: not a number, or a value of the wrong kind.
    r = replyTo(send("cmd.config.extended_set", "object", Json::parse(R"({"duzezoridu_ip":"x","duzezoridu_password":"12a"})")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"]["op_status"], "error");
    EXPECT_FALSE(replyTo(send("cmd.config.extended_set", "object", Json::parse(R"({"duzezoridu_ip":5})"))));
    EXPECT_TRUE(capture.contains("Can't parse configuration object"));
    EXPECT_EQ(handed().size(), 2u);
    EXPECT_EQ(configs->IP, "h");
}

struct LevelCase {
    Json value;
    const char* logged;  // the confirmation line, or "" for none
    const char* stored;  // "log_level" afterwards
    duz::log::Level level;
};

// Which values change the log level, what is stored and what is confirmed?
TEST_F(RouterTest, SetLogLevel) {
    const LevelCase cases[] = {
        // The confirmation is an info line written at the new level: below info it is not shown.
        {"warn", "", "warn", duz::log::Level::Warning},
        {"DEBUG", "Log level updated to = debug", "DEBUG", duz::log::Level::Debug},
        {"Info", "Log level updated to = info", "Info", duz::log::Level::Info},
        {"error", "", "error", duz::log::Level::Error},
        {"loud", "", "error", duz::log::Level::Trace},
        {5, "", "error", duz::log::Level::Trace},
    };
    for (const auto& c : cases) {
        capture.sink().clear();
        duz::log::setLevel(duz::log::Level::Trace);
        EXPECT_FALSE(replyTo(send("cmd.log.set_level", c.value.is_string() ? "string" : "int", c.value))) << c.value;
        if (*c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.value;
        } else {
            EXPECT_FALSE(capture.contains("Log level updated")) << c.value;
        }
        EXPECT_EQ(configs->LogLevel, c.stored) << c.value;
        EXPECT_EQ(duz::log::level(), c.level) << c.value;
    }
}

// Is the manifest sent as in the file, or with live states and settings for "manifest_state", and not at all on errors?
TEST_F(RouterTest, Manifest) {
    auto r = replyTo(send("cmd.app.get_manifest", "string", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"]["app_state"]["app"], "file");
    EXPECT_EQ((*r)["val"]["config_state"], Json::parse(R"({"a":[true],"z":1})"));
    EXPECT_FALSE((*r)["val"].contains("Extra"));

    r = replyTo(send("cmd.app.get_manifest", "string", "manifest_state", "reply/m"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"]["app_state"]["app"], "STARTING");
    EXPECT_EQ((*r)["val"]["config_state"]["duzezoridu_ip"], "10.0.0.1");
    EXPECT_EQ((*r)["val"]["config_state"]["duzezoridu_password"], "");
    EXPECT_EQ((*r)["val"]["config_state"]["mqtt_server_password"], "");

    EXPECT_FALSE(replyTo(send("cmd.app.get_manifest", "int", 5)));
    EXPECT_TRUE(capture.contains("Incorrect request format "));
    std::filesystem::remove(work.file("defaults/app-manifest.json"));
    EXPECT_FALSE(replyTo(send("cmd.app.get_manifest", "string", "manifest_state")));
    EXPECT_TRUE(capture.contains("Failed to load manifest file .Error :open "));
}

// Are login and tokens answered by the status rule, and their values kept out of the log?
TEST_F(RouterTest, LoginAndTokens) {
    auto r = replyTo(send("cmd.auth.set_tokens", "object", Json::parse(R"({"access_token":"a","refresh_token":""})")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"]["status"], "ERROR");
    EXPECT_EQ(lifecycle->GetAllStates().Auth, "NA");
    r = replyTo(send("cmd.auth.set_tokens", "object", Json::parse(R"({"access_token":"tok-a","refresh_token":"tok-r","expires_in":5})")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["val"], Json::parse(R"({"status":"AUTHENTICATED","error_text":"","error_code":""})"));
    EXPECT_EQ(lifecycle->GetAllStates().Auth, "AUTHENTICATED");
    EXPECT_FALSE(replyTo(send("cmd.auth.set_tokens", "object", Json::parse(R"({"expires_in":"soon"})"))));
    EXPECT_FALSE(replyTo(send("cmd.auth.login", "string", "text")));
    EXPECT_TRUE(capture.contains("Incorrect login message "));
    EXPECT_FALSE(capture.contains("tok-a"));
}

// What do thing-delete, foreign services and the adapter's own events do?
TEST_F(RouterTest, IgnoredAndLoggedCommands) {
    EXPECT_FALSE(replyTo(send("cmd.thing.delete", "str_map", Json::parse(R"({"address":"42"})"))));
    EXPECT_TRUE(capture.contains("INFO\x1b[0m["));
    EXPECT_TRUE(capture.contains("] 42 "));
    EXPECT_FALSE(replyTo(send("cmd.thing.delete", "str_map", Json::parse(R"({"x":"1"})"))));
    EXPECT_TRUE(capture.contains("Incorrect address"));
    EXPECT_FALSE(replyTo(send("cmd.thing.delete", "int_map", Json::parse(R"({"address":1})"))));
    EXPECT_TRUE(capture.contains("Wrong msg format"));
    // A reply of the adapter itself coming back is ignored; so is a foreign service.
    EXPECT_FALSE(replyTo(send("evt.app.config_report", "object", Json::object())));
    bus.publish(kAdapterCmd, R"({"type":"cmd.app.get_state","serv":"Duzezoridu","uid":"foreign"})");
    EXPECT_FALSE(replyTo("foreign"));
}

}  // namespace
