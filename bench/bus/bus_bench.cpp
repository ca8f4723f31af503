// Decoding and encoding of a typical report and of a ~4 KB manifest reply,
// topic parsing and matching, with nlohmann-json parsing the same bytes for
// comparison. Each case also reports heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>

#include "buslib/address.h"
#include "buslib/message.h"
#include "buslib/utils/utils.h"

// Heap allocations so far (alloc_counter.cpp).
extern std::atomic<std::size_t> benchAllocations;

namespace {

using duz::json::Json;

// Counts allocations over the timed loop.
class AllocationCounter {
public:
    // Takes the global allocation count at construction, and the destructor records the difference
    // averaged over iterations. Constructing it after setup keeps setup allocations out of the
    // figure.
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(benchAllocations.load()) {}
    ~AllocationCounter() {
        state_.counters["allocs/iter"] = benchmark::Counter(
            static_cast<double>(benchAllocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::size_t start_;
};

// A report as raw bytes, with a float map value, null tags, props and a timestamp; both the
// library decoder and nlohmann-json parse these same bytes.
const std::string kReport =
    R"({"type":"evt.meter_ext.report","serv":"meter_elec","val_t":"float_map",)"
    R"("val":{"e_export":1523.25,"e_import":20434.5,"p_export":0,"p_import":1234.5,"u1":230.1,"u2":229.8,"u3":231.4,"i1":5.25},)"
    R"("tags":null,"props":{"unit":"W"},"ver":"1","corid":"","src":"duzezoridu",)"
    R"("ctime":"2020-05-01T12:00:00.12+02:00","uid":"0c8f1a52-1b8e-4d8e-9c3f-0d9e7b6a5c4b"})";

// A manifest-like record of about 4 KB.
Json manifestValue() {
    // Nineteen config entries, each with nested label, ui and val objects, make up most of the
    // record's size.
    Json configs = Json::array();
    for (int i = 0; i < 19; ++i) {
        configs.push_back(Json{{"id", "param_" + std::to_string(i)},
                               {"label", {{"en", "Battery setting number " + std::to_string(i)}}},
                               {"val_t", "string"},
                               {"ui", {{"type", "input_string"}, {"select", nullptr}}},
                               {"val", {{"default", "10.0.0." + std::to_string(i)}}},
                               {"is_required", i % 2 == 0},
                               {"config_point", "any"}});
    }
    // Besides configs, the record mixes nested objects, string arrays, null values and an empty
    // string.
    return Json{{"configs", configs},
                {"ui_buttons", Json::array({Json{{"id", "reconnect"}, {"label", {{"en", "Reconnect"}}}}})},
                {"auth", {{"type", "password"}, {"redirect_url", ""}}},
                {"init_flow", Json::array({"auth", "connect"})},
                {"services", nullptr},
                {"app_state", {{"app", "RUNNING"}, {"connection", "CONNECTED"}, {"config", "CONFIGURED"}}}};
}

// The writeJson overload beside this wrapper writes the wrapped Json through the writer as it is,
// so any value can be given to objectValue.
struct AnyRecord {
    Json value;
};
void writeJson(duz::json::Writer& w, const AnyRecord& r) { w.value(r.value); }

// Builds a manifest report and serializes it once, giving the bytes that the two manifest decode
// benchmarks parse.
std::string manifestReply() {
    auto m = duz::NewMessage("evt.app.manifest_report", "duzezoridu", "object",
                             duz::objectValue(AnyRecord{manifestValue()}), std::nullopt, std::nullopt, nullptr);
    return m->SerializeToJson().value;
}

void BM_DecodeReport(benchmark::State& state) {
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(duz::NewMessageFromBytes(kReport));
    // Bytes processed is iterations times payload size, so the report also shows throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReport.size()));
}
BENCHMARK(BM_DecodeReport);

void BM_NlohmannParseReport(benchmark::State& state) {
    AllocationCounter count(state);
    // Parses the same bytes into a generic Json tree, as the baseline for BM_DecodeReport.
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(kReport));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReport.size()));
}
BENCHMARK(BM_NlohmannParseReport);

void BM_EncodeReport(benchmark::State& state) {
    auto m = duz::NewFloatMapMessage("evt.meter_ext.report", "meter_elec",
                                     duz::FloatMap{{"e_export", 1523.25}, {"e_import", 20434.5}, {"p_export", 0},
                                                   {"p_import", 1234.5}, {"u1", 230.1}, {"u2", 229.8},
                                                   {"u3", 231.4}, {"i1", 5.25}},
                                     duz::Props{{"unit", "W"}}, std::nullopt, nullptr);
    m->Source = "duzezoridu";
    // The counter starts after the message is built, so only the allocations of SerializeToJson
    // are counted.
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(m->SerializeToJson());
}
BENCHMARK(BM_EncodeReport);

void BM_NewReportMessage(benchmark::State& state) {
    AllocationCounter count(state);
    // Each iteration builds a whole single-float report message, including its Props map.
    for (auto _ : state)
        benchmark::DoNotOptimize(duz::NewFloatMessage("evt.sensor.report", "sensor_temp", 21.5,
                                                      duz::Props{{"unit", "C"}}, std::nullopt, nullptr));
}
BENCHMARK(BM_NewReportMessage);

void BM_DecodeManifestReply(benchmark::State& state) {
    const std::string reply = manifestReply();
    // The serialized size depends on the writer's output, so it is recorded as a counter next to
    // the timings.
    state.counters["bytes"] = static_cast<double>(reply.size());
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(duz::NewMessageFromBytes(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_DecodeManifestReply);

void BM_NlohmannParseManifestReply(benchmark::State& state) {
    const std::string reply = manifestReply();
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_NlohmannParseManifestReply);

void BM_EncodeManifestReply(benchmark::State& state) {
    auto m = duz::NewMessage("evt.app.manifest_report", "duzezoridu", "object",
                             duz::objectValue(AnyRecord{manifestValue()}), std::nullopt, std::nullopt, nullptr);
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(m->SerializeToJson());
}
BENCHMARK(BM_EncodeManifestReply);

void BM_ParseTopic(benchmark::State& state) {
    AllocationCounter count(state);
    // Parses a command topic with resource and service segments on each iteration.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            duz::NewAddressFromString("pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1"));
}
BENCHMARK(BM_ParseTopic);

void BM_SerializeTopic(benchmark::State& state) {
    AllocationCounter count(state);
    for (auto _ : state) {
        // The Address is rebuilt inside the loop, so the allocations for its strings are counted
        // along with those of Serialize.
        duz::Address a{"", "", "evt", "dev", "duzezoridu", "1", "meter_elec", "1"};
        benchmark::DoNotOptimize(a.Serialize());
    }
}
BENCHMARK(BM_SerializeTopic);

void BM_RouteIncludesTopic(benchmark::State& state) {
    AllocationCounter count(state);
    for (auto _ : state) {
        // Two checks run per iteration. The first tests a route using a single-level + and a
        // trailing # against a full command topic; the second tests a route against a topic with a
        // different resource type.
        benchmark::DoNotOptimize(duz::RouteIncludesTopic("pt:j1/+/rt:dev/rn:duzezoridu/ad:1/#",
                                                         "pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1"));
        benchmark::DoNotOptimize(
            duz::RouteIncludesTopic("pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1"));
    }
}
BENCHMARK(BM_RouteIncludesTopic);

}  // namespace

// Supplies main, which initialises and runs every registered benchmark.
BENCHMARK_MAIN();
