#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "base/log.h"
#include "utils/rotating_file.h"
#include "utils/setup.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using duz::testing::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Which paths count as existing files?
TEST(FileExists, RegularFilesOnly) {
    TempDir dir;
    dir.write("file.txt", "x");
    fs::create_directory(dir.file("sub"));
    fs::create_symlink(dir.file("file.txt"), dir.file("link"));
    EXPECT_TRUE(duz::FileExists(dir.file("file.txt")));
    EXPECT_TRUE(duz::FileExists(dir.file("link")));
    EXPECT_FALSE(duz::FileExists(dir.file("sub")));
    EXPECT_FALSE(duz::FileExists(dir.file("missing")));
}

// Does a copy keep the bytes, and does it refuse directories and missing destination folders?
TEST(CopyFile, CopiesAndReportsErrors) {
    TempDir dir;
    const std::string bytes("not json \x00\xff at all", 18);
    dir.write("src.bin", bytes);
    ASSERT_FALSE(duz::CopyFile(dir.file("src.bin"), dir.file("dst.bin")));
    EXPECT_EQ(dir.read("dst.bin"), bytes);

    fs::create_directory(dir.file("folder"));
    auto err = duz::CopyFile(dir.file("folder"), dir.file("x"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, dir.file("folder") + " is not a regular file");

    err = duz::CopyFile(dir.file("src.bin"), dir.file("nowhere/dst.bin"));
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("No such file or directory"), std::string::npos) << err->text;
    EXPECT_EQ(dir.read("src.bin"), bytes);
    EXPECT_TRUE(duz::CopyFile(dir.file("missing"), dir.file("y")));
}

// Are paths under the work directory joined and cleaned?
TEST(JoinPath, Cleans) {
    EXPECT_EQ(duz::JoinPath("./", "data"), "data");
    EXPECT_EQ(duz::JoinPath("/opt/app", "data"), "/opt/app/data");
    EXPECT_EQ(duz::JoinPath("/opt/app/", "defaults"), "/opt/app/defaults");
    EXPECT_EQ(duz::JoinPath("a//b/../c", "config.json"), "a/c/config.json");
}

// Is the name of a rotated file made from the UTC time with dashes and milliseconds?
TEST(RotatingFile, BackupName) {
    // 2020-05-01T12:00:00.000Z
    EXPECT_EQ(duz::log::RotatingFileSink::backupName("/var/log/app.log", 1588334400000LL),
              "/var/log/app-2020-05-01T12-00-00.000.log");
    EXPECT_EQ(duz::log::RotatingFileSink::backupName("dir/svc", 1588334400042LL), "dir/svc-2020-05-01T12-00-00.042");
}

// Does the writer rotate before exceeding the size, keep the newest two rotated files and create its folder?
TEST(RotatingFile, RotatesAndKeepsTwo) {
    TempDir dir;
    const std::string path = dir.file("logs/sub/app.log");
    duz::log::RotatingFileSink sink(path, 100, 2);
    const std::string line(40, 'a');
    for (int i = 0; i < 12; ++i) {
        ASSERT_FALSE(sink.write(line + "\n")) << i;
        // Distinct rotation names need distinct milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(modeOf(dir.file("logs")), 0744u);
    EXPECT_EQ(modeOf(path), 0644u);
    int rotated = 0;
    for (const auto& e : fs::directory_iterator(dir.file("logs/sub"))) {
        std::string name = e.path().filename().string();
        if (name == "app.log") continue;
        ++rotated;
        EXPECT_EQ(name.size(), std::string("app-2020-05-01T12-00-00.000.log").size()) << name;
        EXPECT_EQ(fs::file_size(e.path()), 82u) << name;  // two lines fit, a third would not
    }
    EXPECT_EQ(rotated, 2);
    EXPECT_EQ(fs::file_size(path), 82u);
}

// Does an existing file get appended to, and rotated first when the next line would not fit?
TEST(RotatingFile, AppendsToExistingFile) {
    TempDir dir;
    dir.write("app.log", "old\n");
    {
        duz::log::RotatingFileSink sink(dir.file("app.log"), 10, 2);
        ASSERT_FALSE(sink.write("new\n"));
    }
    EXPECT_EQ(dir.read("app.log"), "old\nnew\n");
    duz::log::RotatingFileSink sink(dir.file("app.log"), 10, 2);
    ASSERT_FALSE(sink.write("third\n"));
    EXPECT_EQ(dir.read("app.log"), "third\n");
}

// Is an oversized message refused, and an unwritable file reported on standard error?
TEST(RotatingFile, Failures) {
    TempDir dir;
    duz::log::RotatingFileSink sink(dir.file("app.log"), 10, 2);
    auto err = sink.write(std::string(11, 'x'));
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "write length 11 exceeds maximum file size 10");

    dir.write("plain", "a file where a folder should be");
    duz::SetupLog(dir.file("plain/app.log"), "info", "");
    testing::internal::CaptureStderr();
    duz::log::info("lost");
    std::string errText = testing::internal::GetCapturedStderr();
    duz::log::setSink(nullptr);
    duz::log::setLevel(duz::log::Level::Info);
    EXPECT_EQ(errText.rfind("Failed to write to log, ", 0), 0u) << errText;
    EXPECT_EQ(errText.back(), '\n');
}

// Do the level and form names select what the configuration means?
TEST(SetupLog, LevelAndFormNames) {
    TempDir dir;
    struct Case {
        const char* level;
        const char* form;
        duz::log::Level expectLevel;
        bool json;
    };
    const Case cases[] = {
        {"INFO", "json", duz::log::Level::Info, true},
        {"warn", "JSON", duz::log::Level::Warning, false},
        {"", "", duz::log::Level::Debug, false},
        {"loud", "text", duz::log::Level::Debug, false},
        {"trace", "json", duz::log::Level::Trace, true},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file(std::string("log-") + c.level + c.form + ".log");
        duz::SetupLog(file, c.level, c.form);
        EXPECT_EQ(duz::log::level(), c.expectLevel) << c.level;
        duz::log::error("x");
        duz::log::setSink(nullptr);
        std::string written = TempDir::readFile(file);
        EXPECT_EQ(written.rfind("{\"level\":\"error\"", 0) == 0, c.json) << c.level << " " << c.form << ": " << written;
    }
    duz::log::setFormat(duz::log::Format::Text);
    duz::log::setLevel(duz::log::Level::Info);
}

}  // namespace
