#pragma once
// Builders of the outgoing bus reports about the battery system: the thing
// inclusion report and the meter, level, health, temperature, mode and alarm
// reports. Pure functions: they read nothing and publish nothing.
#include <cstdint>
#include <vector>

#include "buslib/message.h"
#include "buslib/vesktype.h"

namespace duz {

// Input of the three meter reports; never serialised.
struct MeterMeasurement {
    double Volt = 0;               // V
    double Ampere = 0;             // A
    double Watt = 0;               // W
    double PowerImport = 0;        // W
    double PowerExport = 0;        // W
    double EnergyImport = 0;       // kWh
    double EnergyExport = 0;       // kWh
    double EnergyExportToday = 0;  // kWh
};

// One report describing the battery system with its six services, built
// afresh on every call.
std::vector<ThingInclusionReport> GenerateInclusionReports();

// "evt.meter_ext.report" of "battery_charge_ctrl": dc_u, dc_p, dc_i,
// p_import, p_export, e_export, last_e_export.
std::vector<VozuMessagePtr> GenerateBatteryMeterMeasurementMessages(const MeterMeasurement& m);
// "evt.meter_ext.report" of "inverter_grid_conn": p_import, p_export, e_import, e_export.
std::vector<VozuMessagePtr> GenerateGridMeterMeasurementMessages(const MeterMeasurement& m);
// "evt.meter_ext.report" of "inverter_solar_conn": p_export, last_e_export.
std::vector<VozuMessagePtr> GenerateSolarMeterMeasurementMessages(const MeterMeasurement& m);

// "evt.lvl.report" of "battery".
VozuMessagePtr GenerateBatteryMeasurementMessage(std::int64_t level);
// "evt.health.report" of "battery".
VozuMessagePtr GenerateBatteryHealthMeasurementMessage(std::int64_t health);
// "evt.sensor.report" of "battery", with the property unit "C".
VozuMessagePtr GenerateBatteryTemperatureMeasurementMessage(double temperature);
// "evt.mode.report" of "battery_charge_ctrl": 1 "charging", 3 "discharing",
// 9 "idle", anything else the empty text.
VozuMessagePtr GenerateModeMessage(double remoteControlMode);
// "evt.alarm.report" for a warning code (0 over-voltage, 1 voltage drop,
// 2 temperature rise, 3 underheat) with "event" and "status" ("activ" or
// "deactiv"). An unknown code gives an empty service and no value. Alarm
// reports carry no source.
VozuMessagePtr GenerateAlarmMessage(int errorCode, bool active);

}  // namespace duz
