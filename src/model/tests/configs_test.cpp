#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>

#include "model/configs.h"
#include "support/temp_dir.h"
#include "base/log.h"

namespace {

namespace fs = std::filesystem;
using duz::testing::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

const char* kFullConfig =
    R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"u",)"
    R"("mqtt_server_password":"p<&>","mqtt_client_id_prefix":"duzezoridu","log_file":"","log_level":"INFO",)"
    R"("log_format":"","configured_at":"","configured_by":"","duzezoridu_ip":"10.0.0.5","duzezoridu_port":"502",)"
    R"("poll_frequency":30,"duzezoridu_password":"1234"})";

// Is a missing configuration copied byte for byte from the default file, private, and announced?
TEST(Configs, CopiesDefaultWhenMissing) {
    TempDir work;
    const std::string defaults = "{ \"poll_frequency\": 5,\n  \"extra\": true }\n";
    work.write("defaults/config.json", defaults);
    fs::create_directory(work.file("data"));
    duz::log::ScopedCapture capture;
    auto created = duz::NewConfigs(work.path());
    ASSERT_TRUE(created.ok()) << created.error->text;
    EXPECT_TRUE(capture.contains("Config file doesn't exist.Loading default config"));
    EXPECT_EQ(work.read("data/config.json"), defaults);
    EXPECT_EQ(modeOf(work.file("data/config.json")), 0600u);
    ASSERT_FALSE(created.value->LoadFromFile());
    EXPECT_EQ(created.value->PollFrequency, 5);
    EXPECT_EQ(created.value->path, work.file("data/config.json"));
    EXPECT_EQ(created.value->GetDefaultDir(), work.file("defaults"));
    // Nothing temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(work.file("data")), fs::directory_iterator()), 1);
}

// Which situations make the first copy fail?
TEST(Configs, CopyFailures) {
    {
        TempDir work;  // no data folder
        work.write("defaults/config.json", "{}");
        EXPECT_FALSE(duz::NewConfigs(work.path()).ok());
    }
    {
        TempDir work;  // no default file
        fs::create_directory(work.file("data"));
        EXPECT_FALSE(duz::NewConfigs(work.path()).ok());
    }
    {
        TempDir work;  // a folder where the default file should be
        fs::create_directories(work.file("defaults/config.json"));
        fs::create_directory(work.file("data"));
        auto r = duz::NewConfigs(work.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->text, work.file("defaults/config.json") + " is not a regular file");
    }
    {
        TempDir work;  // a folder where the configuration file should be counts as missing
        work.write("defaults/config.json", "{}");
        fs::create_directories(work.file("data/config.json"));
        EXPECT_FALSE(duz::NewConfigs(work.path()).ok());
    }
}

// Is "./" a work directory relative to the current directory?
TEST(Configs, DotWorkDirectory) {
    auto r = duz::NewConfigs("./");
    // Whatever the outcome of the copy here, the path is relative.
    EXPECT_EQ(r.value->path, "data/config.json");
    EXPECT_EQ(r.value->GetDefaultDir(), "defaults");
}

struct LoadCase {
    const char* name;
    const char* content;
    bool ok;
};

// Which files load, and which fail?
TEST(Configs, LoadCases) {
    const LoadCase cases[] = {
        {"full", kFullConfig, true},
        {"extra key", R"({"poll_frequency":10,"unknown":{"a":1}})", true},
        {"other letter case", R"({"POLL_FREQUENCY":10,"Duzezoridu_Ip":"h"})", true},
        {"empty object", "{}", true},
        {"poll frequency as text", R"({"poll_frequency":"30"})", false},
        {"poll frequency fraction", R"({"poll_frequency":30.5})", false},
        {"number for text", R"({"duzezoridu_ip":5})", false},
        {"not json", "poll_frequency=30", false},
        {"empty", "", false},
        {"array", "[]", false},
    };
    for (const auto& c : cases) {
        TempDir work;
        work.write("data/config.json", c.content);
        auto created = duz::NewConfigs(work.path());
        ASSERT_TRUE(created.ok()) << c.name;
        auto err = created.value->LoadFromFile();
        EXPECT_EQ(!err, c.ok) << c.name << (err ? ": " + err->text : "");
    }
}

