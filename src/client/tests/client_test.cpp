#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/battery_sim.h"
#include "base/log.h"

namespace {

using namespace duz::client;
using duz::MaybeError;
using duz::testing::BatterySim;
using Lines = std::vector<std::string>;

const std::string marker = "fc=3 addr=0 qty=1";

std::shared_ptr<DuzezOridu> connectTo(const BatterySim& sim, const std::string& password = "1234",
                                      ModbusTimeouts timeouts = {}) {
    return DuzezOridu::Connect(sim.host(), sim.portText(), password, timeouts);
}

// The requests the simulator has seen, in order. A closing read of the unlock
// register through a connection of its own makes sure no line is still on
// its way; those reads are left out of the answer.
Lines settledRequests(BatterySim& sim) {
    const Lines before = sim.requests();
    const auto markers = static_cast<std::size_t>(std::count(before.begin(), before.end(), marker));
    (void)connectTo(sim)->ReadRegister(Unlock);
    EXPECT_TRUE(sim.waitForRequest(marker, markers + 1));
    Lines lines;
    for (auto& line : sim.requests())
        if (line != marker) lines.push_back(std::move(line));
    return lines;
}

// Forgets the requests seen so far, including any still on their way.
void clearSettled(BatterySim& sim) {
    (void)settledRequests(sim);
    sim.clearRequests();
}

// Connections the simulator accepted, not counting those of the closing reads.
int settledConnections(BatterySim& sim) {
    (void)settledRequests(sim);
    int markers = 0;
    for (const auto& line : sim.lines())
        if (line == marker) ++markers;
    return sim.connectionsOpened() - markers;
}

std::string lastRequest(BatterySim& sim) {
    Lines lines = settledRequests(sim);
    return lines.empty() ? "" : lines.back();
}

// Does a read go out with the register's function code, address and quantity?
TEST(ReadRegister, RequestOnTheWire) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    const std::vector<std::pair<RegisterName, std::string>> cases = {
        {RemoteControlMode, "fc=3 addr=284 qty=1"},
        {BatteryWarning, "fc=4 addr=84 qty=1"},
        {EnergyToGrid, "fc=4 addr=24 qty=2"},
        {BatteryHealth, "fc=3 addr=222 qty=1"},
        {Mode, "fc=3 addr=185 qty=1"},
    };
    for (const auto& [name, line] : cases) {
        clearSettled(sim);
        EXPECT_TRUE(client->ReadRegister(name).ok()) << line;
        EXPECT_EQ(lastRequest(sim), line);
    }
}

