#include <gtest/gtest.h>

#include "base/log.h"

namespace {

using duz::log::Format;
using duz::log::Level;

// Which level does each name select, and which names are refused?
TEST(LogLevel, ParseNames) {
    EXPECT_EQ(duz::log::parseLevel("INFO"), Level::Info);
    EXPECT_EQ(duz::log::parseLevel("warn"), Level::Warning);
    EXPECT_EQ(duz::log::parseLevel("Warning"), Level::Warning);
    EXPECT_EQ(duz::log::parseLevel("trace"), Level::Trace);
    EXPECT_EQ(duz::log::parseLevel("panic"), Level::Panic);
    EXPECT_FALSE(duz::log::parseLevel(""));
    EXPECT_FALSE(duz::log::parseLevel("verbose"));
    EXPECT_EQ(duz::log::levelName(Level::Warning), "warning");
}

class LogLineTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TZ", "UTC", 1), tzset(); }
};

// Is the text line coloured, four-letter, bracketed and padded to 44 with one trailing blank?
TEST_F(LogLineTest, TextForm) {
    // 2020-05-01T12:00:00 UTC
    const long long t = 1588334400;
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Info, "Connected", t, 0),
              "\x1b[36mINFO\x1b[0m[2020-05-01T12:00:00] Connected                                    \n");
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Error, "x\n", t, 120),
              "\x1b[31mERRO\x1b[0m[2020-05-01T12:00:00.12] x                                            \n");
    const std::string longMessage(50, 'm');
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Trace, longMessage, t, 5),
              "\x1b[37mTRAC\x1b[0m[2020-05-01T12:00:00.005] " + longMessage + " \n");
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Warning, "w", t, 0).substr(0, 9), "\x1b[33mWARN");
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Fatal, "f", t, 0).substr(0, 9), "\x1b[31mFATA");
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Panic, "p", t, 0).substr(0, 9), "\x1b[31mPANI");
    EXPECT_EQ(duz::log::formatLine(Format::Text, Level::Debug, "d", t, 0).substr(0, 9), "\x1b[37mDEBU");
}

// Does the JSON line carry level, msg and time in that order, escaped, with the line break kept in msg?
TEST_F(LogLineTest, JsonForm) {
    EXPECT_EQ(duz::log::formatLine(Format::Json, Level::Warning, "a<b>\n", 1588334400, 100),
              "{\"level\":\"warning\",\"msg\":\"a\\u003cb\\u003e\\n\",\"time\":\"2020-05-01 12:00:00.1\"}\n");
}

// Are messages above the set level dropped and the level change seen at once?
TEST(Logger, LevelFilter) {
    duz::log::ScopedCapture capture;
    duz::log::setLevel(Level::Warning);
    duz::log::info("hidden {}", 1);
    duz::log::warning("shown {}", 2);
    duz::log::setLevel(Level::Debug);
    duz::log::debug("{}", "now shown");
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_TRUE(capture.contains("shown 2"));
    EXPECT_TRUE(capture.contains("now shown"));
}

}  // namespace
