/*
 * Polls the battery through its client and publishes the readings on the bus. Poller::run
 * alternates a pass with a wait on the PollTimer, and during the wait it closes the client's
 * connection whenever the client's idle deadline comes before the next tick. A pass initialises
 * the device while the lifecycle reports NOT_CONFIGURED. It then runs four collectors that read
 * registers and build messages, publishes what they collected, and ends with a sweep over
 * seventeen registers whose results are discarded. Each stage is reported to progress_ with a time
 * bound scaled by its expected number of exchanges.
 */
#include "service/polling.h"
#include "base/wall_clock.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "buslib/mqtt_transport.h"
#include "buslib/vesktype.h"
#include "model/vozu.h"
#include "base/log.h"

namespace duz {
namespace {

using namespace duz::client;

// Set during static initialisation; the m= reading in tickTimeText counts from this point.
const auto kProcessStart = std::chrono::steady_clock::now();

// The longest a step of a pass may legitimately take. One Modbus exchange
// waits up to 10 s to connect and 10 s for the answer; the rest leaves room
// for resolving the battery's host name.
constexpr auto kExchangeBound = std::chrono::seconds(30);
// Steps that wait on no peer: the tick line, the lifecycle, handing reports
// to the transport.
constexpr auto kQuickBound = std::chrono::seconds(10);
// Initialize makes at most this many exchanges (read, unlock, unlock and
// write, write the mode, read, write).
constexpr int kInitializeExchanges = 7;

// Reads registers in order; the first failure ends the reading.
struct Readings {
    std::vector<double> values;
    MaybeError error;
};

// On a failure the values already read are cleared, so a caller may index values only when error
// is empty, and then values holds one entry per name, in the given order.
Readings readAll(const DuzezOridu& c, std::initializer_list<RegisterName> names) {
    Readings r;
    for (RegisterName n : names) {
        auto v = c.ReadRegister(n);
        if (!v.ok()) {
            r.error = v.error;
            r.values.clear();
            return r;
        }
        r.values.push_back(v.value);
    }
    return r;
}

void addAll(std::vector<VozuMqttMessage>& out, const std::vector<VozuMessagePtr>& msgs, const Address& addr) {
    for (const auto& m : msgs) out.push_back({m, addr});
}

// The registers read by the sweep at the end of every pass.
constexpr RegisterName kSweep[] = {BatteryCapacity,     BatteryCurrent,     BatteryEnergyToday, BatteryHealth,
                                   BatteryOutputEnergy, BatteryPower,       BatteryTemperature, BatteryVoltage,
                                   EnergyFromGrid,      PowerToGrid,        EnergyToGrid,       InverterOutputPower,
                                   SolarEnergyToday,    SolarPower1,        SolarPower2,        SolarVoltage1,
                                   SolarVoltage2};

}  // namespace

// Example: service "battery" gives pt:j1/mt:evt/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1, which
// is parsed into an Address.
Address getServiceAddress(const std::string& service) {
    auto parsed = NewAddressFromString(
        fmt::format("pt:j1/mt:evt/rt:dev/rn:duzezoridu/ad:{}/sv:{}/ad:{}", "1", service, "1"));
    return parsed.value;
}

Collected createMeterMeasurements(const DuzezOridu& c, PassTime) {
    Collected out;
    Readings r = readAll(c, {BatteryPower, BatteryVoltage, BatteryCurrent, BatteryOutputEnergy, BatteryEnergyToday,
                             EnergyFromGrid, EnergyToGrid, PowerToGrid, SolarPower1, SolarPower2, SolarEnergyToday});
    if (r.error) {
        out.error = r.error;
        return out;
    }
    // The indices follow the order of the names passed to readAll above, so the two lists must
    // change together.
    const double batteryPower = r.values[0], batteryVoltage = r.values[1], batteryCurrent = r.values[2];
    const double batteryOutputEnergy = r.values[3], batteryEnergyToday = r.values[4];
    const double energyFromGrid = r.values[5], energyToGrid = r.values[6], powerToGrid = r.values[7];
    // The two solar inputs are summed; for example, 1200 W and 800 W are reported as one 2000 W
    // source.
    const double solarPower = r.values[8] + r.values[9], solarEnergyToday = r.values[10];

    // Battery power is split by sign; for example, −500 W gives PowerImport 0 and PowerExport 500.
    MeterMeasurement battery{};
    battery.Volt = batteryVoltage;
    battery.Ampere = batteryCurrent;
    battery.Watt = batteryPower;
    battery.PowerImport = batteryPower >= 0 ? batteryPower : 0;  // positive: into the battery
    battery.PowerExport = batteryPower < 0 ? -batteryPower : 0;
    battery.EnergyExport = batteryOutputEnergy;
    battery.EnergyExportToday = batteryEnergyToday;

    MeterMeasurement grid{};
    grid.Watt = powerToGrid;
    grid.PowerImport = powerToGrid < 0 ? -powerToGrid : 0;  // positive: out to the grid
    grid.PowerExport = powerToGrid >= 0 ? powerToGrid : 0;
    grid.EnergyImport = energyToGrid;  // the two grid energies are crossed, as the device reports them
    grid.EnergyExport = energyFromGrid;

    MeterMeasurement solar{};
    solar.Watt = solarPower;
    solar.PowerExport = solarPower;
    solar.EnergyExportToday = solarEnergyToday;

    addAll(out.messages, GenerateBatteryMeterMeasurementMessages(battery), getServiceAddress("battery_charge_ctrl"));
    addAll(out.messages, GenerateGridMeterMeasurementMessages(grid), getServiceAddress("inverter_grid_conn"));
    addAll(out.messages, GenerateSolarMeterMeasurementMessages(solar), getServiceAddress("inverter_solar_conn"));
    return out;
}

Collected createBatteryMeasurements(const DuzezOridu& c, PassTime) {
    Collected out;
    Readings r = readAll(c, {BatteryHealth, BatteryCapacity, BatteryTemperature});
    if (r.error) {
        out.error = r.error;
        return out;
    }
    // The indices follow the readAll order: 0 is health, 1 is capacity, 2 is temperature. Capacity
    // and health are truncated toward zero (87.9 becomes 87), and temperature is sent as read.
    Address addr = getServiceAddress("battery");
    out.messages.push_back({GenerateBatteryMeasurementMessage(static_cast<std::int64_t>(std::trunc(r.values[1]))), addr});
    out.messages.push_back({GenerateBatteryTemperatureMeasurementMessage(r.values[2]), addr});
    out.messages.push_back(
        {GenerateBatteryHealthMeasurementMessage(static_cast<std::int64_t>(std::trunc(r.values[0]))), addr});
    return out;
}

Collected createModeMessages(const DuzezOridu& c, PassTime now) {
    Collected out;
    auto mode = c.ReadRegister(RemoteControlMode);
    if (!mode.ok()) {
        out.error = mode.error;
        return out;
    }
    VozuMessagePtr msg = GenerateModeMessage(mode.value);
    msg->CreationTime = creationTimeText(now);  // the report carries the time of the pass
    out.messages.push_back({msg, getServiceAddress("battery_charge_ctrl")});
    return out;
}

Collected createErrorMessages(const DuzezOridu& c, PassTime) {
    Collected out;
    auto errors = c.GetErrors();
    if (!errors.ok()) {
        out.error = errors.error;
        return out;
    }
    const Address power = getServiceAddress("alarm_power");
    const Address heat = getServiceAddress("alarm_heat");
    // Each code from ErrorOverVoltage to ErrorUnderheat gets a message on every pass, active or
    // not, so a cleared alarm is reported as inactive. Codes up to ErrorVoltageDrop go to the
    // power alarm and the rest to the heat alarm, which needs the codes in this range to be
    // contiguous.
    for (int code = ErrorOverVoltage; code <= ErrorUnderheat; ++code) {
        bool active = errors.value.count(static_cast<client::Error>(code)) > 0;
        out.messages.push_back({GenerateAlarmMessage(code, active), code <= ErrorVoltageDrop ? power : heat});
    }
    return out;
}

// Output is the local date and time, then fractional seconds with trailing zeros removed, then the
// offset as ±hhmm and the zone abbreviation, then m=±seconds.nanoseconds.
std::string tickTimeText(PassTime t) {
    auto sinceEpoch = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // nanos is non-zero here, so stripping zeros from its nine-digit form always leaves a digit;
    // for example, 250000000 gives ".25".
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
    // Estimated by subtracting the wall time elapsed since t from the steady time elapsed since
    // kProcessStart, so a wall-clock step between t and now shifts it.
    auto mono = std::chrono::steady_clock::now() - kProcessStart -
                (wallClockNow() - t);  // the monotonic reading at t
    long long monoNs = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
    char monoSign = monoNs < 0 ? '-' : '+';
    if (monoNs < 0) monoNs = -monoNs;
    out += fmt::format(" m={}{}.{:09}", monoSign, monoNs / 1'000'000'000LL, monoNs % 1'000'000'000LL);
    return out;
}

// For debug logs: the message appears only as its pointer, followed by the eight address fields.
std::string describe(const VozuMqttMessage& m) {
    const Address& a = m.vozuAddress;
    return fmt::format("{{{} {{{} {} {} {} {} {} {} {}}}}}", static_cast<const void*>(m.vozuMessage.get()),
                       a.GlobalPrefix, a.PayloadType, a.MsgType, a.ResourceType, a.ResourceName, a.ResourceAddress,
                       a.ServiceName, a.ServiceAddress);
}

Poller::Poller(std::shared_ptr<Lifecycle> lifecycle, std::shared_ptr<DuzezOridu> client,
               std::shared_ptr<MqttTransport> transport, std::FILE* tickOut)
    : lifecycle_(std::move(lifecycle)), client_(std::move(client)), transport_(std::move(transport)),
      tickOut_(tickOut) {}

void Poller::pass() {
    progress_.step("tick line", kQuickBound);
    const PassTime now = wallClockNow();
    std::fprintf(tickOut_, "----Tick: %s\n", tickTimeText(now).c_str());
    std::fflush(tickOut_);

    // Initialisation is retried on each pass until it succeeds. Missing settings or a failed
    // Initialize end the pass before any reading, and the failure is logged only at debug. Success
    // announces the first inclusion report and marks the configuration done, so later passes skip
    // this block.
    if (lifecycle_->ConfigState() == "NOT_CONFIGURED") {
        DuzezOriduConfig settings = client_->Config();
        if (settings.Ip.empty() || settings.Port.empty() || settings.Password.empty()) return;
        progress_.step("initialisation", kInitializeExchanges * kExchangeBound);
        if (auto err = client_->Initialize()) {
            log::debug("Unable to initialize DuzezOridu: {}", err->text);
            return;
        }
        auto reports = GenerateInclusionReports();
        auto msg = NewMessage("evt.thing.inclusion_report", "duzezoridu", "object", objectValue(reports.front()),
                              std::nullopt, std::nullopt, nullptr);
        Address adapter{"", "", "evt", "ad", "duzezoridu", "1", "", ""};
        (void)transport_->PublishAnnouncement(adapter, *msg);
        lifecycle_->SetConfigState("CONFIGURED");
    }

    struct Step {
        Collected (*collect)(const DuzezOridu&, PassTime);
        const char* failure;
        const char* name;
        int exchanges;
    };
    // exchanges equals the reads each collector makes, so meter readings get 11 × 30 s = 330 s. A
    // failing collector is logged at debug and skipped, and the others still publish.
    static constexpr Step kSteps[] = {
        {createMeterMeasurements, "There was an error reading metric measurments: {}", "meter readings", 11},
        {createBatteryMeasurements, "There was an error reading battery measurements: {}", "battery readings", 3},
        {createModeMessages, "There was an error reading mode: {}", "mode reading", 1},
        {createErrorMessages, "There was an error reading errors: {}", "warning reading", 1},
    };
    std::vector<VozuMqttMessage> all;
    for (const auto& step : kSteps) {
        progress_.step(step.name, step.exchanges * kExchangeBound);
        Collected c = step.collect(*client_, now);
        if (c.error) {
            if (log::enabled(log::Level::Debug)) log::write(log::Level::Debug, fmt::format(fmt::runtime(step.failure), c.error->text));
            continue;
        }
        for (auto& m : c.messages) all.push_back(std::move(m));
    }
    progress_.step("publishing", kQuickBound);
    // Publishing starts only after every collector has run, and each publish result is ignored.
    for (auto& m : all) {
        if (log::enabled(log::Level::Debug)) log::debug("Sending message {}", describe(m));
        (void)transport_->Publish(m.vozuAddress, *m.vozuMessage);
    }
    // Each sweep read gets its own 30 s bound; its value and any error are discarded.
    for (RegisterName name : kSweep) {
        progress_.step("register sweep", kExchangeBound);
        (void)client_->ReadRegister(name);
    }
}

// A running pass is not interrupted; the wait ends when the timer is stopped, after which progress
// is set back to idle.
void Poller::run(PollTimer& timer) {
    log::debug("Routine running");
    while (!stop_) {
        pass();
        // A tick is due within one period; waiting longer means the wait is stuck.
        progress_.step("waiting for the next tick", timer.period() + kQuickBound);
        if (stop_ || !waitForTick(timer)) break;
    }
    progress_.idle();
}

// Each time the client's idle deadline comes before a tick, the idle connection is closed and the
// wait resumes with the client's next deadline; false comes only from a stopped timer.
bool Poller::waitForTick(PollTimer& timer) {
    for (;;) {
        switch (timer.nextBefore(client_->IdleDeadline())) {
            case PollTimer::Wait::Tick: return true;
            case PollTimer::Wait::Stopped: return false;
            case PollTimer::Wait::Deadline: client_->CloseIdleConnection(); break;
        }
    }
}

}  // namespace duz
