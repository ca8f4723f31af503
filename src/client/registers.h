#pragma once
// The battery system's register map: every quantity the service reads or
// writes, with its Modbus address, size, encoding and scale.
#include <cstdint>
#include <map>
#include <string>

namespace duz::client {

// Names a register; the value is the key of the register map.
using RegisterName = int;

inline constexpr RegisterName BatteryCapacity = 0;
inline constexpr RegisterName BatteryCurrent = 1;
inline constexpr RegisterName BatteryHealth = 2;
inline constexpr RegisterName BatteryEnergyToday = 3;
inline constexpr RegisterName BatteryOutputEnergy = 4;
inline constexpr RegisterName BatteryPower = 5;
inline constexpr RegisterName BatteryTemperature = 6;
inline constexpr RegisterName BatteryVoltage = 7;
inline constexpr RegisterName EnergyFromGrid = 8;
inline constexpr RegisterName PowerToGrid = 9;
inline constexpr RegisterName EnergyToGrid = 10;
inline constexpr RegisterName InverterOutputPower = 11;
inline constexpr RegisterName SolarEnergyToday = 12;
inline constexpr RegisterName SolarPower1 = 13;
inline constexpr RegisterName SolarPower2 = 14;
inline constexpr RegisterName SolarVoltage1 = 15;
inline constexpr RegisterName SolarVoltage2 = 16;
inline constexpr RegisterName BatteryWarning = 17;
inline constexpr RegisterName Mode = 18;
inline constexpr RegisterName RemoteControlMode = 19;
inline constexpr RegisterName Unlock = 20;

// How a register's bytes are decoded.
using registerFormat = int;

inline constexpr registerFormat formatUint16 = 0;  // 2 bytes, unsigned
inline constexpr registerFormat formatInt16 = 1;   // 2 bytes, two's complement
inline constexpr registerFormat formatUint32 = 2;  // 4 bytes, unsigned
inline constexpr registerFormat formatInt32 = 3;   // 4 bytes, two's complement

// Which Modbus read serves a register.
inline constexpr const char* RegisterTypeHolding = "RegisterTypeHolding";  // function code 3
inline constexpr const char* RegisterTypeInput = "RegisterTypeInput";      // function code 4

struct Register {
    std::string name;
    std::uint16_t address = 0;  // 0-based protocol address, as sent
    std::uint16_t length = 0;   // number of 16-bit registers to read
    registerFormat format = formatUint16;
    std::string unit;           // descriptive only
    double factor = 0;          // 0 and 1 both leave the value unscaled
    std::string registerType;   // RegisterTypeHolding or RegisterTypeInput
    bool lsb = false;           // true: least significant byte first
};

// The 21 registers by name; built on first use, read-only afterwards, so it
// can be shared by every thread without a lock.
const std::map<RegisterName, Register>& registers();

// The entry of a name, or nullptr when the name is not in the map.
const Register* findRegister(RegisterName name);

}  // namespace duz::client
