// The service end to end: the real executable against a real mosquitto broker
// and the battery simulator, with a libmosquitto client on the bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <nlohmann/json.hpp>

#include "support/battery_sim.h"
#include "support/mosquitto.h"
#include "support/service_process.h"

namespace {

using duz::testing::BatterySim;
using duz::testing::eventually;
using duz::testing::Mosquitto;
using duz::testing::Received;
using duz::testing::ServiceProcess;
using duz::testing::TempDir;
using duz::testing::TestClient;
using Json = nlohmann::json;

// Topics of the adapter at address 1, matching instance_address "1" in writeConfig; replies
// without resp_to are expected on the event topic.
constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1";
constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1";

// Known register contents, and what they decode to.
const std::vector<std::string> kRegisters = {
    "--fixed", "--password", "4321",
    "--set", "input:72=0xFA24",   // BatteryPower -1500 W
    "--set", "input:70=5120",     // BatteryVoltage 51.2 V
    "--set", "input:71=0xFF9C",   // BatteryCurrent -1.0 A
    "--set", "input:83=1234",     // BatteryOutputEnergy 123.4 kWh
    "--set", "input:28=56",       // BatteryEnergyToday 5.6 kWh
    "--set", "input:26=0x1027", "--set", "input:27=0",  // EnergyFromGrid 10 27 00 00: 100 kWh
    "--set", "input:24=0x2C01", "--set", "input:25=0",  // EnergyToGrid 2C 01 00 00: 3 kWh
    "--set", "input:22=300",      // PowerToGrid 300 W
    "--set", "input:11=1000", "--set", "input:12=500",  // solar 1500 W
    "--set", "input:54=123",      // SolarEnergyToday 12.3 kWh
    "--set", "holding:222=99",    // BatteryHealth
    "--set", "input:80=80",       // BatteryCapacity
    "--set", "input:74=0xFFFD",   // BatteryTemperature -3 C
    "--set", "input:84=68",       // BatteryWarning: over-voltage and temperature rise
    "--set", "holding:185=2",     // not under remote control yet
    "--set", "holding:284=0",
};

// A received message with its payload parsed without exceptions; invalid JSON yields a value that
// is not an object, so callers check is_object before reading fields.
struct Parsed {
    std::string topic;
    Json json;
};

Parsed parse(const Received& r) { return {r.topic, Json::parse(r.payload, nullptr, false)}; }

class ServiceE2E : public ::testing::Test {
protected:
    // The broker and battery simulator must be up before the bus client subscribes to all pt:j1
    // topics, and that subscription must exist before the service starts, so the earliest reports
    // are captured.
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(battery.start()) << battery.lastError();
        ASSERT_TRUE(bus.connect());
        ASSERT_TRUE(bus.subscribe("pt:j1/#"));
        work.write("defaults/app-manifest.json",
                   TempDir::readFile(std::string(DUZ_SOURCE_DIR) + "/defaults/app-manifest.json"));
        work.write("defaults/config.json", TempDir::readFile(std::string(DUZ_SOURCE_DIR) + "/defaults/config.json"));
        // The password 4321 matches the simulator's --password in kRegisters, so the service's
        // unlock writes carry the expected value.
        writeConfig(battery.host(), battery.portText(), "4321");
    }

    // poll_frequency 1 keeps polling passes within the tests' timeouts, and the empty log_file
    // leaves the service's log on standard error as SetupLog describes.
    void writeConfig(const std::string& ip, const std::string& port, const std::string& password) {
        Json c = {{"instance_address", "1"},   {"mqtt_server_uri", broker.uri()},
                  {"mqtt_server_username", ""}, {"mqtt_server_password", "broker-secret"},
                  {"mqtt_client_id_prefix", "duzezoridu-e2e"},
                  {"log_file", ""},             {"log_level", "debug"},
                  {"log_format", ""},           {"configured_at", ""},
                  {"configured_by", ""},        {"duzezoridu_ip", ip},
                  {"duzezoridu_port", port},    {"poll_frequency", 1},
                  {"duzezoridu_password", password}};
        work.write("data/config.json", c.dump());
    }

    // Messages seen on the bus so far that match type (and service, when given).
    std::vector<Parsed> seen(const std::string& type, const std::string& service = "") {
        // Rescans everything received so far on each call, so results only grow between calls;
        // payloads that are not JSON objects are skipped.
        std::vector<Parsed> out;
        for (const auto& r : bus.received()) {
            Parsed p = parse(r);
            if (!p.json.is_object()) continue;
            if (p.json.value("type", "") != type) continue;
            if (!service.empty() && p.json.value("serv", "") != service) continue;
            out.push_back(p);
        }
        return out;
    }

