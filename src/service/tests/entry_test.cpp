#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using duz::testing::runProcess;
using duz::testing::TempDir;

std::string service() { return duz::testing::builtProgram("duzezoridu"); }

struct UsageCase {
    std::vector<std::string> args;
    const char* firstLine;  // the line above the usage, empty for help
};

// Which command lines end with the usage text and status 2?
TEST(Entry, UsageAndStatusTwo) {
    const UsageCase cases[] = {
        {{"-h"}, ""},
        {{"-help"}, ""},
        {{"--help"}, ""},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--work", "dir"}, "flag provided but not defined: -work"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"---c", "dir"}, "bad flag syntax: ---c"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{service()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runProcess(argv);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_NE(r.err.find("  -c string\n    \tWork dir\n"), std::string::npos) << c.args[0] << ": " << r.err;
        if (*c.firstLine) {
            EXPECT_EQ(r.err.rfind(std::string(c.firstLine) + "\n", 0), 0u) << r.err;
        }
    }
}

// Does a work directory without a data folder stop with the copy error and "Can't copy config file."?
TEST(Entry, CopyFailureIsFatal) {
    TempDir work;
    work.write("defaults/config.json", "{}");
    auto r = runProcess({service(), "-c", work.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("Work dir  " + work.path() + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Config file doesn't exist.Loading default config"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Can't copy config file.\n"), std::string::npos) << r.err;
}

// Does a configuration that is not valid JSON stop with "Can't load config file." before any log file opens?
TEST(Entry, LoadFailureIsFatal) {
    TempDir work;
    work.write("data/config.json", R"({"log_file":")" + work.file("logs/app.log") + R"(", "poll_frequency": "30"})");
    auto r = runProcess({service(), "-c=" + work.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("poll_frequency"), std::string::npos) << r.out;
    EXPECT_NE(r.out.back(), '\n');  // the error text has no line break after it
    EXPECT_NE(r.err.find("Can't load config file.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work.file("logs")));
}

// Is the banner the first line of a configured log file, followed by the work directory line?
TEST(Entry, BannerOpensTheLogFile) {
    TempDir work;
    work.write("data/config.json", R"({"log_file":")" + work.file("logs/app.log") +
                                       R"(","log_level":"info","mqtt_server_uri":"tcp://127.0.0.1:1","poll_frequency":30})");
    // The service runs until it is killed; give it a moment to write its banner.
    auto r = runProcess({service(), "--c", work.path()}, "", 1500);
    std::string log = work.read("logs/app.log");
    EXPECT_EQ(log.rfind("\x1b[36mINFO\x1b[0m[", 0), 0u) << log;
    auto firstLineEnd = log.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos) << log;
    EXPECT_NE(log.substr(0, firstLineEnd).find("] --------------Starting duzezoridu----------------"), std::string::npos);
    EXPECT_NE(log.find("Work directory : " + work.path() + " "), std::string::npos) << log;
    EXPECT_EQ(r.out, "Work dir  " + work.path() + "\n");
}

// Without -c (or with an empty one) is the current directory the work directory, with nothing on standard output?
TEST(Entry, DefaultWorkDirectory) {
    for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"-c", ""}}) {
        TempDir work;  // no data folder: the copy fails, which shows where it looked
        work.write("defaults/config.json", "{}");
        std::vector<std::string> argv{service()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = runProcess(argv, work.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.find("Work dir"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("data/config.json"), std::string::npos) << r.out;
    }
}

}  // namespace