// Do the words served decode by format, byte order and factor to the expected values?
TEST(ReadRegister, DecodesDeviceWords) {
    BatterySim sim({"--fixed", "--set", "input:71=0xFF9C", "--set", "input:26=0x1027", "--set", "input:27=0",
                    "--set", "input:24=0x0000", "--set", "input:25=0x0100", "--set", "holding:185=5",
                    "--set", "input:80=0x0050", "--set", "input:5=0x3039", "--set", "input:72=0x8000",
                    "--set", "input:22=0x7FFF", "--set", "input:11=0xFFFF", "--set", "input:74=0xFFFF"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    const std::vector<std::tuple<std::string, RegisterName, double>> cases = {
        {"BatteryCurrent FF 9C", BatteryCurrent, -1.0},
        {"EnergyFromGrid 10 27 00 00", EnergyFromGrid, 100.0},
        {"EnergyToGrid 00 00 01 00", EnergyToGrid, 655.36},
        {"Mode factor 0", Mode, 5},
        {"BatteryCapacity factor 1", BatteryCapacity, 80},
        {"SolarVoltage1 30 39", SolarVoltage1, 1234.5},
        {"BatteryPower 80 00", BatteryPower, -32768},
        {"PowerToGrid 7F FF", PowerToGrid, 32767},
        {"SolarPower1 FF FF", SolarPower1, 65535},
        {"BatteryTemperature FF FF", BatteryTemperature, -1},
    };
    for (const auto& [label, name, expected] : cases) {
        auto value = client->ReadRegister(name);
        ASSERT_TRUE(value.ok()) << label << ": " << value.error->text;
        EXPECT_DOUBLE_EQ(value.value, expected) << label;
    }
}

// Does a failed read return 0 and the device's error, and log the register kind and decimal address?
TEST(ReadRegister, FailedReadsAreLogged) {
    BatterySim sim({"--fixed", "--exception", "holding:222", "--exception", "input:84"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    duz::log::ScopedCapture capture;

    auto health = client->ReadRegister(BatteryHealth);
    EXPECT_EQ(health.value, 0);
    ASSERT_TRUE(health.error);
    EXPECT_EQ(health.error->text, "Slave device or server failure");
    EXPECT_TRUE(capture.contains("There was an error reading holding register 222: Slave device or server failure"))
        << capture.text();

    auto errors = client->GetErrors();
    EXPECT_TRUE(errors.error);
    EXPECT_TRUE(errors.value.empty());
    EXPECT_TRUE(capture.contains("There was an error reading input register 84: Slave device or server failure"));

    // The exception left the connection in step: the next read works on it.
    EXPECT_TRUE(client->ReadRegister(BatteryCapacity).ok());
    EXPECT_EQ(settledConnections(sim), 1);
}

// Is a name outside the map an error with an empty text, without a log line or any request?
TEST(ReadRegister, UnknownName) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    duz::log::ScopedCapture capture;
    for (RegisterName name : {21, -1, 1000}) {
        auto value = client->ReadRegister(name);
        EXPECT_EQ(value.value, 0);
        ASSERT_TRUE(value.error);
        EXPECT_EQ(value.error->text, "");
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(settledRequests(sim).empty());
}

// Does an answer with too few data bytes end as a logged error, and does the next read still work?
TEST(ReadRegister, ShortAnswer) {
    BatterySim sim({"--fixed", "--short", "input:80", "--short", "input:26"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    duz::log::ScopedCapture capture;
    for (RegisterName name : {BatteryCapacity, EnergyFromGrid}) {
        auto value = client->ReadRegister(name);
        EXPECT_EQ(value.value, 0);
        EXPECT_TRUE(value.error) << name;
    }
    EXPECT_TRUE(capture.contains("There was an error reading input register 80: ")) << capture.text();
    EXPECT_TRUE(capture.contains("There was an error reading input register 26: "));
    EXPECT_TRUE(client->ReadRegister(Mode).ok());
}

// Which unlock word does each password text give?
TEST(Password, UnlockWordOfEachText) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    const std::vector<std::pair<std::string, int>> cases = {
        {"1234", 1234}, {"0", 0},        {"65535", 65535},     {"65536", 0},          {"70000", 4464},
        {"-1", 65535},  {"-65536", 0},   {"+42", 42},          {"2147483647", 65535}, {"-2147483648", 0},
        {"abc", 0},     {"12a", 0},      {"", 0},              {" 5", 0},             {"2147483648", 0},
        {"+-5", 0},     {"-", 0},        {"0x10", 0},
    };
    for (const auto& [text, word] : cases) {
        clearSettled(sim);
        auto client = connectTo(sim, text);
        EXPECT_EQ(client->Config().Password, text);
        (void)client->writeUnlockCommand();
        const std::string expected =
            "fc=6 addr=0 value=" + std::to_string(word) + (word == 1234 ? "" : " exception");
        EXPECT_EQ(lastRequest(sim), expected) << "password \"" << text << "\"";
    }
}

// Does SetConfig with a bad password change nothing, and a good one move every read to the new device and close
// the old connection?
TEST(SetConfig, BadPasswordKeepsOldSettings) {
    BatterySim oldSim({"--fixed"}), newSim({"--fixed", "--password", "7"});
    ASSERT_TRUE(oldSim.start()) << oldSim.lastError();
    ASSERT_TRUE(newSim.start()) << newSim.lastError();
    auto client = connectTo(oldSim);

    for (const std::string bad : {"12a", "99999999999", ""}) {
        auto err = client->SetConfig(newSim.host(), bad, newSim.portText());
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->text.find(bad.empty() ? "\x01" : bad), std::string::npos) << "the error shows the password";
    }
    EXPECT_EQ(client->Config().Port, oldSim.portText());
    EXPECT_EQ(client->Config().Password, "1234");
    EXPECT_FALSE(client->writeUnlockCommand());
    EXPECT_EQ(lastRequest(oldSim), "fc=6 addr=0 value=1234");
    EXPECT_TRUE(settledRequests(newSim).empty());

    ASSERT_FALSE(client->SetConfig(newSim.host(), "7", newSim.portText()));
    // The superseded connection closes at once, not at its idle time.
    EXPECT_TRUE(oldSim.waitForLine("connection 1 closed"));
    EXPECT_EQ(client->Config().Ip, newSim.host());
    EXPECT_EQ(client->Config().Port, newSim.portText());
    EXPECT_EQ(client->Config().Password, "7");
    EXPECT_FALSE(client->writeUnlockCommand());
    EXPECT_EQ(lastRequest(newSim), "fc=6 addr=0 value=7");
}

// Is a write behind the unlock, and a name outside the map refused before any traffic?
TEST(Writes, UnlockThenRegister) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    auto err = client->writeRegister(99, 5);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Unkown register name");
    EXPECT_TRUE(settledRequests(sim).empty());

    EXPECT_FALSE(client->writeRegister(Mode, 5));
    EXPECT_EQ(settledRequests(sim), (Lines{"fc=6 addr=0 value=1234", "fc=6 addr=185 value=5"}));
    auto remote = client->inRemoteControlMode();
    EXPECT_TRUE(remote.ok());
    EXPECT_TRUE(remote.value);
}

// Which RemoteControlMode word does each mode code write, and which code does each word read back as?
TEST(Modes, SetModeAndReadBack) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    ASSERT_FALSE(client->writeUnlockCommand());
    const std::vector<std::tuple<int, int, int>> cases = {{0, 1, 0}, {1, 3, 1}, {2, 9, 2}};
    for (const auto& [mode, word, readBack] : cases) {
        clearSettled(sim);
        EXPECT_FALSE(client->SetMode(mode)) << mode;
        EXPECT_EQ(lastRequest(sim), "fc=6 addr=284 value=" + std::to_string(word));
        auto read = client->getRemoteControlMode();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value, readBack) << mode;
    }
    clearSettled(sim);
    EXPECT_FALSE(client->SetMode(5));
    EXPECT_FALSE(client->SetMode(-1));
    EXPECT_TRUE(settledRequests(sim).empty());

    for (std::uint16_t other : {4, 0, 5}) {
        ASSERT_FALSE(client->writeRegister(RemoteControlMode, other));
        auto read = client->getRemoteControlMode();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value, ModeOther) << other;
    }
    auto remote = client->inRemoteControlMode();
    ASSERT_TRUE(remote.ok());
    EXPECT_FALSE(remote.value);
}

