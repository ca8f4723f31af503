/*
 * Tests the manifest and the app-management records by reading JSON through LoadFromFile or
 * readJson and comparing what writeJson produces against exact compact strings. Fixtures are
 * compared after compactJsonText, so their indentation has no effect. Log capture checks which
 * failure message a load logs, and at what level. The shipped manifest is also checked against the
 * first inclusion report and against its own references between blocks, fields and buttons.
 */
#include <gtest/gtest.h>

#include <set>

#include "fixture_text.h"
#include "model/manifest.h"
#include "model/vozu.h"
#include "support/temp_dir.h"
#include "base/log.h"

namespace {

using duz::testing::compactJsonText;
using duz::testing::modelDataPath;
using duz::testing::readText;
using duz::testing::TempDir;

// Works for any record that has a writeJson overload found by argument-dependent lookup. A writer
// error fails the test, but the text is still returned so the comparison that follows can show it.
template <class T>
std::string toJson(const T& record) {
    duz::json::Writer w;
    writeJson(w, record);
    EXPECT_FALSE(w.error().has_value());
    return w.take();
}

// The captured log line holding a fragment, or "".
std::string lineWith(const std::string& text, const std::string& fragment) {
    // Only the first occurrence of the fragment counts.
    size_t at = text.find(fragment);
    if (at == std::string::npos) return "";
    // This backs up to the newline before the match, or to the start of the text. For "a\nERRO
    // x\n" and fragment "x" (at 7), begin becomes 2, the next newline is at 8, and the result is
    // "ERRO x". On a last line with no newline, find returns npos and substr keeps the rest.
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// Is a manifest sent back with its own keys only, in record order, with every
// any-value unchanged, whatever the letter case of the file's keys?
TEST(Manifest, RoundTripThroughFixture) {
    auto m = duz::NewManifest();
    auto err = m.LoadFromFile(modelDataPath("manifest_full.json"));
    ASSERT_FALSE(err) << err->text;
    // The writer's output is compact, so the expected fixture is stripped of whitespace outside
    // strings before the byte comparison.
    EXPECT_EQ(toJson(m), compactJsonText(readText(modelDataPath("manifest_full.expected.json"))));
}

// Which fields come back empty, null or as objects when the file names only "configs"?
TEST(Manifest, MinimalFileWritesEveryKey) {
    TempDir dir;
    dir.write("app-manifest.json", R"({"configs": []})");
    auto m = duz::NewManifest();
    ASSERT_FALSE(m.LoadFromFile(dir.file("app-manifest.json")));
    // Absent lists and config_state come out as null. Auth and app_state are plain records, so
    // they are written as objects whose strings are all empty.
    EXPECT_EQ(toJson(m),
              R"({"configs":[],"ui_blocks":null,"ui_buttons":null,)"
              R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"","secret":"",)"
              R"("partner_id":"","auth_endpoint":""},"init_flow":null,"services":null,)"
              R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"",)"
              R"("last_error_code":""},"config_state":null})");
}

// When live states and a live record are put in, are they written in their own key order?
TEST(Manifest, LiveStateKeepsRecordKeyOrder) {
    TempDir dir;
    dir.write("m.json", R"({"config_state": {"z": 1}})");
    auto m = duz::NewManifest();
    ASSERT_FALSE(m.LoadFromFile(dir.file("m.json")));
    // These assignments come after the load and replace what the file gave.
    m.AppState = duz::AppStates{"RUNNING", "NA", "CONFIGURED", "NA", "", ""};
    // WriteRecord wins over the parsed {"z":1}, so the keys follow AuthStatus order (status,
    // error_text, error_code) rather than the sorted order (error_code, error_text, status).
    m.ConfigState = duz::recordValue(duz::AuthStatus{"S", "T", "C"});
    std::string out = toJson(m);
    EXPECT_NE(out.find(R"("app_state":{"app":"RUNNING","connection":"NA","config":"CONFIGURED","auth":"NA",)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("config_state":{"status":"S","error_text":"T","error_code":"C"}})"), std::string::npos)
        << out;
}

