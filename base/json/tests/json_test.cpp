#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"
#include "base/json/writer.h"

using duz::json::Json;

namespace {

struct FloatCase {
    double value;
    const char* text;
};

// Does a float come out in the shortest form, fixed between 1e-6 and 1e21?
TEST(JsonFloat, ShortestFormWithExponentOnlyAtTheExtremes) {
    const FloatCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1500.0, "-1500"},
        {0.1, "0.1"},
        {0.01 * 3, "0.03"},
        {1234.5, "1234.5"},
        {100.0, "100"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1.2345e-6, "0.0000012345"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {5e-324, "5e-324"},
        {-2.5e-10, "-2.5e-10"},
        {0.30000000000000004, "0.30000000000000004"},
        {123456789012345680.0, "123456789012345680"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(duz::json::formatFloat(c.value), c.text) << "value " << c.text;
}

// Does every written float read back to the same double?
TEST(JsonFloat, RoundTrips) {
    for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-9, 6.02214076e23, 1e-5, 12345.678901234567}) {
        std::string text = duz::json::formatFloat(v);
        EXPECT_EQ(std::stod(text), v) << text;
    }
}

// Are <, > and &, control characters and invalid UTF-8 escaped, and other text kept?
TEST(JsonString, Escaping) {
    EXPECT_EQ(duz::json::quoted("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
    EXPECT_EQ(duz::json::quoted("q\"\\/"), R"("q\"\\/")");
    EXPECT_EQ(duz::json::quoted("\n\r\t\x01\x1f"), R"("\n\r\t\u0001\u001f")");
    EXPECT_EQ(duz::json::quoted("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B"), "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B\"");
    EXPECT_EQ(duz::json::quoted("a\xFF" "b\xC3"), R"("a\ufffdb\ufffd")");
    EXPECT_EQ(duz::json::quoted("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")");  // encoded surrogate
    EXPECT_EQ(duz::json::quoted("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")");
}

// Does the writer produce compact output with sorted any-value members and null for absent parts?
TEST(JsonWriter, CompactRecordsAndSortedAnyValues) {
    duz::json::Writer w;
    w.beginObject();
    w.textMember("z", "x");
    w.textListMember("absent", std::nullopt);
    w.textListMember("empty", std::vector<std::string>{});
    w.anyMember("any", Json::parse(R"({"b":1,"a":[true,null,2.50,"s"],"c":{"y":1e2,"x":12345678901234567890}})"));
    w.textMapMember("map", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
    w.endObject();
    EXPECT_EQ(w.str(),
              R"({"z":"x","absent":null,"empty":[],"any":{"a":[true,null,2.5,"s"],"b":1,"c":{"x":12345678901234567000,"y":100}},"map":{"a":"1","b":"2"}})");
    EXPECT_FALSE(w.error());
}

// Is a non-finite float an encoding error?
TEST(JsonWriter, NonFiniteFloatIsAnError) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        duz::json::Writer w;
        w.beginArray();
        w.number(v);
        w.endArray();
        EXPECT_TRUE(w.error());
    }
}

struct Sample {
    std::string name;
    std::int32_t count = 0;
    bool flag = false;
    std::optional<std::vector<std::string>> tags;
    std::optional<Json> extra;
};

duz::MaybeError readSample(const Json& v, Sample& s) {
    return duz::json::ObjectReader("Sample")
        .text("name", s.name)
        .int32("count", s.count)
        .boolean("flag", s.flag)
        .textList("tags", s.tags)
        .any("extra", s.extra)
        .read(v);
}

// Are keys matched regardless of case with an exact match preferred, and unknown keys ignored?
TEST(JsonReader, KeyMatching) {
    Sample s;
    auto parsed = duz::json::parse(R"({"NAME":"upper","Count":3,"unknown":{"x":1},"FLAG":true,"tags":["a"],"extra":[1,{"k":"v"}]})");
    ASSERT_TRUE(parsed.ok());
    ASSERT_FALSE(readSample(parsed.value, s));
    EXPECT_EQ(s.name, "upper");
    EXPECT_EQ(s.count, 3);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
    ASSERT_TRUE(s.extra);
    EXPECT_EQ(s.extra->dump(), R"([1,{"k":"v"}])");

    Sample exact;
    ASSERT_FALSE(readSample(Json::parse(R"({"name":"exact","NAME":"folded"})"), exact));
    EXPECT_EQ(exact.name, "folded");  // members apply in document order, as written
    Sample preferred;
    ASSERT_FALSE(readSample(Json::parse(R"({"NAME":"folded","name":"exact"})"), preferred));
    EXPECT_EQ(preferred.name, "exact");
}

struct BadCase {
    const char* name;
    const char* json;
};

// Does a value of the wrong kind fail the whole decoding?
TEST(JsonReader, WrongKindsFail) {
    const BadCase cases[] = {
        {"fraction for integer", R"({"count":1.5})"},
        {"exponent for integer", R"({"count":1e2})"},
        {"text for integer", R"({"count":"3"})"},
        {"integer overflow", R"({"count":2147483648})"},
        {"number for text", R"({"name":5})"},
        {"text for bool", R"({"flag":"true"})"},
        {"object for list", R"({"tags":{}})"},
        {"number in text list", R"({"tags":["a",1]})"},
        {"array for record", R"([1,2])"},
        {"text for record", R"("x")"},
    };
    for (const auto& c : cases) {
        Sample s;
        auto parsed = duz::json::parse(c.json);
        ASSERT_TRUE(parsed.ok()) << c.name;
        EXPECT_TRUE(readSample(parsed.value, s)) << c.name;
    }
}

// Do nulls leave fields as they are (lists become absent) and missing keys change nothing?
TEST(JsonReader, NullsAndMissingKeys) {
    Sample s;
    s.name = "kept";
    s.count = 7;
    s.tags = std::vector<std::string>{"x"};
    ASSERT_FALSE(readSample(Json::parse(R"({"name":null,"tags":null,"extra":null})"), s));
    EXPECT_EQ(s.name, "kept");
    EXPECT_EQ(s.count, 7);
    EXPECT_FALSE(s.tags);
    EXPECT_FALSE(s.extra);
    EXPECT_FALSE(readSample(Json(), s));
}

// Does parsing never throw, and turn invalid UTF-8 into U+FFFD?
TEST(JsonReader, ParseNeverThrows) {
    for (const char* text : {"", "{", "nul", "{\"a\":}", "[1,2", "\"\\ud800\"", "{\"a\":1}}"}) {
        auto r = duz::json::parse(text);
        EXPECT_FALSE(r.ok()) << text;
    }
    auto r = duz::json::parse("{\"a\":\"x\xFFy\"}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["a"].get<std::string>(), "x\xEF\xBF\xBDy");
}

}  // namespace