    bool waitForCount(const std::string& type, const std::string& service, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        // Polls seen until at least n messages match; an empty service matches any serv.
        return eventually([&] { return seen(type, service).size() >= n; }, timeout);
    }

    // Publishes a command to the adapter and returns its uid.
    std::string command(const std::string& type, const std::string& valT, const Json& val,
                        const std::string& respTo = "", const std::string& serv = "duzezoridu",
                        const std::string& topic = kAdapterCmd) {
        // uids req-1, req-2 and so on are unique within a test, so replyTo can find a reply by
        // corid alone.
        std::string uid = "req-" + std::to_string(++requests);
        Json m = {{"type", type}, {"serv", serv}, {"val_t", valT}, {"val", val}, {"props", nullptr},
                  {"tags", nullptr}, {"uid", uid}, {"ctime", "2026-12-16T00:00:00Z"}};
        // resp_to is omitted entirely when empty, which is the case where replies are expected on
        // the adapter's event topic.
        if (!respTo.empty()) m["resp_to"] = respTo;
        EXPECT_TRUE(bus.publish(topic, m.dump()));
        return uid;
    }

    // The reply to a request uid, on any topic.
    std::optional<Parsed> replyTo(const std::string& uid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Returns the first received message whose corid equals uid, or nothing after the timeout;
        // a short timeout is used to assert that no reply came.
        std::optional<Parsed> found;
        eventually(
            [&] {
                for (const auto& r : bus.received()) {
                    Parsed p = parse(r);
                    if (p.json.is_object() && p.json.value("corid", "") == uid) {
                        found = p;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    void startService() {
        ASSERT_TRUE(service.start());
        // The inclusion report marks the end of start-up; tests send commands only after it.
        ASSERT_TRUE(waitForCount("evt.thing.inclusion_report", "duzezoridu", 1)) << service.log();
    }

    Mosquitto broker;
    BatterySim battery{kRegisters};
    TestClient bus{broker.uri(), "e2e-observer"};
    TempDir work;
    ServiceProcess service{work};
    int requests = 0;
};

// Does a start publish the exclusion report first, then the inclusion report and the eleven reports with
// values decoded from the registers, after bringing the battery under remote control?
TEST_F(ServiceE2E, StartupAndFirstPass) {
    startService();
    // The second alarm_heat report is the last of the eleven expected below, so once it arrives
    // the whole first pass is on the bus.
    ASSERT_TRUE(waitForCount("evt.alarm.report", "alarm_heat", 2)) << service.log();

    // The order on the bus: exclusion, inclusion, then the reports of the first pass.
    std::vector<Parsed> all;
    // bus.received() is in arrival order from the first message, so index 0 and 1 are the two
    // thing reports and 2 to 12 the first pass, hence at least 13.
    for (const auto& r : bus.received()) all.push_back(parse(r));
    ASSERT_GE(all.size(), 13u);
    EXPECT_EQ(all[0].json["type"], "evt.thing.exclusion_report");
    EXPECT_EQ(all[0].topic, kAdapterEvt);
    EXPECT_EQ(all[0].json["val"], Json::parse(R"({"address":"1"})"));
    EXPECT_EQ(all[1].json["type"], "evt.thing.inclusion_report");
    EXPECT_EQ(all[1].topic, kAdapterEvt);
    EXPECT_EQ(all[1].json["val"]["services"].size(), 6u);

    struct Expected {
        const char* type;
        const char* service;
    };
    const Expected order[] = {
        {"evt.meter_ext.report", "battery_charge_ctrl"}, {"evt.meter_ext.report", "inverter_grid_conn"},
        {"evt.meter_ext.report", "inverter_solar_conn"}, {"evt.lvl.report", "battery"},
        {"evt.sensor.report", "battery"},                {"evt.health.report", "battery"},
        {"evt.mode.report", "battery_charge_ctrl"},      {"evt.alarm.report", "alarm_power"},
        {"evt.alarm.report", "alarm_power"},             {"evt.alarm.report", "alarm_heat"},
        {"evt.alarm.report", "alarm_heat"},
    };
    for (size_t i = 0; i < 11; ++i) {
        const Parsed& p = all[2 + i];
        EXPECT_EQ(p.json["type"], order[i].type) << i;
        EXPECT_EQ(p.json["serv"], order[i].service) << i;
        // Each report goes to the device topic of its service, e.g. ".../ad:1/sv:battery/ad:1".
        EXPECT_EQ(p.topic, std::string("pt:j1/mt:evt/rt:dev/rn:duzezoridu/ad:1/sv:") + order[i].service + "/ad:1") << i;
    }
    const Json batteryMeter = all[2].json["val"];
    // A battery power of -1500 W shows up as p_export 1500 with p_import 0, so the sign picks the
    // side.
    EXPECT_DOUBLE_EQ(batteryMeter["dc_p"].get<double>(), -1500);
    EXPECT_DOUBLE_EQ(batteryMeter["p_import"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(batteryMeter["p_export"].get<double>(), 1500);
    EXPECT_NEAR(batteryMeter["dc_u"].get<double>(), 51.2, 1e-9);
    EXPECT_NEAR(batteryMeter["dc_i"].get<double>(), -1.0, 1e-9);
    EXPECT_NEAR(batteryMeter["e_export"].get<double>(), 123.4, 1e-9);
    EXPECT_NEAR(batteryMeter["last_e_export"].get<double>(), 5.6, 1e-9);
    // Seven fields exactly: dc_p, p_import, p_export, dc_u, dc_i, e_export and last_e_export.
    EXPECT_EQ(batteryMeter.size(), 7u);
    EXPECT_EQ(all[2].json["src"], "duzezoridu");
    const Json grid = all[3].json["val"];
    EXPECT_NEAR(grid["e_import"].get<double>(), 3.0, 1e-9);    // from EnergyToGrid
    EXPECT_NEAR(grid["e_export"].get<double>(), 100.0, 1e-9);  // from EnergyFromGrid
    EXPECT_DOUBLE_EQ(grid["p_export"].get<double>(), 300);
    EXPECT_DOUBLE_EQ(grid["p_import"].get<double>(), 0);
    const Json solar = all[4].json["val"];
    EXPECT_EQ(solar, Json::parse(R"({"last_e_export":12.3,"p_export":1500})"));
    EXPECT_EQ(all[5].json["val"], 80);
    EXPECT_EQ(all[6].json["val"], -3);
    EXPECT_EQ(all[6].json["props"], Json::parse(R"({"unit":"C"})"));
    EXPECT_EQ(all[7].json["val"], 99);
    EXPECT_EQ(all[8].json["val"], "idle");
    EXPECT_EQ(all[9].json["val"], Json::parse(R"({"event":"over_voltage","status":"activ"})"));
    EXPECT_EQ(all[10].json["val"], Json::parse(R"({"event":"voltage_drop","status":"deactiv"})"));
    EXPECT_EQ(all[11].json["val"], Json::parse(R"({"event":"temp_rise","status":"activ"})"));
    EXPECT_EQ(all[12].json["val"], Json::parse(R"({"event":"underheat","status":"deactiv"})"));
    // The battery meter report carries src, the last alarm report does not.
    EXPECT_FALSE(all[12].json.contains("src"));

    // The battery saw the unlock, remote control and idle mode before any measurement.
    ASSERT_TRUE(battery.waitForRequests(6));
    auto requests = battery.requests();
    ASSERT_GE(requests.size(), 6u);
    const std::vector<std::string> init = {"fc=3 addr=185 qty=1", "fc=6 addr=0 value=4321", "fc=6 addr=0 value=4321",
                                           "fc=6 addr=185 value=5", "fc=6 addr=284 value=9", "fc=3 addr=284 qty=1"};
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 6), init);

    // Standard output holds the work directory line, then tick lines only.
    std::string out = service.out();
    const std::string first = "Work dir  " + work.path() + "\n";
    // Standard output must begin with the work directory line followed directly by a tick line,
    // and every later line must be a tick line too.
    ASSERT_EQ(out.rfind(first + "----Tick: ", 0), 0u) << out;
    std::istringstream lines(out.substr(first.size()));
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("----Tick: ", 0), 0u) << line;
    EXPECT_NE(service.log().find("Connected"), std::string::npos);
}

// Is each app-management command answered as it should be, on resp_to or on the adapter's topic?
TEST_F(ServiceE2E, CommandTable) {
    startService();
    // The fixture subscribed only to pt:j1/#, so replies sent to a resp_to under reply/ need this
    // extra subscription.
    ASSERT_TRUE(bus.subscribe("reply/#"));

    // get_state with resp_to: only there, correlated.
    std::string uid = command("cmd.app.get_state", "null", nullptr, "reply/state");
    // With resp_to the reply comes there and the whole state object is compared.
    auto r = replyTo(uid);
    ASSERT_TRUE(r) << service.log();
    EXPECT_EQ(r->topic, "reply/state");
    EXPECT_EQ(r->json["type"], "evt.app.manifest_report");
    EXPECT_EQ(r->json["val"], Json::parse(R"({"app":"RUNNING","connection":"NA","config":"CONFIGURED","auth":"NA",)"
                                          R"("last_error_text":"","last_error_code":""})"));
    // ... and without resp_to on the adapter's event topic.
    r = replyTo(command("cmd.app.get_state", "null", nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topic, kAdapterEvt);

    // The settings report leaves the passwords out.
    r = replyTo(command("cmd.config.get_extended_report", "null", nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["type"], "evt.config.extended_report");
    EXPECT_EQ(r->json["val"]["duzezoridu_password"], "");
    EXPECT_EQ(r->json["val"]["mqtt_server_password"], "");
    EXPECT_EQ(r->json["val"]["duzezoridu_ip"], battery.host());

    // The manifest with live states.
    r = replyTo(command("cmd.app.get_manifest", "string", "manifest_state"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["val"]["app_state"]["app"], "RUNNING");
    EXPECT_EQ(r->json["val"]["config_state"]["duzezoridu_port"], battery.portText());
    EXPECT_EQ(r->json["val"]["config_state"]["duzezoridu_password"], "");

    // Login: both fields needed.
    r = replyTo(command("cmd.auth.login", "object", Json::parse(R"({"username":"u","password":""})")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["val"], Json::parse(R"({"status":"ERROR","error_text":"Empty username or password","error_code":""})"));
    r = replyTo(command("cmd.auth.login", "object", Json::parse(R"({"username":"u","password":"p"})")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["val"]["status"], "AUTHENTICATED");

    // Reconnect.
    r = replyTo(command("cmd.system.reconnect", "null", nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["type"], "evt.app.config_action_report");
    EXPECT_EQ(r->json["val"], Json::parse(R"({"op":"cmd.system.reconnect","op_status":"ok","next":"config","error_code":"","error_text":""})"));

    // Log level: no reply, stored as received.
    std::string levelUid = command("cmd.log.set_level", "string", "TRACE");
    ASSERT_TRUE(service.waitForLog("Log level updated to = trace"));
    EXPECT_NE(work.read("data/config.json").find(R"("log_level":"TRACE")"), std::string::npos);

    // Commands with no reply; then a get_state proves they were all handled.
    std::vector<std::string> silent = {
        levelUid,
        command("cmd.mode.set", "string", "charge", "", "battery_charge_ctrl",
                "pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery_charge_ctrl/ad:1"),
        command("cmd.mode.set", "string", "idle", "", "battery_charge_ctrl",
                "pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery_charge_ctrl/ad:1"),
        command("cmd.network.get_all_nodes", "null", nullptr),
        command("cmd.thing.get_inclusion_report", "null", nullptr),
        command("cmd.thing.inclusion", "null", nullptr),
        command("cmd.thing.delete", "str_map", Json::parse(R"({"address":"7"})")),
        command("cmd.lvl.set", "int", 5, "", "out_lvl_switch"),
    };
    // The get_state goes out last, so its reply shows the commands before it were processed; each
    // silent uid is then checked with a 1 ms wait, which passes only if no reply was ever
    // received.
    ASSERT_TRUE(replyTo(command("cmd.app.get_state", "null", nullptr)));
    for (const auto& s : silent) EXPECT_FALSE(replyTo(s, std::chrono::milliseconds(1))) << s;
    EXPECT_TRUE(service.waitForLog("===== Got message in handling channel: "));

    // Factory reset, then the next pass announces the battery again; no second exclusion report.
    const size_t inclusions = seen("evt.thing.inclusion_report").size();
    r = replyTo(command("cmd.app.factory_reset", "null", nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["val"]["op"], "cmd.app.factory_reset");
    EXPECT_TRUE(waitForCount("evt.thing.inclusion_report", "duzezoridu", inclusions + 1));
    r = replyTo(command("cmd.app.get_state", "null", nullptr));
    ASSERT_TRUE(r);
    // After the reset the state reads NOT_CONFIGURED and NOT_AUTHENTICATED, and the exclusion
    // report from start-up is still the only one.
    EXPECT_EQ(r->json["val"]["app"], "NOT_CONFIGURED");
    EXPECT_EQ(r->json["val"]["auth"], "NOT_AUTHENTICATED");
    EXPECT_EQ(seen("evt.thing.exclusion_report").size(), 1u);
}

// Do new battery settings move the polling to another address, keep the stored port and get saved?
TEST_F(ServiceE2E, NewSettingsMoveThePolling) {
    // The second battery listens on another loopback address, on the first one's port.
    std::vector<std::string> args = kRegisters;
    args.insert(args.end(), {"--listen", "127.0.0.2"});
    BatterySim second(args);
    ASSERT_TRUE(second.start(battery.port())) << second.lastError();
    startService();

    // The port 9999 is also sent; the saved file must still hold the first battery's port and the
    // old password, and requests reaching the second simulator show the new ip was applied.
    auto r = replyTo(command("cmd.config.extended_set", "object",
                             Json::parse(R"({"duzezoridu_ip":"127.0.0.2","duzezoridu_port":"9999"})")));
    ASSERT_TRUE(r) << service.log();
    EXPECT_EQ(r->json["type"], "evt.app.config_report");
    EXPECT_EQ(r->json["val"]["op_status"], "ok");
    EXPECT_TRUE(eventually([&] { return !second.requests().empty(); })) << service.log();
    std::string saved = work.read("data/config.json");
    EXPECT_NE(saved.find(R"("duzezoridu_ip":"127.0.0.2")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("duzezoridu_port":")" + battery.portText() + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("duzezoridu_password":"4321")"), std::string::npos) << saved;  // kept

    // A password that is not a number is refused and changes nothing.
    r = replyTo(command("cmd.config.extended_set", "object",
                        Json::parse(R"({"duzezoridu_ip":"127.0.0.9","duzezoridu_password":"abc"})")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["val"]["op_status"], "error");
    EXPECT_EQ(work.read("data/config.json"), saved);
}

// Does the service ride out a broker restart, the battery going away and a burst of malformed messages?
TEST_F(ServiceE2E, SurvivesPeersComingAndGoingAndBadInput) {
    startService();

    // Malformed input of every kind.
    const std::string big(1 << 20, 'x');
    bus.publish(kAdapterCmd, "not json at all");
    bus.publish(kAdapterCmd, R"({"type":"cmd.auth.login","serv":"duzezoridu","val_t":"object","val":"text"})");
    bus.publish(kAdapterCmd, R"({"type":"cmd.config.extended_set","serv":"duzezoridu","val_t":"object","val":{"poll_frequency":"x"}})");
    bus.publish(kAdapterCmd, R"({"type":"cmd.app.get_manifest","serv":"duzezoridu","val_t":"int","val":5})");
    bus.publish(kAdapterCmd, R"({"type":"cmd.thing.delete","serv":"duzezoridu","val_t":"string","val":"x"})");
    bus.publish(kAdapterCmd, "{\"type\":\"" + big + "\"}");
    bus.publish(kAdapterCmd, big);
    // Device topics with an empty service segment and with an extra colon in it.
    bus.publish("pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1//", "{}");
    bus.publish("pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:a:b/ad:1", "{}");
    // The get_state reply shows the service still answers after the burst; the log waits then
    // check that each kind of bad input was recognised.
    ASSERT_TRUE(replyTo(command("cmd.app.get_state", "null", nullptr))) << service.log();
    EXPECT_TRUE(service.waitForLog("Incorrect login message "));
    EXPECT_TRUE(service.waitForLog("Can't parse configuration object"));
    EXPECT_TRUE(service.waitForLog("Incorrect request format "));
    EXPECT_TRUE(service.waitForLog("Wrong msg format"));
    EXPECT_TRUE(service.waitForLog("Incorrectly formatted address"));

    // The broker restarts: the subscriptions come back.
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(service.waitForLog("<MqttAd> Connection lost with MQTT broker"));
    // A fresh client subscribes on the restarted broker; get_state is sent again on every attempt
    // because any sent before the service has resubscribed gets no answer, and the loop allows 30
    // seconds.
    TestClient again(broker.uri(), "e2e-observer-2");
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.subscribe(kAdapterEvt));
    bool answered = eventually([&] {
        again.publish(kAdapterCmd, R"({"type":"cmd.app.get_state","serv":"duzezoridu","val_t":"null","uid":"after"})");
        return !again.waitFor(1, std::chrono::milliseconds(500)).empty();
    }, std::chrono::seconds(30));
    EXPECT_TRUE(answered) << service.log();

    // The battery goes away and comes back: reports resume.
    battery.stop();
    // The read error in the log shows the service noticed the battery was gone before it is
    // brought back.
    ASSERT_TRUE(service.waitForLog("There was an error reading")) << service.log();
    ASSERT_TRUE(battery.restart()) << battery.lastError();
    ASSERT_TRUE(again.subscribe("pt:j1/mt:evt/rt:dev/#"));
    // clear drops earlier messages so waitFor counts only device reports after the battery
    // returned; eleven is one full pass.
    again.clear();
    EXPECT_FALSE(again.waitFor(11, std::chrono::seconds(20)).size() < 11) << service.log();
    EXPECT_TRUE(service.alive());
}

}  // namespace