// Which files fail to load, with which log line?
TEST(Manifest, LoadFailures) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file at all
        const char* logLine;
    };
    // Each case must log exactly one of these two messages. The check at the end of the loop makes
    // sure the other one is absent.
    const char* kOpen = "<manifest> Can't open manifest file.";
    const char* kDecode = "<FlMan> Can't unmarshal manifest file.";
    const Case cases[] = {
        {"missing file", nullptr, kOpen},
        {"empty file", "", kDecode},
        {"not JSON", "{\"configs\": [", kDecode},
        {"hidden as text", R"({"configs": [{"id": "x", "hidden": "yes"}]})", kDecode},
        {"label value not text", R"({"ui_blocks": [{"header": {"en": 5}}]})", kDecode},
        {"configs not a list", R"({"configs": {}})", kDecode},
        {"auth not an object", R"({"auth": "none"})", kDecode},
        {"interface field not text", R"({"services": [{"interfaces": [{"ver": 1}]}]})", kDecode},
        {"top level list", "[]", kDecode},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.file("app-manifest.json");
        // A null content leaves no file at all, so only the open step can fail.
        if (c.content) dir.write("app-manifest.json", c.content);
        duz::log::ScopedCapture capture;
        auto m = duz::NewManifest();
        auto err = m.LoadFromFile(path);
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_FALSE(err->text.empty()) << c.name;
        EXPECT_TRUE(capture.contains("<manifest> Loading flow from file : " + path)) << c.name;
        // The message must sit on a line that also carries the ERRO level marker, not just appear
        // somewhere in the log.
        EXPECT_NE(lineWith(capture.text(), c.logLine).find("ERRO"), std::string::npos)
            << c.name << "\n" << capture.text();
        EXPECT_FALSE(capture.contains(c.logLine == kOpen ? kDecode : kOpen)) << c.name;
    }
}

// Is the error of a missing file the system's own reason, naming the path?
TEST(Manifest, MissingFileErrorNamesPath) {
    duz::log::ScopedCapture capture;
    auto m = duz::NewManifest();
    auto err = m.LoadFromFile("/nonexistent/dir/app-manifest.json");
    ASSERT_TRUE(err.has_value());
    // The expected text is "open <path>: " followed by the system's reason for ENOENT.
    EXPECT_EQ(err->text, "open /nonexistent/dir/app-manifest.json: No such file or directory");
}

// Does the manifest shipped with the service load, announce the same services
// as the inclusion report, and refer only to fields and buttons it defines?
TEST(Manifest, ShippedFileIsConsistent) {
    auto m = duz::NewManifest();
    auto err = m.LoadFromFile(std::string(DUZ_SOURCE_DIR) + "/defaults/app-manifest.json");
    ASSERT_FALSE(err) << err->text;

    // Services are matched by position, so the order must agree as well as the count.
    auto report = duz::GenerateInclusionReports().at(0);
    ASSERT_TRUE(m.Services && report.Services);
    ASSERT_EQ(m.Services->size(), report.Services->size());
    for (size_t i = 0; i < m.Services->size(); ++i) {
        const auto& ours = (*m.Services)[i];
        const auto& announced = (*report.Services)[i];
        EXPECT_EQ(ours.Name, announced.Name);
        EXPECT_EQ(ours.Address, announced.Address) << ours.Name;
        // Interfaces are compared through their written JSON, so any difference in any written
        // field shows up in the failure message.
        duz::json::Writer a, b;
        a.beginArray();
        for (const auto& x : *ours.Interfaces) writeJson(a, x);
        a.endArray();
        b.beginArray();
        for (const auto& x : *announced.Interfaces) writeJson(b, x);
        b.endArray();
        EXPECT_EQ(a.str(), b.str()) << ours.Name;
    }

    std::set<std::string> configIds, buttonIds;
    for (const auto& c : *m.Configs) configIds.insert(c.ID);
    for (const auto& b : *m.UIButtons) buttonIds.insert(b.ID);
    // The shipped file must define exactly these two configuration fields, no more.
    EXPECT_EQ(configIds, (std::set<std::string>{"duzezoridu_ip", "duzezoridu_password"}));
    for (const auto& block : *m.UIBlocks) {
        // A block with no "configs" or "buttons" list is treated as naming nothing.
        for (const auto& id : block.Configs.value_or(std::vector<std::string>{}))
            EXPECT_TRUE(configIds.count(id)) << "block " << block.ID << " names unknown field " << id;
        for (const auto& id : block.Buttons.value_or(std::vector<std::string>{}))
            EXPECT_TRUE(buttonIds.count(id)) << "block " << block.ID << " names unknown button " << id;
    }
    std::set<std::string> requests;
    for (const auto& b : *m.UIButtons) {
        // Every button must target the same service, and the set of interface types must match
        // exactly.
        EXPECT_EQ(b.Req.Serv, "duzezoridu") << b.ID;
        requests.insert(b.Req.IntfT);
    }
    EXPECT_EQ(requests, (std::set<std::string>{"cmd.system.reconnect", "cmd.app.factory_reset"}));
    EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"connect"}));
    // The shipped file leaves the live state at its defaults. With neither Parsed nor WriteRecord
    // set, config_state is written as null.
    EXPECT_EQ(toJson(m.AppState), toJson(duz::AppStates{}));
    EXPECT_EQ(toJson(m.ConfigState), "null");
}