// Does getRemoteControlMode give mode 0 with the error when the read fails?
TEST(Modes, ReadFailure) {
    BatterySim sim({"--fixed", "--exception", "holding:284", "--exception", "holding:185"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    auto mode = client->getRemoteControlMode();
    EXPECT_EQ(mode.value, 0);
    EXPECT_TRUE(mode.error);
    auto remote = client->inRemoteControlMode();
    EXPECT_FALSE(remote.value);
    EXPECT_TRUE(remote.error);
}

// Does GetErrors report the active warnings of the device's warning word?
TEST(Warnings, GetErrorsReadsTheWord) {
    BatterySim sim({"--fixed", "--set", "input:84=204"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto errors = connectTo(sim)->GetErrors();
    ASSERT_TRUE(errors.ok());
    EXPECT_EQ(errors.value, (ErrorSet{{ErrorOverVoltage, true},
                                      {ErrorVoltageDrop, true},
                                      {ErrorTempRise, true},
                                      {ErrorUnderheat, true}}));
}

struct InitializeCase {
    std::string name;
    std::vector<std::string> simArgs;
    std::string password;
    Lines traffic;
    bool succeeds;
};

// Failures and test listings name the case, not its bytes.
void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.name; }

class InitializeTest : public ::testing::TestWithParam<InitializeCase> {};

// What does Initialize send in each situation, where does it stop on a failure, and what does it return?
TEST_P(InitializeTest, RequestOrder) {
    const auto& c = GetParam();
    std::vector<std::string> args{"--fixed"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    BatterySim sim(args);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto err = connectTo(sim, c.password)->Initialize();
    EXPECT_EQ(!err, c.succeeds) << (err ? err->text : "no error");
    EXPECT_EQ(settledRequests(sim), c.traffic);
}

const std::string readMode = "fc=3 addr=185 qty=1";
const std::string readRemote = "fc=3 addr=284 qty=1";
const std::string unlock = "fc=6 addr=0 value=1234";
const std::string writeMode = "fc=6 addr=185 value=5";
const std::string writeIdle = "fc=6 addr=284 value=9";

INSTANTIATE_TEST_SUITE_P(
    Situations, InitializeTest,
    ::testing::Values(
        InitializeCase{"NotUnderRemoteControl", {}, "1234",
                       {readMode, unlock, unlock, writeMode, writeIdle, readRemote}, true},
        InitializeCase{"ModeTwo", {"--set", "holding:185=2"}, "1234",
                       {readMode, unlock, unlock, writeMode, writeIdle, readRemote}, true},
        InitializeCase{"RemoteAndIdle", {"--set", "holding:185=5", "--set", "holding:284=9"}, "1234",
                       {readMode, readRemote}, true},
        InitializeCase{"RemoteAndCharging", {"--set", "holding:185=5", "--set", "holding:284=1"}, "1234",
                       {readMode, readRemote}, true},
        // The device is locked, so the idle write fails; Initialize succeeds all the same.
        InitializeCase{"RemoteAndUnknownMode", {"--set", "holding:185=5", "--set", "holding:284=0"}, "1234",
                       {readMode, readRemote, writeIdle + " exception"}, true},
        InitializeCase{"ModeReadFails", {"--exception", "holding:185"}, "1234", {readMode + " exception"}, false},
        InitializeCase{"UnlockFails", {}, "1", {readMode, "fc=6 addr=0 value=1 exception"}, false},
        InitializeCase{"ModeWriteFails", {"--exception", "write:185"}, "1234",
                       {readMode, unlock, unlock, writeMode + " exception"}, false},
        InitializeCase{"IdleWriteFails", {"--exception", "write:284"}, "1234",
                       {readMode, unlock, unlock, writeMode, writeIdle + " exception"}, false},
        InitializeCase{"ModeReadBackFails", {"--exception", "holding:284"}, "1234",
                       {readMode, unlock, unlock, writeMode, writeIdle, readRemote + " exception"}, false},
        InitializeCase{"RemoteModeReadFails", {"--set", "holding:185=5", "--exception", "holding:284"}, "1234",
                       {readMode, readRemote + " exception"}, false}),
    [](const auto& info) { return info.param.name; });

struct WrongEchoCase {
    std::string name;
    std::vector<std::string> simArgs;
    Lines traffic;
    std::string error;
    double modeAfter, remoteAfter;  // what the device holds afterwards
};

void PrintTo(const WrongEchoCase& c, std::ostream* os) { *os << c.name; }

class WrongEchoTest : public ::testing::TestWithParam<WrongEchoCase> {};

// Is a write whose echo differs from the request a failed write whose error names the register and the echo,
// does Initialize stop at it, and does the connection stay in step for the next requests?
TEST_P(WrongEchoTest, InitializeStopsAtTheWrite) {
    const auto& c = GetParam();
    std::vector<std::string> args{"--fixed"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    BatterySim sim(args);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    auto err = client->Initialize();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.error);
    EXPECT_EQ(settledRequests(sim), c.traffic);
    auto mode = client->ReadRegister(Mode);
    auto remote = client->ReadRegister(RemoteControlMode);
    ASSERT_TRUE(mode.ok() && remote.ok());
    EXPECT_EQ(mode.value, c.modeAfter);
    EXPECT_EQ(remote.value, c.remoteAfter);
    EXPECT_EQ(settledConnections(sim), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WrongEchoTest,
    ::testing::Values(
        // The unlock word is the password: the error leaves both values out.
        WrongEchoCase{"UnlockValue", {"--wrong-echo", "value:0"}, {readMode, unlock + " wrong echo"},
                      "write to register 0 not confirmed: the answer echoes another value to register 0", 1, 0},
        WrongEchoCase{"UnlockAddress", {"--wrong-echo", "address:0"}, {readMode, unlock + " wrong echo"},
                      "write to register 0 not confirmed: the answer echoes the same value to register 1", 1, 0},
        WrongEchoCase{"ModeValue", {"--wrong-echo", "value:185"}, {readMode, unlock, unlock, writeMode + " wrong echo"},
                      "write of 5 to register 185 not confirmed: the answer echoes 65285 to register 185", 1, 0},
        WrongEchoCase{"IdleAddress", {"--wrong-echo", "address:284"},
                      {readMode, unlock, unlock, writeMode, writeIdle + " wrong echo"},
                      "write of 9 to register 284 not confirmed: the answer echoes 9 to register 285", 5, 0},
        WrongEchoCase{"IdleAddressAndValue", {"--wrong-echo", "address:284", "--wrong-echo", "value:284"},
                      {readMode, unlock, unlock, writeMode, writeIdle + " wrong echo"},
                      "write of 9 to register 284 not confirmed: the answer echoes 65289 to register 285", 5, 0}),
    [](const auto& info) { return info.param.name; });

struct SplitCase {
    std::string name;
    int gapMs;  // between the three pieces of every answer
    int timeoutMs;
    bool write;
    std::string error;  // empty: the request succeeds
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitAnswerTest : public ::testing::TestWithParam<SplitCase> {};

// Is an answer that comes in pieces taken whole when all of it arrives within the time-out, whatever the gaps,
// and a time-out when its last piece comes later, even though each gap is shorter than the time-out?
TEST_P(SplitAnswerTest, TimeoutBoundsTheWholeAnswer) {
    const auto& c = GetParam();
    BatterySim sim({"--fixed", "--set", "input:26=0x1027", "--set", "input:27=0", "--split-ms",
                    std::to_string(c.gapMs)});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client =
        connectTo(sim, "1234", ModbusTimeouts{std::chrono::milliseconds(c.timeoutMs), std::chrono::seconds(60)});
    MaybeError err;
    if (c.write) {
        err = client->writeUnlockCommand();
    } else {
        auto value = client->ReadRegister(EnergyFromGrid);
        err = value.error;
        if (value.ok()) {
            EXPECT_EQ(value.value, 100.0);
        }
    }
    EXPECT_EQ(err ? err->text : "", c.error);
    EXPECT_EQ(settledRequests(sim), Lines{c.write ? unlock : "fc=4 addr=26 qty=2"});
}

// libmodbus's own limit between bytes is half a second; these gaps are longer.
INSTANTIATE_TEST_SUITE_P(
    Faults, SplitAnswerTest,
    ::testing::Values(SplitCase{"ReadWithLongGaps", 700, 5000, false, ""},
                      SplitCase{"WriteEchoWithLongGaps", 700, 5000, true, ""},
                      SplitCase{"ReadEndsPastTheDeadline", 300, 450, false, "Connection timed out"},
                      SplitCase{"WriteEchoEndsPastTheDeadline", 300, 450, true, "Connection timed out"}),
    [](const auto& info) { return info.param.name; });

struct LateCase {
    std::string name;
    std::vector<std::string> simArgs;
    std::function<MaybeError(const DuzezOridu&)> timedOut;  // the request answered late
    std::vector<std::pair<RegisterName, double>> thenRead;
    Lines traffic;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateAnswerTest : public ::testing::TestWithParam<LateCase> {};

// After a request times out and its answer comes late, does every later request get its own register's value?
TEST_P(LateAnswerTest, LaterRequestsKeepTheirOwnValues) {
    const auto& c = GetParam();
    std::vector<std::string> args{"--fixed", "--set", "holding:185=5", "--set", "holding:284=9",
                                  "--set", "input:80=42", "--set", "input:11=1111"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    BatterySim sim(args);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim, "1234", ModbusTimeouts{std::chrono::milliseconds(300), std::chrono::seconds(60)});
    auto err = c.timedOut(*client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Connection timed out");
    for (const auto& [name, expected] : c.thenRead) {
        auto value = client->ReadRegister(name);
        ASSERT_TRUE(value.ok()) << name << ": " << value.error->text;
        EXPECT_EQ(value.value, expected) << name;
    }
    EXPECT_EQ(settledRequests(sim), c.traffic);
    // The timed-out connection was given up; one new one served the rest.
    EXPECT_EQ(settledConnections(sim), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LateAnswerTest,
    ::testing::Values(
        LateCase{"HoldingRead",
                 {"--delay-once", "holding:185=800"},
                 [](const DuzezOridu& c) { return c.ReadRegister(Mode).error; },
                 {{RemoteControlMode, 9}, {Mode, 5}},
                 {readMode + " late", readRemote, readMode}},
        LateCase{"InputRead",
                 {"--delay-once", "input:80=800"},
                 [](const DuzezOridu& c) { return c.ReadRegister(BatteryCapacity).error; },
                 {{SolarPower1, 1111}, {BatteryCapacity, 42}},
                 {"fc=4 addr=80 qty=1 late", "fc=4 addr=11 qty=1", "fc=4 addr=80 qty=1"}},
        LateCase{"WriteEcho",
                 {"--delay-once", "write:0=800"},
                 [](const DuzezOridu& c) { return c.writeUnlockCommand(); },
                 {{Mode, 5}, {RemoteControlMode, 9}},
                 {unlock + " late", readMode, readRemote}}),
    [](const auto& info) { return info.param.name; });

// Does the client come back after the device restarts, and fail (not hang) while it is away?
TEST(Connection, ReconnectsAfterDeviceRestart) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    ASSERT_TRUE(client->ReadRegister(Mode).ok());

    ASSERT_TRUE(sim.restart()) << sim.lastError();
    auto afterRestart = client->ReadRegister(Mode);
    EXPECT_TRUE(afterRestart.ok()) << afterRestart.error->text;

    sim.stop();
    auto away = client->ReadRegister(Mode);
    ASSERT_TRUE(away.error);
    EXPECT_EQ(away.error->text, "Connection refused");

    ASSERT_TRUE(sim.restart()) << sim.lastError();
    EXPECT_TRUE(client->ReadRegister(Mode).ok());
    EXPECT_EQ(settledConnections(sim), 1);
}

// After the device drops the connection mid-request, does only that request fail?
TEST(Connection, RecoversFromDroppedConnections) {
    BatterySim sim({"--fixed", "--drop-after", "3"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim);
    std::vector<bool> outcomes;
    for (int i = 0; i < 10; ++i) outcomes.push_back(client->ReadRegister(BatteryCapacity).ok());
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true, true, false, true, true, true, false, true, true}));
    EXPECT_EQ(settledConnections(sim), 3);
}

// Is a connection unused for the idle time closed and made again on the next request?
TEST(Connection, IdleTimeout) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    const auto idle = std::chrono::milliseconds(300);
    auto client = connectTo(sim, "1234", ModbusTimeouts{std::chrono::seconds(10), idle});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->ReadRegister(Mode).ok());
    ASSERT_TRUE(client->ReadRegister(Mode).ok());
    // On a very slow machine the two reads may lie further apart than the idle time.
    if (std::chrono::steady_clock::now() - start < idle) {
        EXPECT_EQ(settledConnections(sim), 1);
    }
    clearSettled(sim);
    std::this_thread::sleep_for(idle + std::chrono::milliseconds(150));  // outlast the idle time
    ASSERT_TRUE(client->ReadRegister(Mode).ok());
    EXPECT_EQ(settledConnections(sim), 1);
}

// Does an answer later than the time-out end as a logged error value?
TEST(Connection, ResponseTimeout) {
    BatterySim sim({"--fixed", "--delay-ms", "400"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto client = connectTo(sim, "1234", ModbusTimeouts{std::chrono::milliseconds(100), std::chrono::seconds(60)});
    duz::log::ScopedCapture capture;
    auto value = client->ReadRegister(Mode);
    ASSERT_TRUE(value.error);
    EXPECT_EQ(value.error->text, "Connection timed out");
    EXPECT_TRUE(capture.contains("There was an error reading holding register 185: Connection timed out"));
}

// Does Connect send nothing, accept a host name, and turn unusable settings into errors rather than crashes?
TEST(Connection, SettingsAndHostNames) {
    BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    auto idle = connectTo(sim);
    auto byName = DuzezOridu::Connect("localhost", sim.portText(), "1234");
    EXPECT_TRUE(byName->ReadRegister(Mode).ok());
    EXPECT_EQ(settledConnections(sim), 1);

    duz::log::ScopedCapture capture;
    for (const auto& [ip, port] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", std::string(40, '9')}, {"127.0.0.1", "notaport"}, {"", ""}}) {
        auto value = DuzezOridu::Connect(ip, port, "1")->ReadRegister(Mode);
        EXPECT_TRUE(value.error) << ip << ":" << port;
        EXPECT_EQ(value.value, 0);
    }
    EXPECT_TRUE(capture.contains("There was an error reading holding register 185: "));
}

// Does every operation see the old connection, password and settings or the new ones, never a mix,
// while SetConfig swaps them under continuous traffic? (Meant for the sanitizer build as well.)
TEST(SetConfig, ConcurrentWithReads) {
    BatterySim simA({"--fixed", "--password", "1111"}), simB({"--fixed", "--password", "2222"});
    ASSERT_TRUE(simA.start()) << simA.lastError();
    ASSERT_TRUE(simB.start()) << simB.lastError();
    auto client = DuzezOridu::Connect(simA.host(), simA.portText(), "1111");
    constexpr int rounds = 150;
    std::atomic<int> failures{0}, mixedSettings{0};
    std::atomic<bool> done{false};

    std::thread setter([&] {
        for (int i = 0; !done && i < rounds * 4; ++i) {
            const bool toB = i % 2 == 0;
            const auto& sim = toB ? simB : simA;
            if (client->SetConfig(sim.host(), toB ? "2222" : "1111", sim.portText())) ++failures;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        if (client->writeUnlockCommand()) ++failures;
        if (!client->ReadRegister(BatteryCapacity).ok()) ++failures;
        const auto config = client->Config();
        if ((config.Port == simA.portText()) != (config.Password == "1111")) ++mixedSettings;
    }
    done = true;
    setter.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mixedSettings, 0);
    for (const auto* sim : {&simA, &simB})
        for (const auto& line : sim->requests()) EXPECT_EQ(line.find("exception"), std::string::npos) << line;
}

}  // namespace