// Do loaded values land in the right fields, capitals kept and a missing poll frequency read as 0?
TEST(Configs, LoadValues) {
    TempDir work;
    work.write("data/config.json", kFullConfig);
    auto c = duz::NewConfigs(work.path()).value;
    ASSERT_FALSE(c->LoadFromFile());
    EXPECT_EQ(c->LogLevel, "INFO");
    EXPECT_EQ(c->IP, "10.0.0.5");
    EXPECT_EQ(c->Password, "1234");
    EXPECT_EQ(c->MqttPassword, "p<&>");
    EXPECT_EQ(c->PollFrequency, 30);
    EXPECT_EQ(c->WorkDir, work.path());

    work.write("data/config.json", R"({"Duzezoridu_Ip":"h","duzezoridu_ip":"exact"})");
    auto d = duz::NewConfigs(work.path()).value;
    ASSERT_FALSE(d->LoadFromFile());
    EXPECT_EQ(d->IP, "exact");
    EXPECT_EQ(d->PollFrequency, 0);
}

// Does a save write every key in order, compact, stamped, escaped, without the path or work directory?
TEST(Configs, SaveExactBytes) {
    TempDir work;
    work.write("data/config.json", "{\"unknown\":1," + std::string(kFullConfig + 1));
    ::chmod(work.file("data/config.json").c_str(), 0640);
    auto c = duz::NewConfigs(work.path()).value;
    ASSERT_FALSE(c->LoadFromFile());
    c->LogLevel = "DEBUG";
    c->MqttTlsCaFile = "/etc/hub/ca.pem";  // a key the file did not have yet
    ASSERT_FALSE(c->SaveToFile());
    std::string saved = work.read("data/config.json");
    EXPECT_EQ(c->ConfiguredBy, "auto");
    std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    EXPECT_TRUE(std::regex_match(c->ConfiguredAt, stamp)) << c->ConfiguredAt;
    EXPECT_EQ(saved,
              R"({"instance_address":"1","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"u",)"
              R"("mqtt_server_password":"p\u003c\u0026\u003e","mqtt_client_id_prefix":"duzezoridu",)"
              R"("mqtt_tls_ca_file":"/etc/hub/ca.pem","mqtt_tls_cert_file":"","mqtt_tls_key_file":"","log_file":"",)"
              R"("log_level":"DEBUG","log_format":"","configured_at":")" +
                  c->ConfiguredAt +
                  R"(","configured_by":"auto","duzezoridu_ip":"10.0.0.5","duzezoridu_port":"502",)"
                  R"("poll_frequency":30,"duzezoridu_password":"1234"})");
    auto reloaded = duz::NewConfigs(work.path()).value;
    ASSERT_FALSE(reloaded->LoadFromFile());
    EXPECT_EQ(reloaded->MqttTlsCaFile, "/etc/hub/ca.pem");
    EXPECT_EQ(modeOf(work.file("data/config.json")), 0640u);  // an existing file keeps its bits
    EXPECT_EQ(std::distance(fs::directory_iterator(work.file("data")), fs::directory_iterator()), 1);
}

// Is a file created by a save private, and does a failed save keep the in-memory change and the old file?
TEST(Configs, SaveCreatesPrivateFileAndReportsFailure) {
    TempDir work;
    work.write("data/config.json", "{}");
    auto c = duz::NewConfigs(work.path()).value;
    fs::remove(work.file("data/config.json"));
    ASSERT_FALSE(c->SaveToFile());
    EXPECT_EQ(modeOf(work.file("data/config.json")), 0600u);

    c->path = work.file("gone/config.json");
    c->IP = "changed";
    EXPECT_TRUE(c->SaveToFile());
    EXPECT_EQ(c->IP, "changed");
}

