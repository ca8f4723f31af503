/*
 * Keeps the register map the client works from: buildRegisters lists each register's address,
 * size, decoding and scale, registers() builds that map once on first call and hands out the same
 * copy, and findRegister looks a name up in it.
 */
#include "client/registers.h"

namespace duz::client {

namespace {

// Each entry gives, in Register's field order, the name text, the 0-based address, the number of
// 16-bit registers, the format, unit text, factor, read type and byte order; the two 32-bit
// entries read two registers and set lsb, so all four bytes are reversed when decoded.
std::map<RegisterName, Register> buildRegisters() {
    const std::string input = RegisterTypeInput;
    const std::string holding = RegisterTypeHolding;
    return {
        {BatteryCapacity, {"BatteryCapacity", 0x50, 1, formatUint16, "%", 1, input, false}},
        {BatteryCurrent, {"BatteryCurrent", 0x47, 1, formatInt16, "A", 0.01, input, false}},
        {BatteryHealth, {"BatteryHealth", 0xDE, 1, formatUint16, "%", 1, holding, false}},
        {BatteryEnergyToday, {"BatteryEnergyToday", 0x1C, 1, formatUint16, "kWh", 0.1, input, false}},
        {BatteryOutputEnergy, {"BatteryOutputEnergy", 0x53, 1, formatUint16, "kWh", 0.1, input, false}},
        {BatteryPower, {"BatteryPower", 0x48, 1, formatInt16, "W", 1, input, false}},
        {BatteryTemperature, {"BatteryTemperature", 0x4A, 1, formatInt16, "C", 1, input, false}},
        {BatteryVoltage, {"BatteryVoltage", 0x46, 1, formatInt16, "V", 0.01, input, false}},
        {EnergyFromGrid, {"EnergyFromGrid", 0x1A, 2, formatUint32, "kWh", 0.01, input, true}},
        // The device reports this power with the unit text "kWh".
        {PowerToGrid, {"PowerToGrid", 0x16, 1, formatInt16, "kWh", 1, input, false}},
        {EnergyToGrid, {"EnergyToGrid", 0x18, 2, formatUint32, "kWh", 0.01, input, true}},
        {InverterOutputPower, {"InverterOutputPower", 0x03, 1, formatInt16, "W", 1, input, false}},
        {SolarEnergyToday, {"SolarEnergyToday", 0x36, 1, formatUint16, "kWh", 0.1, input, false}},
        {SolarPower1, {"SolarPower1", 0x0B, 1, formatUint16, "W", 1, input, false}},
        {SolarPower2, {"SolarPower2", 0x0C, 1, formatUint16, "W", 1, input, false}},
        {SolarVoltage1, {"SolarVoltage1", 0x05, 1, formatUint16, "V", 0.1, input, false}},
        {SolarVoltage2, {"SolarVoltage2", 0x06, 1, formatUint16, "V", 0.1, input, false}},
        {BatteryWarning, {"BatteryWarning", 0x54, 1, formatUint16, "", 1, input, false}},
        {Mode, {"Mode", 0xB9, 1, formatUint16, "", 0, holding, false}},
        {RemoteControlMode, {"RemoteControlMode", 0x11C, 1, formatUint16, "", 0, holding, false}},
        {Unlock, {"Unlock", 0x00, 1, formatUint16, "", 0, holding, false}},
    };
}

}  // namespace

const std::map<RegisterName, Register>& registers() {
    // A function-local static is built once, even when threads first call together, and is never
    // changed after.
    static const std::map<RegisterName, Register> map = buildRegisters();
    return map;
}

const Register* findRegister(RegisterName name) {
    const auto& map = registers();
    auto it = map.find(name);
    // The pointer refers into that static map, so it stays valid for the life of the program.
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace duz::client
