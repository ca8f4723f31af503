#pragma once
// A small physical model of the battery system: two solar strings following a
// day curve, a house load, a battery that charges from surplus or follows the
// remote-control mode, and the grid taking the rest. It writes its readings
// into the Modbus register tables in the device's formats.
#include <cstdint>
#include <set>
#include <span>

namespace duz::sim {

// Register addresses of the device.
namespace reg {
inline constexpr std::uint16_t InverterOutputPower = 0x03;  // input, int16 W
inline constexpr std::uint16_t SolarVoltage1 = 0x05;        // input, uint16 0.1 V
inline constexpr std::uint16_t SolarVoltage2 = 0x06;
inline constexpr std::uint16_t SolarPower1 = 0x0B;          // input, uint16 W
inline constexpr std::uint16_t SolarPower2 = 0x0C;
inline constexpr std::uint16_t PowerToGrid = 0x16;          // input, int16 W, positive = export
inline constexpr std::uint16_t EnergyToGrid = 0x18;         // input, 2 words, uint32 0.01 kWh, bytes reversed
inline constexpr std::uint16_t EnergyFromGrid = 0x1A;       // same format
inline constexpr std::uint16_t BatteryEnergyToday = 0x1C;   // input, uint16 0.1 kWh charged today
inline constexpr std::uint16_t SolarEnergyToday = 0x36;     // input, uint16 0.1 kWh
inline constexpr std::uint16_t BatteryVoltage = 0x46;       // input, int16 0.01 V
inline constexpr std::uint16_t BatteryCurrent = 0x47;       // input, int16 0.01 A, positive = charging
inline constexpr std::uint16_t BatteryPower = 0x48;         // input, int16 W, positive = charging
inline constexpr std::uint16_t BatteryTemperature = 0x4A;   // input, int16 C
inline constexpr std::uint16_t BatteryCapacity = 0x50;      // input, uint16 % state of charge
inline constexpr std::uint16_t BatteryOutputEnergy = 0x53;  // input, uint16 0.1 kWh discharged in total
inline constexpr std::uint16_t BatteryWarning = 0x54;       // input, warning bits
inline constexpr std::uint16_t Unlock = 0x00;               // holding, takes the password
inline constexpr std::uint16_t Mode = 0xB9;                 // holding, 5 = remote control
inline constexpr std::uint16_t BatteryHealth = 0xDE;        // holding, uint16 %
inline constexpr std::uint16_t RemoteControlMode = 0x11C;   // holding, 1 charge, 3 discharge, 9 idle
}  // namespace reg

inline constexpr std::uint16_t modeRemoteControl = 5;
inline constexpr std::uint16_t remoteCharge = 1;
inline constexpr std::uint16_t remoteDischarge = 3;
inline constexpr std::uint16_t remoteIdle = 9;

struct PlantState {
    // Accumulated.
    double socPercent = 55;
    double batteryChargedTodayKWh = 1.2;
    double batteryOutputKWh = 312.4;
    double gridImportKWh = 1523.37;
    double gridExportKWh = 842.15;
    double solarTodayKWh = 3.4;
    double temperatureC = 22;
    double hourOfDay = 12;
    double elapsedSeconds = 0;  // drives the cloud and load variation
    // Instantaneous.
    double solar1W = 0, solar2W = 0;
    double solar1V = 0, solar2V = 0;
    double loadW = 0;
    double batteryW = 0;  // positive: charging
    double gridW = 0;     // positive: export
    double batteryV = 0, batteryA = 0;
    double inverterW = 0;
};

class BatteryModel {
public:
    explicit BatteryModel(PlantState initial = {});

    // Moves the plant on by `seconds`, ending at `hourOfDay` (0..24), under the
    // mode and remote-control mode registers as they are now. Counters of the
    // day restart when the hour wraps past midnight.
    void advance(double seconds, double hourOfDay, std::uint16_t mode, std::uint16_t remoteControlMode);

    const PlantState& state() const { return state_; }

    // Writes the readings; words at addresses in the pinned sets are kept.
    void writeRegisters(std::span<std::uint16_t> input, std::span<std::uint16_t> holding,
                        const std::set<std::uint16_t>& pinnedInput,
                        const std::set<std::uint16_t>& pinnedHolding) const;

    static constexpr double capacityKWh = 10;
    static constexpr double maxBatteryW = 3000;
    static constexpr double remotePowerW = 2500;
    static constexpr double minSocPercent = 10;

private:
    void updatePowers(std::uint16_t mode, std::uint16_t remoteControlMode);
    PlantState state_;
};

}  // namespace duz::sim