// Does the form without secrets blank exactly the two passwords?
TEST(Configs, FormWithoutSecrets) {
    duz::Configs c;
    c.MqttPassword = "broker-secret";
    c.Password = "4321";
    c.IP = "h";
    duz::json::Writer w;
    duz::writeJsonWithoutSecrets(w, c);
    EXPECT_EQ(w.str().find("secret"), std::string::npos);
    EXPECT_EQ(w.str().find("4321"), std::string::npos);
    EXPECT_NE(w.str().find(R"("mqtt_server_password":"")"), std::string::npos);
    EXPECT_NE(w.str().find(R"("duzezoridu_password":"")"), std::string::npos);
    EXPECT_NE(w.str().find(R"("duzezoridu_ip":"h")"), std::string::npos);
}

}  // namespace

namespace {

std::vector<std::string> dataFiles(const TempDir& work) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work.file("data"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Are exactly the store's own temporary files removed, each with a debug line, and everything else kept?
TEST(Configs, RemovesWhatInterruptedSavesLeft) {
    TempDir work;
    work.write("data/config.json", kFullConfig);
    const std::vector<std::string> leftovers = {"config.json.tmp", "config.json.tmp-a1B2c3", "config.json.tmp-ZZZZZZ",
                                                "config.json.new"};
    const std::vector<std::string> others = {"config.json.tmp-abc",     "config.json.tmp-abcdefg", "config.json.tmp-ab.c_d",
                                             "config.json.tmp.bak",     "config.json.bak",         "other.json.tmp-a1B2c3",
                                             "xconfig.json.tmp",        "notes.txt"};
    for (const auto& name : leftovers) work.write("data/" + name, "{\"mqtt_server_password\":\"secret\"}");
    for (const auto& name : others) work.write("data/" + name, "keep");
    fs::create_directory(work.file("data/config.json.tmp-dir123"));
    fs::create_symlink(work.file("data/notes.txt"), work.file("data/config.json.tmp-link12"));
    auto c = duz::NewConfigs(work.path()).value;
    duz::log::ScopedCapture capture;
    c->RemoveSaveLeftovers();
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"config.json", "config.json.tmp-dir123", "config.json.tmp-link12"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dataFiles(work), expected);
    for (const auto& name : leftovers)
        EXPECT_TRUE(capture.contains("Removed " + work.file("data/" + name) + " left by an interrupted save")) << name;
    ASSERT_FALSE(c->LoadFromFile());
    EXPECT_EQ(c->Password, "1234");
}

// Does a save reuse (and empty) a temporary file a cut-short save left, and leave nothing beside the file?
TEST(Configs, SaveReusesItsTemporaryFile) {
    TempDir work;
    work.write("data/config.json", kFullConfig);
    work.write("data/config.json.tmp", std::string(10000, 'x'));
    ::chmod(work.file("data/config.json.tmp").c_str(), 0644);
    ::chmod(work.file("data/config.json").c_str(), 0600);
    auto c = duz::NewConfigs(work.path()).value;
    ASSERT_FALSE(c->LoadFromFile());
    ASSERT_FALSE(c->SaveToFile());
    EXPECT_EQ(dataFiles(work), std::vector<std::string>{"config.json"});
    EXPECT_EQ(modeOf(work.file("data/config.json")), 0600u);
    ASSERT_FALSE(c->LoadFromFile());
    EXPECT_EQ(c->IP, "10.0.0.5");
}

// Killed at any point of a save, does a process ever leave more than one temporary file, or a broken configuration?
TEST(Configs, SavesKilledMidwayLeaveOneFileAtMost) {
    TempDir work;
    work.write("data/config.json", kFullConfig);
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            auto c = duz::NewConfigs(work.path()).value;
            if (c->LoadFromFile()) ::_exit(3);
            for (int i = 0;; ++i) {
                c->IP = "10.0.0." + std::to_string(i % 200);
                (void)c->SaveToFile();
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char x;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);  // at least one save done, more under way
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto names = dataFiles(work);
        EXPECT_LE(names.size(), 2u) << "round " << round;
        for (const auto& n : names) EXPECT_TRUE(n == "config.json" || n == "config.json.tmp") << n;
        auto c = duz::NewConfigs(work.path()).value;
        ASSERT_FALSE(c->LoadFromFile()) << "round " << round;
    }
}
