/*
 * Tests the register decoding helpers. parseResults turns reply bytes into an optional value for a
 * Register's format and byte order, convertValue turns that optional into a value or an error,
 * parseBatteryErrors maps a warning word to error codes, and registers() with findRegister exposes
 * the register map. Each table test loops over its rows and tags every failure with the row's name
 * or input, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/register_value.h"

namespace {

using namespace duz::client;

// Builds a Register with only format, lsb and length set. Length is 2 for any format comparing at
// or above formatUint32 and 1 otherwise, and the out-of-range formats in NoValue follow the same
// rule.
Register withFormat(registerFormat format, bool lsb) {
    Register r;
    r.format = format;
    r.lsb = lsb;
    r.length = format >= formatUint32 ? 2 : 1;
    return r;
}

// One decode row: input bytes, format, byte-order flag and the expected number. The expected value
// is a double because that is what convertValue yields.
struct DecodeCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    registerFormat format;
    bool lsb;
    double expected;
};

// Does each format and byte order decode its edge values to the right number?
TEST(ParseResults, FormatsAndByteOrders) {
    // Worked rows: FF 9C read msb first is 0xFF9C = 65436, which as signed 16 bits is 65436 -
    // 65536 = -100. With lsb set, 34 12 becomes 0x1234. In the last row a 16-bit format reads only
    // 00 05 = 5 and ignores the two trailing bytes.
    const std::vector<DecodeCase> cases = {
        {"int16 FF 9C msb first", {0xFF, 0x9C}, formatInt16, false, -100},
        {"int16 lowest", {0x80, 0x00}, formatInt16, false, -32768},
        {"int16 highest", {0x7F, 0xFF}, formatInt16, false, 32767},
        {"uint16 FF FF", {0xFF, 0xFF}, formatUint16, false, 65535},
        {"uint16 34 12 msb first", {0x34, 0x12}, formatUint16, false, 0x3412},
        {"uint16 34 12 lsb first", {0x34, 0x12}, formatUint16, true, 0x1234},
        {"int16 lsb first", {0x9C, 0xFF}, formatInt16, true, -100},
        {"uint32 10 27 00 00 lsb first", {0x10, 0x27, 0x00, 0x00}, formatUint32, true, 10000},
        {"uint32 10 27 00 00 msb first", {0x10, 0x27, 0x00, 0x00}, formatUint32, false, 0x10270000},
        // A reversal of all four bytes, not an exchange of the two words (that would give 0x00001027).
        {"uint32 00 00 27 10 lsb first", {0x00, 0x00, 0x27, 0x10}, formatUint32, true, 0x10270000},
        {"uint32 highest", {0xFF, 0xFF, 0xFF, 0xFF}, formatUint32, true, 4294967295.0},
        {"int32 -2 lsb first", {0xFE, 0xFF, 0xFF, 0xFF}, formatInt32, true, -2},
        {"int32 lowest msb first", {0x80, 0x00, 0x00, 0x00}, formatInt32, false, -2147483648.0},
        {"extra bytes ignored", {0x00, 0x05, 0xAA, 0xBB}, formatUint16, false, 5},
    };
    // Every row goes through both steps, parseResults then convertValue. ASSERT_TRUE returns from
    // the test, so rows after the first one that errors are not checked.
    for (const auto& c : cases) {
        auto value = convertValue(parseResults(c.bytes, withFormat(c.format, c.lsb)));
        ASSERT_TRUE(value.ok()) << c.name;
        // Exact equality on doubles holds here because every expected integer, up to 4294967295,
        // is exactly representable as a double.
        EXPECT_EQ(value.value, c.expected) << c.name;
    }
}

// Do an unknown format and too few bytes give no value, which converts to 0 and "Unexpected value format"?
TEST(ParseResults, NoValue) {
    // Four bytes would be enough for any format, so the first two checks fail only on the format
    // values 4 and -1. The spans of one byte for uint16 and three bytes for int32 fail only on
    // length.
    const std::uint8_t four[] = {1, 2, 3, 4};
    EXPECT_FALSE(parseResults(four, withFormat(4, false)));
    EXPECT_FALSE(parseResults(four, withFormat(-1, false)));
    EXPECT_FALSE(parseResults(std::span(four, 1), withFormat(formatUint16, false)));
    EXPECT_FALSE(parseResults(std::span(four, 3), withFormat(formatInt32, true)));
    // A missing value still converts to a result whose value is 0, with an error attached.
    auto value = convertValue(std::nullopt);
    EXPECT_EQ(value.value, 0);
    ASSERT_TRUE(value.error);
    EXPECT_EQ(value.error->text, "Unexpected value format");
}

// Which warning bits become which codes, and are all other bits ignored?
TEST(ParseBatteryErrors, Bits) {
    // The codes come from bits 4, 8, 64 and 128, so 204 = 128 + 64 + 8 + 4 sets all four. 51 = 32
    // + 16 + 2 + 1 and the high byte 0xFF00 set none, and 64 | 0xFF00 shows that high bits stay
    // ignored alongside a mapped bit.
    const std::vector<std::pair<int, ErrorSet>> cases = {
        {204, {{ErrorOverVoltage, true}, {ErrorVoltageDrop, true}, {ErrorTempRise, true}, {ErrorUnderheat, true}}},
        {51, {}},
        {65280, {}},
        {0, {}},
        {4, {{ErrorOverVoltage, true}}},
        {8, {{ErrorVoltageDrop, true}}},
        {64 | 0xFF00, {{ErrorTempRise, true}}},
        {128, {{ErrorUnderheat, true}}},
    };
    // The failure message prints the warning integer, since the rows have no names.
    for (const auto& [warning, expected] : cases) EXPECT_EQ(parseBatteryErrors(warning), expected) << warning;
}

// Are the codes of the register map's entries the ones the device documents, and nothing else is in it?
TEST(Registers, MapHoldsTheTable) {
    // The expected attributes of each map entry, with the format written as its raw number. The
    // map must list exactly these codes, 0 to 20.
    struct Row {
        RegisterName code;
        const char* name;
        std::uint16_t address;
        std::uint16_t length;
        registerFormat format;
        bool lsb;
        double factor;
        const char* type;
        const char* unit;
    };
    const char* in = RegisterTypeInput;
    const char* hold = RegisterTypeHolding;
    const Row rows[] = {
        {0, "BatteryCapacity", 80, 1, 0, false, 1, in, "%"},
        {1, "BatteryCurrent", 71, 1, 1, false, 0.01, in, "A"},
        {2, "BatteryHealth", 222, 1, 0, false, 1, hold, "%"},
        {3, "BatteryEnergyToday", 28, 1, 0, false, 0.1, in, "kWh"},
        {4, "BatteryOutputEnergy", 83, 1, 0, false, 0.1, in, "kWh"},
        {5, "BatteryPower", 72, 1, 1, false, 1, in, "W"},
        {6, "BatteryTemperature", 74, 1, 1, false, 1, in, "C"},
        {7, "BatteryVoltage", 70, 1, 1, false, 0.01, in, "V"},
        {8, "EnergyFromGrid", 26, 2, 2, true, 0.01, in, "kWh"},
        {9, "PowerToGrid", 22, 1, 1, false, 1, in, "kWh"},
        {10, "EnergyToGrid", 24, 2, 2, true, 0.01, in, "kWh"},
        {11, "InverterOutputPower", 3, 1, 1, false, 1, in, "W"},
        {12, "SolarEnergyToday", 54, 1, 0, false, 0.1, in, "kWh"},
        {13, "SolarPower1", 11, 1, 0, false, 1, in, "W"},
        {14, "SolarPower2", 12, 1, 0, false, 1, in, "W"},
        {15, "SolarVoltage1", 5, 1, 0, false, 0.1, in, "V"},
        {16, "SolarVoltage2", 6, 1, 0, false, 0.1, in, "V"},
        {17, "BatteryWarning", 84, 1, 0, false, 1, in, ""},
        {18, "Mode", 185, 1, 0, false, 0, hold, ""},
        {19, "RemoteControlMode", 284, 1, 0, false, 0, hold, ""},
        {20, "Unlock", 0, 1, 0, false, 0, hold, ""},
    };
    // The size is checked first, so an extra entry fails the test even when every listed code is
    // found.
    ASSERT_EQ(registers().size(), std::size(rows));
    for (const auto& row : rows) {
        const Register* r = findRegister(row.code);
        ASSERT_NE(r, nullptr) << row.name;
        EXPECT_EQ(r->name, row.name);
        EXPECT_EQ(r->address, row.address) << row.name;
        EXPECT_EQ(r->length, row.length) << row.name;
        EXPECT_EQ(r->format, row.format) << row.name;
        EXPECT_EQ(r->lsb, row.lsb) << row.name;
        EXPECT_EQ(r->factor, row.factor) << row.name;
        EXPECT_EQ(r->registerType, row.type) << row.name;
        EXPECT_EQ(r->unit, row.unit) << row.name;
    }
    // Code 21, one past the last row, must not be found.
    EXPECT_EQ(findRegister(21), nullptr);
}

}  // namespace