// How are login and token requests read: letter case, missing keys, wrong kinds?
TEST(AppRecords, ReadRequests) {
    struct Case {
        const char* name;
        const char* json;
        bool ok;
        const char* expected;  // written back when ok
    };
    const Case logins[] = {
        {"plain", R"({"username":"u","password":"p"})", true, R"({"username":"u","password":"p","encrypted":false})"},
        {"other case and unknown keys", R"({"USERNAME":"u","Password":"p<","Encrypted":true,"x":[1]})", true,
         R"({"username":"u","password":"p\u003c","encrypted":true})"},
        {"empty object", "{}", true, R"({"username":"","password":"","encrypted":false})"},
        {"null fields", R"({"username":null})", true, R"({"username":"","password":"","encrypted":false})"},
        {"number as name", R"({"username":5})", false, ""},
        {"text as flag", R"({"encrypted":"yes"})", false, ""},
        {"not an object", R"("user")", false, ""},
    };
    // The inputs are all valid JSON, so the parse value is used directly and only readJson decides
    // the outcome.
    for (const auto& c : logins) {
        duz::Login login;
        auto err = readJson(duz::json::parse(c.json).value, login);
        EXPECT_EQ(!err.has_value(), c.ok) << "login " << c.name;
        // Written output is compared only for successful reads. It shows which keys were read and
        // that missing ones get defaults, such as "encrypted":false.
        if (c.ok && !err) {
            EXPECT_EQ(toJson(login), c.expected) << "login " << c.name;
        }
    }
    // ExpiresIn is an int64, so text ("3600") and fractional numbers (1.5) must both be rejected.
    // A key in a different letter case ("Access_Token") still fills its field.
    const Case tokens[] = {
        {"full",
         R"({"access_token":"a","refresh_token":"r","encrypted":false,"token_type":"bearer","expires_in":3600,"scope":"s"})",
         true,
         R"({"access_token":"a","refresh_token":"r","encrypted":false,"token_type":"bearer","expires_in":3600,"scope":"s"})"},
        {"missing keys", R"({"Access_Token":"a"})", true,
         R"({"access_token":"a","refresh_token":"","encrypted":false,"token_type":"","expires_in":0,"scope":""})"},
        {"expiry as text", R"({"expires_in":"3600"})", false, ""},
        {"expiry with fraction", R"({"expires_in":1.5})", false, ""},
    };
    for (const auto& c : tokens) {
        duz::SetTokens t;
        auto err = readJson(duz::json::parse(c.json).value, t);
        EXPECT_EQ(!err.has_value(), c.ok) << "tokens " << c.name;
        if (c.ok && !err) {
            EXPECT_EQ(toJson(t), c.expected) << "tokens " << c.name;
        }
    }
}

// Are the reply records written with every key, in order?
TEST(AppRecords, WriteReplies) {
    // No readJson overloads are declared for these reply records, so only writing is tested. Every
    // key appears, even when its value is empty.
    EXPECT_EQ(toJson(duz::AuthStatus{"AUTHENTICATED", "", ""}),
              R"({"status":"AUTHENTICATED","error_text":"","error_code":""})");
    EXPECT_EQ(toJson(duz::ButtonActionResponse{"cmd.system.reconnect", "ok", "config", "", ""}),
              R"({"op":"cmd.system.reconnect","op_status":"ok","next":"config","error_code":"","error_text":""})");
    EXPECT_EQ(toJson(duz::ConfigReport{"ok", duz::AppStates{"RUNNING", "NA", "CONFIGURED", "NA", "", ""}}),
              R"({"op_status":"ok","app_state":{"app":"RUNNING","connection":"NA","config":"CONFIGURED",)"
              R"("auth":"NA","last_error_text":"","last_error_code":""}})");
}

}  // namespace
