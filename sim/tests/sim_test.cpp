/*
 * Tests the battery simulator at three levels: option parsing, the plant model and the built
 * simulator process reached over TCP. The option tests call parseSimOptions directly and compare
 * the tables it fills. The model tests drive BatteryModel::advance with a step in seconds, the
 * hour of day, a mode and a remote command, then inspect state() or the register words. The
 * process tests start the simulator through the BatterySim helper, talk to it with libmodbus or
 * raw sockets, and use waitForRequest(s) to learn what it has served before checking the client
 * side.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "sim/battery_model.h"
#include "sim/sim_options.h"
#include "support/battery_sim.h"
#include "support/process.h"

namespace {

using duz::sim::Access;
using duz::sim::BatteryModel;
using duz::sim::parseSimOptions;
using duz::sim::PlantState;
using duz::sim::RegisterRef;

// Do the fault and value options parse into the tables they name, hexadecimal words included?
TEST(SimOptions, ParsesRegisterOptions) {
    // Addresses and words appear both in hexadecimal and in decimal, and the write table is used
    // for --exception and --delay-once although --set refuses it (see the refusal cases below).
    auto opts = parseSimOptions({"--set", "input:0x54=0xCC", "--set", "holding:185=5", "--exception", "holding:222",
                                 "--exception", "write:284", "--short", "input:80", "--password", "-1",
                                 "--port", "0", "--drop-after", "3", "--delay-ms", "20", "--fixed",
                                 "--delay-once", "write:0=1500", "--delay-once", "input:0x54=20", "--split-ms", "700",
                                 "--wrong-echo", "value:185", "--wrong-echo", "address:284", "--wrong-echo", "value:284"});
    ASSERT_TRUE(opts.ok()) << opts.error->text;
    const auto& o = opts.value;
    ASSERT_EQ(o.sets.size(), 2u);
    EXPECT_EQ(o.sets[0].ref, (RegisterRef{Access::Input, 0x54}));
    EXPECT_EQ(o.sets[0].word, 0xCC);
    EXPECT_EQ(o.sets[1].ref, (RegisterRef{Access::Holding, 185}));
    EXPECT_EQ(o.exceptions, (std::set<RegisterRef>{{Access::Holding, 222}, {Access::Write, 284}}));
    EXPECT_EQ(o.shorts, (std::set<RegisterRef>{{Access::Input, 80}}));
    // A password of -1 is stored as the same 16-bit word, 65535.
    EXPECT_EQ(o.password, 65535);
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.dropAfter, 3);
    EXPECT_EQ(o.delayMs, 20);
    EXPECT_TRUE(o.fixed);
    EXPECT_EQ(o.delayOnce, (std::map<RegisterRef, int>{{{Access::Write, 0}, 1500}, {{Access::Input, 0x54}, 20}}));
    EXPECT_EQ(o.splitMs, 700);
    // Three --wrong-echo options but only two registers: the two options for 284 fold into one
    // entry with both flags set.
    ASSERT_EQ(o.wrongEchoes.size(), 2u);
    EXPECT_TRUE(o.wrongEchoes.at(185).value);
    EXPECT_FALSE(o.wrongEchoes.at(185).address);
    EXPECT_TRUE(o.wrongEchoes.at(284).value);
    EXPECT_TRUE(o.wrongEchoes.at(284).address);
}

// Which option texts are refused, and does the error name the option?
TEST(SimOptions, RefusesBadOptions) {
    // Each case pairs an argument list with a fragment the error text must contain; matching is by
    // substring, so the wording around the fragment may vary.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--port", "65536"}, "--port 65536: bad number"},
        {{"--port"}, "--port needs a value"},
        {{"--set", "holding:288=1"}, "outside the table"},
        {{"--set", "holding:1=65536"}, "bad word"},
        {{"--set", "write:1=1"}, "unknown table \"write\""},
        {{"--short", "coil:3"}, "unknown table \"coil\""},
        {{"--exception", "holding:x"}, "bad register address"},
        {{"--drop-after", "0"}, "--drop-after 0"},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"--delay-once", "holding:185"}, "expected TABLE:ADDR=MS"},
        {{"--delay-once", "write:0=0"}, "--delay-once write:0=0: bad number"},
        {{"--delay-once", "coil:1=5"}, "unknown table \"coil\""},
        {{"--split-ms", "-1"}, "--split-ms -1: bad number"},
        {{"--wrong-echo", "both:185"}, "expected value:ADDR or address:ADDR"},
        {{"--wrong-echo", "value:70000"}, "bad register address"},
    };
    for (const auto& [args, expected] : cases) {
        auto opts = parseSimOptions(args);
        // args[0] is the option under test, which names the failing case in the message.
        ASSERT_FALSE(opts.ok()) << "with " << args[0];
        EXPECT_NE(opts.error->text.find(expected), std::string::npos) << opts.error->text;
    }
}

// Over a sunny day does the plant charge from surplus, grow its counters and keep the state of charge in bounds?
TEST(BatteryModel, SunnyDayChargesFromSurplus) {
    PlantState start;
    start.hourOfDay = 6;
    start.socPercent = 40;
    BatteryModel model(start);
    // Quarter-hour steps of 900 s from 6 to 18 inclusive, 49 in all; 0.25 is exact in binary, so
    // the loop does not drift. Mode 1 and command 0 differ from the remote-control mode used in
    // the next test.
    for (double h = 6; h <= 18; h += 0.25) model.advance(900, h, 1, 0);
    const auto& s = model.state();
    EXPECT_GT(s.socPercent, 40);
    EXPECT_LE(s.socPercent, 100);
    // More than 10 kWh of solar energy over the simulated day.
    EXPECT_GT(s.solarTodayKWh, start.solarTodayKWh + 10);
    EXPECT_GT(s.batteryChargedTodayKWh, start.batteryChargedTodayKWh);
    EXPECT_GT(s.gridExportKWh, start.gridExportKWh);
}

// Does remote control override self-consumption: idle holds the battery, discharge drains it to its floor?
TEST(BatteryModel, RemoteControlModes) {
    PlantState start;
    start.hourOfDay = 12;
    BatteryModel idle(start);
    // One hour at 13:00 under remote control with the idle command: the battery must neither
    // charge nor discharge.
    idle.advance(3600, 13, duz::sim::modeRemoteControl, duz::sim::remoteIdle);
    EXPECT_DOUBLE_EQ(idle.state().batteryW, 0);
    EXPECT_DOUBLE_EQ(idle.state().socPercent, start.socPercent);

    BatteryModel discharge(start);
    // Ten hours of forced discharge should reach the state-of-charge floor; the lower bound allows
    // 7 points below minSocPercent, and at least 3 kWh must have left the battery.
    for (int i = 0; i < 10; ++i) discharge.advance(3600, 13, duz::sim::modeRemoteControl, duz::sim::remoteDischarge);
    EXPECT_GE(discharge.state().socPercent, BatteryModel::minSocPercent - 7);
    EXPECT_LT(discharge.state().socPercent, 20);
    EXPECT_GT(discharge.state().batteryOutputKWh, start.batteryOutputKWh + 3);
}

// Are the 32-bit counters written with all four bytes reversed, and pinned words left alone?
TEST(BatteryModel, RegisterWords) {
    PlantState start;
    start.gridImportKWh = 100.00;  // 10000 = 0x00002710 -> bytes 10 27 00 00
    BatteryModel model(start);
    std::vector<std::uint16_t> input(duz::sim::tableSize), holding(duz::sim::tableSize);
    // 77 is written in advance and BatteryCapacity is passed as a pinned input register, so
    // writeRegisters must keep it; BatteryHealth is not pinned and gets the model's 98.
    input[duz::sim::reg::BatteryCapacity] = 77;
    model.writeRegisters(input, holding, {duz::sim::reg::BatteryCapacity}, {});
    EXPECT_EQ(input[duz::sim::reg::EnergyFromGrid], 0x1027);
    EXPECT_EQ(input[duz::sim::reg::EnergyFromGrid + 1], 0x0000);
    EXPECT_EQ(input[duz::sim::reg::BatteryCapacity], 77);
    EXPECT_EQ(holding[duz::sim::reg::BatteryHealth], 98);
}

// Does the simulator stop with status 0 on SIGTERM, and refuse bad options with status 2?
TEST(BatterySimProcess, StopsCleanlyAndRefusesBadOptions) {
    // stop() returns the exit status after the helper ends the process, expected 0.
    duz::testing::BatterySim sim({"--fixed"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    EXPECT_EQ(sim.host(), "127.0.0.1");
    EXPECT_GT(sim.port(), 0);
    EXPECT_EQ(sim.stop(), 0);

    // Run directly rather than through the helper, so the exit status and standard error of a
    // refused option can be checked.
    auto bad = duz::testing::runProcess({duz::testing::builtProgram("sim/battery-sim"), "--port", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--port x"), std::string::npos) << bad.err;
    auto help = duz::testing::runProcess({duz::testing::builtProgram("sim/battery-sim"), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--drop-after N", "--delay-once", "--split-ms N", "--wrong-echo"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Are several clients served at once, and does a client stuck in the middle of a frame hold up the others only briefly?
TEST(BatterySimProcess, ServesClientsBesideAHalfFrame) {
    duz::testing::BatterySim sim({"--fixed", "--set", "holding:185=7"});
    ASSERT_TRUE(sim.start()) << sim.lastError();

    // A raw socket that sends only 3 bytes, less than an MBAP header, leaving the server with an
    // unfinished frame on this connection.
    const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const timeval recvLimit{5, 0};  // a hanging test would hide the failure
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &recvLimit, sizeof recvLimit);
    ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::uint8_t halfFrame[] = {0x00, 0x01, 0x00};
    ASSERT_EQ(::send(stuck, halfFrame, sizeof halfFrame, 0), 3);

    modbus_t* first = modbus_new_tcp("127.0.0.1", sim.port());
    modbus_t* second = modbus_new_tcp("127.0.0.1", sim.port());
    ASSERT_EQ(modbus_connect(first), 0);
    ASSERT_EQ(modbus_connect(second), 0);
    // Three rounds alternating between the two clients; each read must return the 7 set by --set
    // holding:185=7 while the half frame is still pending.
    for (int i = 0; i < 3; ++i)
        for (modbus_t* ctx : {first, second}) {
            std::uint16_t word = 0;
            ASSERT_EQ(modbus_read_registers(ctx, 185, 1, &word), 1) << modbus_strerror(errno);
            EXPECT_EQ(word, 7);
        }
    // Six requests are expected: three rounds times two clients.
    EXPECT_TRUE(sim.waitForRequests(6));
    // The stuck client was given up on and closed.
    char byte;
    // recv returns 0 only on an orderly close by the server; on the 5 s receive limit it would
    // return -1 instead.
    EXPECT_EQ(::recv(stuck, &byte, 1, 0), 0);
    ::close(stuck);
    for (modbus_t* ctx : {first, second}) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

// Does a late answer hold up only its own connection, while another client is served at once, and does it still
// arrive whole?
TEST(BatterySimProcess, LateAnswerHoldsUpOnlyItsConnection) {
    // --delay-once makes the first request touching holding 185 wait 3000 ms for its answer; later
    // requests to it are answered on time.
    duz::testing::BatterySim sim({"--fixed", "--set", "holding:185=7", "--delay-once", "holding:185=3000"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    modbus_t* late = modbus_new_tcp("127.0.0.1", sim.port());
    modbus_t* other = modbus_new_tcp("127.0.0.1", sim.port());
    // A 10 s response limit, above the 3000 ms delay, so the late answer is still waited for.
    modbus_set_response_timeout(late, 10, 0);
    ASSERT_EQ(modbus_connect(late), 0);
    ASSERT_EQ(modbus_connect(other), 0);
    std::atomic<bool> lateAnswered{false};
    std::uint16_t lateWord = 0;
    int lateCount = 0;
    std::thread waiting([&] {
        lateCount = modbus_read_registers(late, 185, 1, &lateWord);
        lateAnswered = true;
    });
    // Waiting for the logged "late" request ensures the other client's read is sent only after the
    // delayed one has been received.
    ASSERT_TRUE(sim.waitForRequest("fc=3 addr=185 qty=1 late"));
    std::uint16_t word = 0;
    // Same register, but the one-time delay is already used up, so this answer comes at once.
    EXPECT_EQ(modbus_read_registers(other, 185, 1, &word), 1) << modbus_strerror(errno);
    EXPECT_EQ(word, 7);
    // Were the other client held behind the late answer, the waiting thread would already have
    // finished.
    EXPECT_FALSE(lateAnswered) << "the other client waited for the late answer";
    waiting.join();
    // A count of 1 shows the late answer arrived as one whole, valid frame.
    EXPECT_EQ(lateCount, 1);
    EXPECT_EQ(lateWord, 7);
    for (modbus_t* ctx : {late, other}) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

}  // namespace
