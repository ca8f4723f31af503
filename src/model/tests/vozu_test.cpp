/*
 * Checks the report builders against fixed expectations. The inclusion report is compared byte for
 * byte with a compacted JSON fixture, and it must also survive a write, parse, read and write
 * round trip. Each measurement, mode and alarm builder is serialised, parsed back and checked
 * field by field against one row of a table. A new builder case is one more row in cases, and the
 * loop first asserts that the message exists and serialises before it compares fields.
 */
#include <gtest/gtest.h>

#include "fixture_text.h"
#include "model/vozu.h"

namespace {

using duz::json::Json;
using duz::testing::compactJsonText;
using duz::testing::modelDataPath;
using duz::testing::readText;

// Is the inclusion report, byte for byte, the one written out by hand?
TEST(InclusionReport, MatchesHandWrittenFixture) {
    // GenerateInclusionReports returns a one-element vector, and the size assertion stops the test
    // before reports[0] could be read out of range.
    auto reports = duz::GenerateInclusionReports();
    ASSERT_EQ(reports.size(), 1u);
    duz::json::Writer w;
    writeJson(w, reports[0]);
    // The fixture is compacted before the comparison, so its whitespace may differ from the
    // writer's, but key order and number formatting must match exactly.
    EXPECT_EQ(w.str(), compactJsonText(readText(modelDataPath("inclusion_report.json"))));
}

// Does the report read back into the same records, so that other parts can decode it?
TEST(InclusionReport, ReadsBackUnchanged) {
    duz::json::Writer first;
    writeJson(first, duz::GenerateInclusionReports()[0]);
    duz::ThingInclusionReport back;
    // readJson gives an error object only on failure, and the assertion prints its text, so err is
    // dereferenced only when it is set.
    auto err = readJson(duz::json::parse(first.str()).value, back);
    ASSERT_FALSE(err) << err->text;
    duz::json::Writer second;
    writeJson(second, back);
    // Comparing the second write with the first shows that reading keeps every field that writing
    // emits, without relying on the fixture.
    EXPECT_EQ(second.str(), first.str());

    duz::json::Writer ex;
    // The exclusion report carries only the address, written as a single-key object.
    writeJson(ex, duz::ThingExclusionReport{"1"});
    EXPECT_EQ(ex.str(), R"({"address":"1"})");
}

// One table row holds a builder's message and the fields its serialised JSON must hold. value and
// props are compared as rewritten by the JSON writer, and hasSource says whether a src key must be
// present.
struct BuiltMessage {
    const char* name;
    duz::VozuMessagePtr msg;
    const char* type;
    const char* service;
    const char* valueType;
    const char* value;  // "val" as written, object keys sorted
    const char* props;  // "props" as written
    bool hasSource;
};

// Does each builder give the type, service, value type, value, properties and source of its table row?
TEST(ReportBuilders, MessagesAsTabled) {
    // onlyImport sets just EnergyImport. The battery meter, which has no e_import key, must
    // therefore report all zeros, while the grid meter shows 7.25.
    duz::MeterMeasurement onlyImport{};
    onlyImport.EnergyImport = 7.25;
    // Aggregate order follows MeterMeasurement's fields: Volt 230.5, Ampere -4.5, Watt 1200,
    // PowerImport 300, PowerExport 400, EnergyImport 12.5, EnergyExport 8.75 and EnergyExportToday
    // 1.5.
    const duz::MeterMeasurement all{230.5, -4.5, 1200, 300, 400, 12.5, 8.75, 1.5};

    // Mode 9.0000001 yields the empty text because the builder compares with exact equality.
    // Unknown or negative alarm codes give an empty service, a null value and no src.
    const BuiltMessage cases[] = {
        {"battery meter", duz::GenerateBatteryMeterMeasurementMessages(all).at(0), "evt.meter_ext.report",
         "battery_charge_ctrl", "float_map",
         R"({"dc_i":-4.5,"dc_p":1200,"dc_u":230.5,"e_export":8.75,"last_e_export":1.5,"p_export":400,"p_import":300})",
         "null", true},
        {"battery meter ignores energy import", duz::GenerateBatteryMeterMeasurementMessages(onlyImport).at(0),
         "evt.meter_ext.report", "battery_charge_ctrl", "float_map",
         R"({"dc_i":0,"dc_p":0,"dc_u":0,"e_export":0,"last_e_export":0,"p_export":0,"p_import":0})", "null", true},
        {"grid meter", duz::GenerateGridMeterMeasurementMessages(all).at(0), "evt.meter_ext.report",
         "inverter_grid_conn", "float_map", R"({"e_export":8.75,"e_import":12.5,"p_export":400,"p_import":300})",
         "null", true},
        {"grid meter carries energy import", duz::GenerateGridMeterMeasurementMessages(onlyImport).at(0),
         "evt.meter_ext.report", "inverter_grid_conn", "float_map",
         R"({"e_export":0,"e_import":7.25,"p_export":0,"p_import":0})", "null", true},
        {"solar meter", duz::GenerateSolarMeterMeasurementMessages(all).at(0), "evt.meter_ext.report",
         "inverter_solar_conn", "float_map", R"({"last_e_export":1.5,"p_export":400})", "null", true},
        {"battery level", duz::GenerateBatteryMeasurementMessage(80), "evt.lvl.report", "battery", "int", "80",
         "null", true},
        {"battery health", duz::GenerateBatteryHealthMeasurementMessage(-2), "evt.health.report", "battery", "int",
         "-2", "null", true},
        {"battery temperature", duz::GenerateBatteryTemperatureMeasurementMessage(-3.5), "evt.sensor.report",
         "battery", "float", "-3.5", R"({"unit":"C"})", true},
        {"mode charging", duz::GenerateModeMessage(1), "evt.mode.report", "battery_charge_ctrl", "string",
         R"("charging")", "null", true},
        {"mode discharging", duz::GenerateModeMessage(3), "evt.mode.report", "battery_charge_ctrl", "string",
         R"("discharing")", "null", true},
        {"mode idle", duz::GenerateModeMessage(9), "evt.mode.report", "battery_charge_ctrl", "string", R"("idle")",
         "null", true},
        {"mode unknown", duz::GenerateModeMessage(2), "evt.mode.report", "battery_charge_ctrl", "string", R"("")",
         "null", true},
        {"mode near idle", duz::GenerateModeMessage(9.0000001), "evt.mode.report", "battery_charge_ctrl", "string",
         R"("")", "null", true},
        {"alarm over-voltage", duz::GenerateAlarmMessage(0, true), "evt.alarm.report", "alarm_power", "str_map",
         R"({"event":"over_voltage","status":"activ"})", "null", false},
        {"alarm voltage drop off", duz::GenerateAlarmMessage(1, false), "evt.alarm.report", "alarm_power", "str_map",
         R"({"event":"voltage_drop","status":"deactiv"})", "null", false},
        {"alarm temperature rise", duz::GenerateAlarmMessage(2, true), "evt.alarm.report", "alarm_heat", "str_map",
         R"({"event":"temp_rise","status":"activ"})", "null", false},
        {"alarm underheat off", duz::GenerateAlarmMessage(3, false), "evt.alarm.report", "alarm_heat", "str_map",
         R"({"event":"underheat","status":"deactiv"})", "null", false},
        {"alarm unknown code", duz::GenerateAlarmMessage(4, true), "evt.alarm.report", "", "str_map", "null", "null",
         false},
        {"alarm negative code", duz::GenerateAlarmMessage(-1, false), "evt.alarm.report", "", "str_map", "null",
         "null", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.msg) << c.name;
        auto text = c.msg->SerializeToJson();
        ASSERT_TRUE(text.ok()) << c.name;
        auto parsed = duz::json::parse(text.value);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << text.value;
        const Json& j = parsed.value;
        EXPECT_EQ(j.value("type", ""), c.type) << c.name;
        EXPECT_EQ(j.value("serv", "?"), c.service) << c.name;
        EXPECT_EQ(j.value("val_t", ""), c.valueType) << c.name;
        duz::json::Writer val, props;
        // A missing key is written as the text "missing", which matches no expected row, so an
        // absent key and a JSON null stay distinguishable.
        val.value(j.contains("val") ? j["val"] : Json("missing"));
        props.value(j.contains("props") ? j["props"] : Json("missing"));
        EXPECT_EQ(val.str(), c.value) << c.name;
        EXPECT_EQ(props.str(), c.props) << c.name;
        EXPECT_EQ(j.contains("src"), c.hasSource) << c.name;
        if (c.hasSource) {
            // When src is present, it must be the adapter name stamped by the builders.
            EXPECT_EQ(j["src"], "duzezoridu") << c.name;
        }
        // For every row, tags must read as null and corid as the empty string.
        EXPECT_TRUE(j["tags"].is_null()) << c.name;
        EXPECT_EQ(j.value("corid", "?"), "") << c.name;
    }
}

}  // namespace
