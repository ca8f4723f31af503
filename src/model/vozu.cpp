/*
 * Builds the adapter's outgoing reports as plain values: one thing inclusion report describing six
 * services with their units, supported values and interfaces, and one message per measurement,
 * mode or alarm. Private helpers fill the repeated parts: service gives each entry the same
 * address pattern, group and empty tag list, intf fixes the interface version, and fromAdapter
 * stamps the adapter name as source. Every builder except the alarm builder goes through
 * fromAdapter. No state is kept, and each call builds new objects.
 */
#include "model/vozu.h"

#include <string>
#include <utility>

namespace duz {
namespace {

// This value must match the resource name written into each service address below.
constexpr const char* kAdapterName = "duzezoridu";

// Every interface is announced with version "1".
Interface intf(const char* type, const char* msgType, const char* valueType) {
    return Interface{type, msgType, valueType, "1"};
}

// Alias equals Name, and Address embeds the name as the service segment, so the name battery gives
// an address ending in /sv:battery/ad:1. Tags is set to an empty list rather than left as an unset
// optional.
Service service(const std::string& name, std::map<std::string, json::Json> props, std::vector<Interface> interfaces) {
    Service s;
    s.Name = name;
    s.Alias = name;
    s.Address = "/rt:dev/rn:duzezoridu/ad:1/sv:" + name + "/ad:1";
    s.Enabled = true;
    s.Groups = std::vector<std::string>{"ch_0"};
    s.Props = std::move(props);
    s.Tags = std::vector<std::string>{};
    s.PropSetReference = "";
    s.Interfaces = std::move(interfaces);
    return s;
}

// Turns C strings into a JSON array for the sup_units, sup_extended_vals and sup_events
// properties.
json::Json textList(std::initializer_list<const char*> items) {
    json::Json list = json::Json::array();
    for (const char* s : items) list.push_back(s);
    return list;
}

// Sets Source on the given message and returns the same pointer. msg must not be null, because it
// is dereferenced.
VozuMessagePtr fromAdapter(VozuMessagePtr msg) {
    msg->Source = kAdapterName;
    return msg;
}

// All three meter builders share this helper. It builds an evt.meter_ext.report float_map from the
// named service, leaves the trailing options empty and stamps the adapter source.
VozuMessagePtr meterReport(const char* serviceName, FloatMap values) {
    return fromAdapter(
        NewFloatMapMessage("evt.meter_ext.report", serviceName, std::move(values), std::nullopt, std::nullopt, nullptr));
}

}  // namespace

// These values are compared byte for byte with the inclusion fixture in the test, so any change
// here must be mirrored in that fixture.
std::vector<ThingInclusionReport> GenerateInclusionReports() {
    ThingInclusionReport r;
    r.IntegrationId = "";
    r.Address = "1";
    r.Type = "appliance";
    r.ProductHash = "Vuvuv Izezoz Evudode";
    r.Alias = "";
    r.CommTechnology = "modbus";
    r.ProductId = "DuzezOridu";
    r.ProductName = "DuzezOridu";
    r.ManufacturerId = "DuzezOridu";
    r.DeviceId = "1";
    r.HwVersion = "1";
    r.SwVersion = "1";
    r.PowerSource = "AC";
    r.WakeUpInterval = "-1";
    r.Security = "";
    r.Groups = std::vector<std::string>{"ch_0"};

    std::vector<Service> services;
    services.push_back(service(
        "battery_charge_ctrl",
        {{"sup_units", textList({"W", "A", "V"})},
         {"sup_extended_vals",
          textList({"e_export", "p_import", "p_export", "last_e_export", "dc_u", "dc_p", "dc_i"})}},
        {intf("in", "cmd.mode.set", "string"), intf("out", "evt.mode.report", "string"),
         intf("in", "cmd.meter_ext.get_report", "null"), intf("out", "evt.meter_ext.report", "float_map")}));

    Service grid = service(
        "inverter_grid_conn",
        {{"sup_units", textList({"W"})},
         {"sup_extended_vals", textList({"e_import", "e_export", "p_import", "p_export"})}},
        {intf("in", "cmd.meter_ext.get_report", "null"), intf("out", "evt.meter_ext.report", "float_map")});
    grid.Tags.reset();  // the only service announced without a tag list
    services.push_back(std::move(grid));

    services.push_back(service(
        "inverter_solar_conn",
        {{"sup_units", textList({"W", "V"})}, {"sup_extended_vals", textList({"p_export", "last_e_export"})}},
        {intf("in", "cmd.meter_ext.get_report", "null"), intf("out", "evt.meter_ext.report", "float_map")}));

    services.push_back(service(
        "battery", {{"sup_units", textList({"C"})}},
        {intf("in", "cmd.lvl.get_report", "null"), intf("out", "evt.lvl.report", "int"),
         intf("out", "evt.alarm.report", "str_map"), intf("in", "cmd.sensor.get_report", "string"),
         intf("out", "evt.sensor.report", "float"), intf("in", "cmd.health.get_report", "null"),
         intf("out", "evt.health.report", "int")}));

    services.push_back(service("alarm_heat", {{"sup_events", textList({"temp_rise", "underheat"})}},
                               {intf("out", "evt.alarm.report", "str_map"),
                                intf("in", "cmd.alarm.get_report", "?"), intf("in", "cmd.alarm.clear", "string")}));

    services.push_back(service("alarm_power", {{"sup_events", textList({"over_voltage", "voltage_drop"})}},
                               {intf("out", "evt.alarm.report", "str_map"),
                                intf("in", "cmd.alarm.get_report", "null"), intf("in", "cmd.alarm.clear", "string")}));

    r.Services = std::move(services);
    // The single report is returned as a one-element vector.
    return {std::move(r)};
}

// Each key maps one MeterMeasurement field. EnergyImport is not among them, so this report never
// carries it.
std::vector<VozuMessagePtr> GenerateBatteryMeterMeasurementMessages(const MeterMeasurement& m) {
    return {meterReport("battery_charge_ctrl", {{"dc_u", m.Volt},
                                                {"dc_p", m.Watt},
                                                {"dc_i", m.Ampere},
                                                {"p_import", m.PowerImport},
                                                {"p_export", m.PowerExport},
                                                {"e_export", m.EnergyExport},
                                                {"last_e_export", m.EnergyExportToday}})};
}

// This is the only meter report that carries e_import, and it omits the DC voltage, current and
// power.
std::vector<VozuMessagePtr> GenerateGridMeterMeasurementMessages(const MeterMeasurement& m) {
    return {meterReport("inverter_grid_conn", {{"p_import", m.PowerImport},
                                               {"p_export", m.PowerExport},
                                               {"e_import", m.EnergyImport},
                                               {"e_export", m.EnergyExport}})};
}

// Only export power and today's export energy are reported for the solar connection.
std::vector<VozuMessagePtr> GenerateSolarMeterMeasurementMessages(const MeterMeasurement& m) {
    return {meterReport("inverter_solar_conn", {{"p_export", m.PowerExport}, {"last_e_export", m.EnergyExportToday}})};
}

VozuMessagePtr GenerateBatteryMeasurementMessage(std::int64_t level) {
    return fromAdapter(NewIntMessage("evt.lvl.report", "battery", level, std::nullopt, std::nullopt, nullptr));
}

VozuMessagePtr GenerateBatteryHealthMeasurementMessage(std::int64_t health) {
    return fromAdapter(NewIntMessage("evt.health.report", "battery", health, std::nullopt, std::nullopt, nullptr));
}

// Temperature is the only single-value report with a property, unit "C".
VozuMessagePtr GenerateBatteryTemperatureMeasurementMessage(double temperature) {
    return fromAdapter(
        NewFloatMessage("evt.sensor.report", "battery", temperature, Props{{"unit", "C"}}, std::nullopt, nullptr));
}

// The double is compared with exact equality, so 2 or 9.0000001 leave mode empty. An empty string
// is still reported rather than omitted.
VozuMessagePtr GenerateModeMessage(double remoteControlMode) {
    std::string mode;
    if (remoteControlMode == 1) mode = "charging";
    else if (remoteControlMode == 3) mode = "discharing";
    else if (remoteControlMode == 9) mode = "idle";
    return fromAdapter(
        NewStringMessage("evt.mode.report", "battery_charge_ctrl", std::move(mode), std::nullopt, std::nullopt, nullptr));
}

// Codes 0 and 1 go to alarm_power, and 2 and 3 go to alarm_heat. Any other code, negative
// included, returns early with an empty service and a null value of type str_map. Neither path
// calls fromAdapter, so no source is stamped.
VozuMessagePtr GenerateAlarmMessage(int errorCode, bool active) {
    const char* serviceName = nullptr;
    const char* event = nullptr;
    switch (errorCode) {
        case 0: serviceName = "alarm_power"; event = "over_voltage"; break;
        case 1: serviceName = "alarm_power"; event = "voltage_drop"; break;
        case 2: serviceName = "alarm_heat"; event = "temp_rise"; break;
        case 3: serviceName = "alarm_heat"; event = "underheat"; break;
        default:
            return NewMessage("evt.alarm.report", "", "str_map", std::monostate{}, std::nullopt, std::nullopt, nullptr);
    }
    // status is "activ" when active and "deactiv" otherwise. For example, code 1 with active false
    // gives event voltage_drop and status deactiv.
    return NewStrMapMessage("evt.alarm.report", serviceName,
                            StrMap{{"event", event}, {"status", active ? "activ" : "deactiv"}}, std::nullopt,
                            std::nullopt, nullptr);
}

}  // namespace duz
