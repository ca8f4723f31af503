// Time and heap allocations of one poll pass worth of register reads (33)
// against battery-sim on loopback: through DuzezOridu, and with bare libmodbus
// calls on one connection, the floor the client is measured against.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "client/client.h"
#include "support/battery_sim.h"

namespace {

// The replaced operator new below increments this. Each benchmark reads it before and after its
// timed loop to get allocations per pass.
thread_local std::size_t allocations = 0;

using namespace duz::client;

// The reads of one pass in their order: meters, battery, mode, warnings, then the sweep.
const std::vector<RegisterName>& passReads() {
    // An immediately invoked lambda builds the list once, on first call, so both benchmarks walk
    // the same sequence without rebuilding it.
    static const std::vector<RegisterName> reads = [] {
        std::vector<RegisterName> r = {BatteryPower,     BatteryVoltage,     BatteryCurrent, BatteryOutputEnergy,
                                       BatteryEnergyToday, EnergyFromGrid,   EnergyToGrid,   PowerToGrid,
                                       SolarPower1,      SolarPower2,        SolarEnergyToday,
                                       BatteryHealth,    BatteryCapacity,    BatteryTemperature,
                                       RemoteControlMode, BatteryWarning};
        // The sweep appends register names 0 to 16, reading 3 before 2. These 17 reads plus the 16
        // named ones make the 33 reads of a pass.
        for (RegisterName n : {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) r.push_back(n);
        return r;
    }();
    return reads;
}

duz::testing::BatterySim& sim() {
    // Both benchmarks share one simulator started with --fixed. It is started on first use, and if
    // starting fails the process prints the simulator's last error and exits with status 1.
    static duz::testing::BatterySim instance({"--fixed"});
    if (!instance.running() && !instance.start()) {
        std::fprintf(stderr, "%s\n", instance.lastError().c_str());
        std::exit(1);
    }
    return instance;
}

void reportPerPass(benchmark::State& state, std::size_t allocationsBefore) {
    // Each iteration is one full pass, so allocations counted since before the loop are averaged
    // over the iterations to give allocs/pass.
    state.counters["reads"] = static_cast<double>(passReads().size());
    state.counters["allocs/pass"] = benchmark::Counter(static_cast<double>(allocations - allocationsBefore),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_PassThroughClient(benchmark::State& state) {
    auto client = DuzezOridu::Connect(sim().host(), sim().portText(), "1234");
    (void)client->ReadRegister(Mode);  // connect outside the timing
    const std::size_t before = allocations;
    for (auto _ : state) {
        for (RegisterName name : passReads()) {
            auto value = client->ReadRegister(name);
            if (!value.ok()) state.SkipWithError(value.error->text.c_str());
            benchmark::DoNotOptimize(value.value);
        }
    }
    reportPerPass(state, before);
}
BENCHMARK(BM_PassThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PassBareLibmodbus(benchmark::State& state) {
    struct Read {
        bool holding;
        int address, count;
    };
    std::vector<Read> reads;
    for (RegisterName name : passReads()) {
        // Each name is turned into its register type, address and length before timing, so the
        // timed loop does no table lookups.
        const Register& r = registers().at(name);
        reads.push_back({r.registerType == RegisterTypeHolding, r.address, r.length});
    }
    modbus_t* ctx = modbus_new_tcp_pi(sim().host().c_str(), sim().portText().c_str());
    modbus_set_slave(ctx, 0);
    if (modbus_connect(ctx) != 0) state.SkipWithError("connect failed");
    std::uint16_t words[2];
    const std::size_t before = allocations;
    for (auto _ : state) {
        for (const Read& r : reads) {
            const int rc = r.holding ? modbus_read_registers(ctx, r.address, r.count, words)
                                     : modbus_read_input_registers(ctx, r.address, r.count, words);
            // A read counts only when libmodbus returns exactly the number of registers asked for;
            // otherwise the text for errno is reported.
            if (rc != r.count) state.SkipWithError(modbus_strerror(errno));
            benchmark::DoNotOptimize(words);
        }
    }
    reportPerPass(state, before);
    // Closing and freeing happen after the counters are recorded, so their allocations stay out of
    // the per-pass figure.
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BM_PassBareLibmodbus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Counts the allocations of the benchmark thread only (the simulator's log
// reader thread allocates too).
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    // A zero-byte request is passed to malloc as one byte so that a usable pointer comes back; if
    // malloc fails, bad_alloc is thrown as operator new requires.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms release with free, because every block came from malloc in the operator new
// above.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    ::setenv("DUZ_BIN_DIR", DUZ_BUILD_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shared simulator is stopped only after every benchmark has run.
    sim().stop();
    return 0;
}
