/*
 * Simulates a home battery plant and renders its state as 16-bit register words. advance moves the
 * clock, recomputes powers through updatePowers and integrates energy, charge and temperature over
 * the step; writeRegisters then scales each value into the input and holding tables, skipping
 * pinned addresses. Battery power is positive when charging, grid power positive when exporting.
 */
#include "sim/battery_model.h"

#include <algorithm>
#include <cmath>

namespace duz::sim {

namespace {

constexpr double pi = 3.14159265358979323846;

// Clamps to 0..65535 and rounds to nearest, so -3 gives 0 and 70000 gives 65535.
std::uint16_t unsignedWord(double v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0))); }

// Clamps to the signed 16-bit range and keeps the two's-complement bits, so -1 becomes 65535.
std::uint16_t signedWord(double v) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
}

// The device sends 32-bit counters with all four bytes reversed (least
// significant byte first), so the first word carries bytes 0 and 1.
void putReversed32(std::span<std::uint16_t> table, std::uint16_t address, double v,
                   const std::set<std::uint16_t>& pinned) {
    // Worked example: 0x12345678 becomes first word 0x7856 and second word 0x3412.
    const auto n = static_cast<std::uint32_t>(std::llround(std::clamp(v, 0.0, 4294967295.0)));
    const auto first = static_cast<std::uint16_t>(((n & 0xFF) << 8) | ((n >> 8) & 0xFF));
    const auto second = static_cast<std::uint16_t>((((n >> 16) & 0xFF) << 8) | (n >> 24));
    if (!pinned.count(address)) table[address] = first;
    if (!pinned.count(address + 1)) table[address + 1] = second;
}

}  // namespace

BatteryModel::BatteryModel(PlantState initial) : state_(initial) { updatePowers(0, 0); }

void BatteryModel::advance(double seconds, double hourOfDay, std::uint16_t mode, std::uint16_t remoteControlMode) {
    auto& s = state_;
    seconds = std::max(0.0, seconds);
    // An hour lower than the last one means the day wrapped, for example 23.9 to 0.1, so daily
    // counters restart.
    if (hourOfDay < s.hourOfDay) {
        s.batteryChargedTodayKWh = 0;
        s.solarTodayKWh = 0;
    }
    s.hourOfDay = hourOfDay;
    s.elapsedSeconds += seconds;
    // Powers are recomputed at the new time first, so the whole step is integrated with its
    // end-of-step powers.
    updatePowers(mode, remoteControlMode);

    const double hours = seconds / 3600;
    const double batteryKWh = s.batteryW / 1000 * hours;
    // 2000 W over 1800 seconds is 1 kWh, raising charge by 100 divided by capacityKWh percent,
    // kept within 0..100.
    s.socPercent = std::clamp(s.socPercent + batteryKWh / capacityKWh * 100, 0.0, 100.0);
    if (batteryKWh > 0) s.batteryChargedTodayKWh += batteryKWh;
    else s.batteryOutputKWh -= batteryKWh;
    if (s.gridW > 0) s.gridExportKWh += s.gridW / 1000 * hours;
    else s.gridImportKWh -= s.gridW / 1000 * hours;
    s.solarTodayKWh += (s.solar1W + s.solar2W) / 1000 * hours;
    // The pack warms with its power and cools back to 20 C within about ten minutes.
    const double target = 20 + std::abs(s.batteryW) / 250;
    // A 60-second step closes a tenth of the gap to the target, and a step of 600 seconds or more
    // lands on it; 2500 W gives a 30 C target.
    s.temperatureC += (target - s.temperatureC) * std::min(1.0, seconds / 600);
}

void BatteryModel::updatePowers(std::uint16_t mode, std::uint16_t remoteControlMode) {
    auto& s = state_;
    const double t = s.elapsedSeconds;
    // Sun between 6 and 18 o'clock, a sine arch with slowly passing clouds.
    const double sun = s.hourOfDay > 6 && s.hourOfDay < 18 ? std::sin(pi * (s.hourOfDay - 6) / 12) : 0;
    // Both sines lie in -1..1, so the cloud factor stays between 0.7 and 1.0; at noon the arrays
    // give at most 3200 W and 1900 W.
    const double clouds = 0.85 + 0.15 * std::sin(t / 97) * std::sin(t / 31);
    s.solar1W = 3200 * sun * clouds;
    s.solar2W = 1900 * sun * clouds;
    s.solar1V = s.solar1W > 1 ? 360 + 40 * sun : 0;
    s.solar2V = s.solar2W > 1 ? 330 + 35 * sun : 0;
    // House load: a base, an evening peak and some wobble.
    const double evening = s.hourOfDay > 17 && s.hourOfDay < 22 ? 900 * std::sin(pi * (s.hourOfDay - 17) / 5) : 0;
    s.loadW = 350 + evening + 120 * std::sin(t / 53) + 60 * std::sin(t / 7);

    const double solar = s.solar1W + s.solar2W;
    double battery = 0;
    if (mode == modeRemoteControl) {
        if (remoteControlMode == remoteCharge) battery = remotePowerW;
        else if (remoteControlMode == remoteDischarge) battery = -remotePowerW;
    } else {
        // Self-consumption: store the surplus, cover the shortfall.
        battery = std::clamp(solar - s.loadW, -maxBatteryW, maxBatteryW);
    }
    // These limits apply in every mode, so even a remote charge is dropped at full charge and
    // discharge stops at minSocPercent.
    if (battery > 0 && s.socPercent >= 100) battery = 0;
    if (battery < 0 && s.socPercent <= minSocPercent) battery = 0;
    s.batteryW = battery;
    // The grid takes the remainder, so solar equals load plus battery plus grid; 3000 W solar, 800
    // W load and 1000 W charging export 1200 W.
    s.gridW = solar - s.loadW - battery;
    s.inverterW = solar - battery;
    s.batteryV = 48 + 6 * s.socPercent / 100;
    s.batteryA = battery / s.batteryV;
}

void BatteryModel::writeRegisters(std::span<std::uint16_t> input, std::span<std::uint16_t> holding,
                                  const std::set<std::uint16_t>& pinnedInput,
                                  const std::set<std::uint16_t>& pinnedHolding) const {
    const auto& s = state_;
    auto in = [&](std::uint16_t address, std::uint16_t word) {
        if (!pinnedInput.count(address)) input[address] = word;
    };
    in(reg::InverterOutputPower, signedWord(s.inverterW));
    // Voltages and daily energies are stored in tenths, the 32-bit grid counters and battery
    // voltage and current in hundredths.
    in(reg::SolarVoltage1, unsignedWord(s.solar1V * 10));
    in(reg::SolarVoltage2, unsignedWord(s.solar2V * 10));
    in(reg::SolarPower1, unsignedWord(s.solar1W));
    in(reg::SolarPower2, unsignedWord(s.solar2W));
    in(reg::PowerToGrid, signedWord(s.gridW));
    putReversed32(input, reg::EnergyToGrid, s.gridExportKWh * 100, pinnedInput);
    putReversed32(input, reg::EnergyFromGrid, s.gridImportKWh * 100, pinnedInput);
    in(reg::BatteryEnergyToday, unsignedWord(s.batteryChargedTodayKWh * 10));
    in(reg::SolarEnergyToday, unsignedWord(s.solarTodayKWh * 10));
    in(reg::BatteryVoltage, signedWord(s.batteryV * 100));
    in(reg::BatteryCurrent, signedWord(s.batteryA * 100));
    in(reg::BatteryPower, signedWord(s.batteryW));
    in(reg::BatteryTemperature, signedWord(s.temperatureC));
    in(reg::BatteryCapacity, unsignedWord(s.socPercent));
    in(reg::BatteryOutputEnergy, unsignedWord(s.batteryOutputKWh * 10));
    if (!pinnedHolding.count(reg::BatteryHealth)) holding[reg::BatteryHealth] = 98;
}

}  // namespace duz::sim
