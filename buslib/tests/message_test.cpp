/*
 * Tests for the bus message. SerializeToJson writes a VozuMessage as JSON with a fixed key order,
 * and the New*Message constructors fill the envelope. creationTimeText formats a time in the local
 * zone, NewMessageFromBytes decodes a payload by its "val_t", and the typed getters hand back the
 * stored value. Decoded messages are re-encoded through describe(), so one string checks the
 * value's kind, every envelope field and the raw object text at once. ZoneTest changes TZ for the
 * whole process and restores it after each test.
 */
#include "buslib/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

namespace duz {
namespace {

using namespace std::chrono;

// A record of the program carried as an "object" value.
struct Reading {
    std::string Name;
    double Value = 0;
};
// Lets objectValue carry a Reading. Members are written in this order, which the expected
// {"name":...,"value":...} texts require.
void writeJson(json::Writer& w, const Reading& r) {
    w.beginObject();
    w.textMember("name", r.Name);
    w.floatMember("value", r.Value);
    w.endObject();
}

// Maps the variant's alternative index to a name, so this table must list the alternatives in
// MessageValue's own order.
const char* kindName(const MessageValue& v) {
    static const char* names[] = {"absent",  "int",    "float",    "bool",      "string",    "object",   "int_map",
                                  "str_map", "bool_map", "float_map", "int_array", "str_array", "bool_array",
                                  "float_array"};
    return names[v.index()];
}

// The value's kind, the re-encoded message and the raw object text: enough to
// compare a decoded message byte for byte.
std::string describe(const VozuMessage& m) {
    // A failed encoding is shown as "ERROR" plus its text rather than failing here, so an
    // unexpected error shows up in the compared string. "NO-PROPS" marks an unset Properties; the
    // decode expectations never contain it, because decoding always leaves props set.
    auto encoded = m.SerializeToJson();
    return std::string(kindName(m.Value)) + " " + (encoded.ok() ? encoded.value : "ERROR " + encoded.error->text) +
           " obj=" + m.ValueObj + (m.Properties ? "" : " NO-PROPS");
}

// Fixed envelope values keep the output predictable. CorrelationID, ResponseToTopic and Source
// stay empty, so head and tail need no optional keys.
VozuMessage fixedMessage() {
    VozuMessage m;
    m.Type = "evt.meter.report";
    m.Service = "meter_elec";
    m.Version = "1";
    m.CreationTime = "2020-05-01T12:00:00+02:00";
    m.UID = "u1";
    return m;
}

struct EncodeCase {
    const char* name;
    std::function<void(VozuMessage&)> setUp;
    const char* expected;
};

// Does the encoder write every key in order, with the exact value forms?
TEST(MessageEncodeTest, WritesExactJson) {
    // Cases differ only in val_t, val, tags and props, so each expected text is the middle between
    // these two fixed ends.
    const std::string head = R"({"type":"evt.meter.report","serv":"meter_elec",)";
    const std::string tail = R"("ver":"1","corid":"","ctime":"2020-05-01T12:00:00+02:00","uid":"u1"})";
    const EncodeCase cases[] = {
        {"nothing set", [](VozuMessage&) {}, R"("val_t":"","val":null,"tags":null,"props":null,)"},
        {"int", [](VozuMessage& m) { m.ValueType = "int"; m.Value = std::int64_t{-42}; },
         R"("val_t":"int","val":-42,"tags":null,"props":null,)"},
        {"float shortest", [](VozuMessage& m) { m.ValueType = "float"; m.Value = 0.1; },
         R"("val_t":"float","val":0.1,"tags":null,"props":null,)"},
        {"float whole", [](VozuMessage& m) { m.ValueType = "float"; m.Value = 230.0; },
         R"("val_t":"float","val":230,"tags":null,"props":null,)"},
        {"float tiny", [](VozuMessage& m) { m.ValueType = "float"; m.Value = 1e-7; },
         R"("val_t":"float","val":1e-7,"tags":null,"props":null,)"},
        {"float huge", [](VozuMessage& m) { m.ValueType = "float"; m.Value = 1e21; },
         R"("val_t":"float","val":1e+21,"tags":null,"props":null,)"},
        {"bool", [](VozuMessage& m) { m.ValueType = "bool"; m.Value = true; },
         R"("val_t":"bool","val":true,"tags":null,"props":null,)"},
        {"string escaped", [](VozuMessage& m) { m.ValueType = "string"; m.Value = std::string("a<b>&\"c\"\n"); },
         R"("val_t":"string","val":"a\u003cb\u003e\u0026\"c\"\n","tags":null,"props":null,)"},
        {"float map sorted", [](VozuMessage& m) { m.ValueType = "float_map"; m.Value = FloatMap{{"p_import", 1.5}, {"e_export", 2}}; },
         R"("val_t":"float_map","val":{"e_export":2,"p_import":1.5},"tags":null,"props":null,)"},
        {"int map", [](VozuMessage& m) { m.ValueType = "int_map"; m.Value = IntMap{{"b", 2}, {"a", -1}}; },
         R"("val_t":"int_map","val":{"a":-1,"b":2},"tags":null,"props":null,)"},
        {"str map", [](VozuMessage& m) { m.ValueType = "str_map"; m.Value = StrMap{{"k", "v&"}}; },
         R"("val_t":"str_map","val":{"k":"v\u0026"},"tags":null,"props":null,)"},
        {"bool map", [](VozuMessage& m) { m.ValueType = "bool_map"; m.Value = BoolMap{{"x", false}, {"a", true}}; },
         R"("val_t":"bool_map","val":{"a":true,"x":false},"tags":null,"props":null,)"},
        {"empty map", [](VozuMessage& m) { m.ValueType = "str_map"; m.Value = StrMap{}; },
         R"("val_t":"str_map","val":{},"tags":null,"props":null,)"},
        {"arrays", [](VozuMessage& m) { m.ValueType = "bool_array"; m.Value = BoolArray{true, false}; },
         R"("val_t":"bool_array","val":[true,false],"tags":null,"props":null,)"},
        {"int array", [](VozuMessage& m) { m.ValueType = "int_array"; m.Value = IntArray{1, 2}; },
         R"("val_t":"int_array","val":[1,2],"tags":null,"props":null,)"},
        {"str array", [](VozuMessage& m) { m.ValueType = "str_array"; m.Value = StrArray{"a", ""}; },
         R"("val_t":"str_array","val":["a",""],"tags":null,"props":null,)"},
        {"float array", [](VozuMessage& m) { m.ValueType = "float_array"; m.Value = FloatArray{1.25, -0.5}; },
         R"("val_t":"float_array","val":[1.25,-0.5],"tags":null,"props":null,)"},
        {"object record", [](VozuMessage& m) { m.ValueType = "object"; m.Value = objectValue(Reading{"l1", 12.5}); },
         R"("val_t":"object","val":{"name":"l1","value":12.5},"tags":null,"props":null,)"},
        {"tags and props", [](VozuMessage& m) { m.Tags = Tags{"b", "a"}; m.Properties = Props{{"unit", "W"}, {"a", "<"}}; },
         R"("val_t":"","val":null,"tags":["b","a"],"props":{"a":"\u003c","unit":"W"},)"},
        {"empty tags and props", [](VozuMessage& m) { m.Tags = Tags{}; m.Properties = Props{}; },
         R"("val_t":"","val":null,"tags":[],"props":{},)"},
    };
    // Each case starts from a fresh fixedMessage, so one setUp cannot leak into the next.
    for (const auto& c : cases) {
        VozuMessage m = fixedMessage();
        c.setUp(m);
        auto r = m.SerializeToJson();
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.value, head + c.expected + tail) << c.name;
    }
}

// Are "resp_to" and "src" written, in their place, only when set?
TEST(MessageEncodeTest, ResponseTopicAndSourceOnlyWhenSet) {
    // With all three optional fields set, "resp_to" and "src" appear between "corid" and "ctime".
    VozuMessage m = fixedMessage();
    m.CorrelationID = "c1";
    m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
    m.Source = "duzezoridu";
    EXPECT_EQ(m.SerializeToJson().value,
              R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"","val":null,"tags":null,"props":null,)"
              R"("ver":"1","corid":"c1","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"duzezoridu",)"
              R"("ctime":"2020-05-01T12:00:00+02:00","uid":"u1"})");
}

// Does a value JSON cannot hold fail the encoding instead of writing something?
TEST(MessageEncodeTest, UnrepresentableValuesFail) {
    // An object value with no writer fails like a non-finite float. A NaN inside a record's writer
    // fails the whole message, not only that member.
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, MessageValue> cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Inf in map", FloatMap{{"a", 1}, {"b", inf}}},
        {"-Inf in list", FloatArray{-inf}},
        {"object without writer", ObjectValue{}},
        {"NaN inside a record", objectValue(Reading{"x", std::nan("")})},
    };
    for (const auto& [name, value] : cases) {
        VozuMessage m = fixedMessage();
        m.Value = value;
        auto r = m.SerializeToJson();
        EXPECT_FALSE(r.ok()) << name;
        EXPECT_TRUE(r.value.empty()) << name;
    }
}

// 36 lowercase characters, hyphens at 8, 13, 18 and 23, version 4, variant 10xx.
bool isUuidV4(const std::string& s) {
    // Checks only the text form: index 14 holds the version digit and index 19 the variant digit,
    // which must be 8, 9, a or b.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (s[i] == '-')) return false;
        if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Do the constructors fill version, time, a fresh v4 UUID and the correlation id?
TEST(MessageConstructTest, NewMessageFillsEnvelope) {
    // The arguments after the value are props, tags and the request being answered. std::nullopt
    // leaves props and tags unset, and nullptr means no request.
    auto request = NewStringMessage("cmd.x.get", "s", "v", std::nullopt, std::nullopt, nullptr);
    auto reply = NewMessage("evt.x.report", "s", "null", {}, std::nullopt, std::nullopt, request.get());
    EXPECT_TRUE(isUuidV4(reply->UID)) << reply->UID;
    // A reply takes the request's UID as its CorrelationID; a message built without a request
    // leaves it empty.
    EXPECT_EQ(reply->CorrelationID, request->UID);
    EXPECT_EQ(request->CorrelationID, "");
    EXPECT_NE(reply->UID, request->UID);
    EXPECT_EQ(reply->Version, "1");
    // Twenty characters is the shortest possible form, a UTC time without a fraction such as
    // "2020-05-01T12:00:00Z".
    EXPECT_EQ(reply->CreationTime.size() >= 20, true) << reply->CreationTime;
    EXPECT_TRUE(reply->ResponseToTopic.empty() && reply->Source.empty() && reply->ValueObj.empty());

    // Several fills of the generator's pool, every one a valid and fresh v4 UUID.
    std::set<std::string> uids;
    for (int i = 0; i < 100; ++i) {
        std::string id = newUuid();
        EXPECT_TRUE(isUuidV4(id)) << id;
        uids.insert(id);
    }
    EXPECT_EQ(uids.size(), 100u);

    // Each typed constructor sets ValueType to the same name that kindName gives for the
    // alternative it stores.
    const std::pair<VozuMessagePtr, const char*> typed[] = {
        {NewIntMessage("t", "s", 1, std::nullopt, std::nullopt, nullptr), "int"},
        {NewFloatMessage("t", "s", 1.5, std::nullopt, std::nullopt, nullptr), "float"},
        {NewStringMessage("t", "s", "x", std::nullopt, std::nullopt, nullptr), "string"},
        {NewStrMapMessage("t", "s", StrMap{}, std::nullopt, std::nullopt, nullptr), "str_map"},
        {NewFloatMapMessage("t", "s", FloatMap{}, Props{{"unit", "W"}}, Tags{"x"}, nullptr), "float_map"},
    };
    for (const auto& [m, valueType] : typed) {
        EXPECT_EQ(m->ValueType, valueType);
        EXPECT_EQ(kindName(m->Value), std::string(valueType));
    }
    EXPECT_EQ(typed[4].first->Properties->at("unit"), "W");
    EXPECT_EQ(typed[4].first->Tags->at(0), "x");
}

// Sets the process's local zone for one test.
class ZoneTest : public ::testing::Test {
protected:
    // Records TZ as found, or its absence, so TearDown can put the process environment back.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    // tzset makes the C library re-read TZ after each change, so later local-time conversions use
    // the zone just set.
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // POSIX TZ offsets count west of UTC as positive, so "EET-2" is two hours ahead of UTC. A name
    // in angle brackets such as "<-0330>" is only a label.
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

// Is the creation time written with cut milliseconds without trailing zeros and the zone?
TEST_F(ZoneTest, CreationTimeText) {
    const auto base = system_clock::time_point(seconds(1588334400));  // 2020-05-01T12:00:00Z
    struct Case {
        const char* zone;
        milliseconds after;
        int extraMicros;
        const char* expected;
    };
    // The fraction is milliseconds cut, not rounded: 999 ms plus 900 µs gives ".999", and 900 µs
    // alone gives no fraction. Trailing zeros are dropped, so 120 ms gives ".12". UTC is written
    // "Z", and other zones as a signed hours:minutes offset.
    const Case cases[] = {
        {"UTC0", 0ms, 0, "2020-05-01T12:00:00Z"},
        {"UTC0", 120ms, 0, "2020-05-01T12:00:00.12Z"},
        {"UTC0", 5ms, 0, "2020-05-01T12:00:00.005Z"},
        {"UTC0", 999ms, 900, "2020-05-01T12:00:00.999Z"},
        {"UTC0", 0ms, 900, "2020-05-01T12:00:00Z"},
        {"EET-2", 100ms, 0, "2020-05-01T14:00:00.1+02:00"},
        {"<-0330>3:30", 0ms, 0, "2020-05-01T08:30:00-03:30"},
        {"<+0545>-5:45", 0ms, 0, "2020-05-01T17:45:00+05:45"},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        // Adding microseconds can give a time point of finer type; the cast makes it a plain
        // system_clock time point.
        auto t = base + c.after + microseconds(c.extraMicros);
        EXPECT_EQ(creationTimeText(time_point_cast<system_clock::duration>(t)), c.expected) << c.zone;
    }
}

// Does NewMessage stamp the current local time?
TEST_F(ZoneTest, NewMessageUsesCurrentLocalTime) {
    useZone("UTC0");
    // Only the first 16 characters (date, hours and minutes) are compared. A reading from either
    // side of the call is accepted, so the test holds when the minute changes during it.
    auto before = creationTimeText(system_clock::now()).substr(0, 16);
    auto m = NewMessage("t", "s", "null", {}, std::nullopt, std::nullopt, nullptr);
    auto after = creationTimeText(system_clock::now()).substr(0, 16);
    EXPECT_TRUE(m->CreationTime.substr(0, 16) == before || m->CreationTime.substr(0, 16) == after);
    EXPECT_EQ(m->CreationTime.back(), 'Z');
}

struct DecodeCase {
    const char* name;
    std::string payload;
    std::string expected;  // describe() of the decoded message
};

// Builds a top-level payload with the given "val_t". An empty val leaves out the "val" key, to
// test a missing value.
std::string withVal(const std::string& valueType, const std::string& val) {
    return R"({"type":"t","serv":"s","val_t":")" + valueType + "\"" + (val.empty() ? "" : ",\"val\":" + val) + "}";
}

// What describe() gives for such a payload: every envelope key except type and serv reads back
// empty, tags is null and props is {}, followed by the raw object text.
std::string expectVal(const std::string& kind, const std::string& valueType, const std::string& val,
                      const std::string& obj = "") {
    return kind + R"( {"type":"t","serv":"s","val_t":")" + valueType + R"(","val":)" + val +
           R"(,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)" + obj;
}

// Does each "val_t" read "val" by its own rules?
TEST(MessageDecodeTest, ValueByValueType) {
    // "int" takes only a plain integer literal within range, and anything else gives 0. "float"
    // takes any finite number literal but no string, and "bool" only the literal true. For
    // "object" nothing is decoded into Value; ValueObj keeps the text exactly as written, blanks
    // included. A string keeps its contents between the quotes with escapes unresolved, and null
    // or a missing value keeps nothing. "null" and the unknown "INT" store no value.
    const DecodeCase cases[] = {
        {"int", withVal("int", "12"),
         expectVal("int", "int", "12")},
        {"int negative", withVal("int", "-7"),
         expectVal("int", "int", "-7")},
        {"int with fraction", withVal("int", "12.5"),
         expectVal("int", "int", "0")},
        {"int with exponent", withVal("int", "1e2"),
         expectVal("int", "int", "0")},
        {"int as string", withVal("int", R"("12")"),
         expectVal("int", "int", "0")},
        {"int missing", withVal("int", ""),
         expectVal("int", "int", "0")},
        {"int overflow", withVal("int", "99999999999999999999"),
         expectVal("int", "int", "0")},
        {"float", withVal("float", "1.5"),
         expectVal("float", "float", "1.5")},
        {"float exponent", withVal("float", "-2E2"),
         expectVal("float", "float", "-200")},
        {"float as string", withVal("float", R"("1.5")"),
         expectVal("float", "float", "0")},
        {"float out of range", withVal("float", "1e400"),
         expectVal("float", "float", "0")},
        {"bool", withVal("bool", "true"),
         expectVal("bool", "bool", "true")},
        {"bool as string", withVal("bool", R"("true")"),
         expectVal("bool", "bool", "false")},
        {"bool missing", withVal("bool", ""),
         expectVal("bool", "bool", "false")},
        {"string", withVal("string", R"("a\u0041\n\u00e9\ud83d\ude00")"),
         expectVal("string", "string", "\"aA\\n\xC3\xA9\xF0\x9F\x98\x80\"")},
        {"string from number", withVal("string", "5"),
         expectVal("string", "string", R"("")")},
        {"object", withVal("object", R"({ "a" : [1, 2.50] })"),
         expectVal("absent", "object", "null", R"({ "a" : [1, 2.50] })")},
        {"object array", withVal("object", "[1,2]"),
         expectVal("absent", "object", "null", "[1,2]")},
        {"object string", withVal("object", R"("a\"b")"),
         expectVal("absent", "object", "null", R"(a\"b)")},
        {"object number", withVal("object", "1.50"),
         expectVal("absent", "object", "null", "1.50")},
        {"object null", withVal("object", "null"),
         expectVal("absent", "object", "null", "")},
        {"object missing", withVal("object", ""),
         expectVal("absent", "object", "null", "")},
        {"int_map", withVal("int_map", R"({"a":"5","b":5,"c":5.5,"d":null,"e":true,"f":"-3","g":" 1"})"),
         expectVal("int_map", "int_map", R"({"a":5,"b":5,"c":0,"d":0,"e":0,"f":-3,"g":0})")},
        {"int_map not object", withVal("int_map", "[1]"),
         expectVal("int_map", "int_map", "{}")},
        {"str_map", withVal("str_map", R"({"a":"x\"y","b":1.50,"c":null,"d":{"x": 1},"e":true,"b":"dup"})"),
         expectVal("str_map", "str_map", R"({"a":"x\"y","b":"dup","c":"","d":"{\"x\": 1}","e":"true"})")},
        {"bool_map", withVal("bool_map", R"({"a":true,"b":"true","c":"True","d":1,"e":false,"f":null})"),
         expectVal("bool_map", "bool_map", R"({"a":true,"b":true,"c":false,"d":false,"e":false,"f":false})")},
        {"float_map", withVal("float_map", R"({"a":"2.5","b":3,"c":"x","d":1e3,"e":"NaN","f":"inf","g":null})"),
         expectVal("float_map", "float_map", R"({"a":2.5,"b":3,"c":0,"d":1000,"e":0,"f":0,"g":0})")},
        {"float_map missing", withVal("float_map", ""),
         expectVal("float_map", "float_map", "{}")},
        {"int_array", withVal("int_array", R"([1,"2",3.5,null,-4])"),
         expectVal("int_array", "int_array", "[1,2,0,0,-4]")},
        {"str_array", withVal("str_array", R"(["a",1.0,null,[1]])"),
         expectVal("str_array", "str_array", R"(["a","1.0","","[1]"])")},
        {"bool_array", withVal("bool_array", R"([true,"true",0,false])"),
         expectVal("bool_array", "bool_array", "[true,true,false,false]")},
        {"float_array", withVal("float_array", R"([0.5,"1e-1",false])"),
         expectVal("float_array", "float_array", "[0.5,0.1,0]")},
        {"str_array not array", withVal("str_array", R"({"a":1})"),
         expectVal("str_array", "str_array", "[]")},
        {"null", withVal("null", "5"),
         expectVal("absent", "null", "null")},
        {"unknown type", withVal("INT", "5"),
         expectVal("absent", "INT", "null")},
        {"no val_t", R"({"type":"t","serv":"s","val":5})",
         expectVal("absent", "", "null")},
    };
    // Map and array members are read one by one. A string holding a number is accepted for int and
    // float ("5", "-3", "1e-1"), but not with a blank, "NaN" or "inf". The string "true" counts
    // for bool, but "True" does not. str_map and str_array keep other values as raw text and null
    // as "". A failed member becomes 0 or false, the wrong container kind gives an empty one, and
    // a repeated str_map key keeps its last value.
    for (const auto& c : cases)
        EXPECT_EQ(describe(*NewMessageFromBytes(c.payload)), c.expected) << c.name << ": " << c.payload;
}

// Are the envelope keys read as texts from the top level only, first occurrence counting?
TEST(MessageDecodeTest, EnvelopeKeys) {
    // Envelope values are taken only when they are strings, and only from the top level. Keys are
    // case-sensitive and matched after their escapes are resolved, and a repeated key keeps its
    // first value, unlike str_map. "ver" and "tags" are not decoded. props members keep non-string
    // values as raw text. Lone surrogates and invalid UTF-8 become U+FFFD.
    const DecodeCase cases[] = {
        {"all texts",
         R"({"type":"cmd.a.b","serv":"x","val_t":"null","uid":"u","corid":"c","ctime":"t","resp_to":"r","src":"s","ver":"7","tags":["a"]})",
         R"(absent {"type":"cmd.a.b","serv":"x","val_t":"null","val":null,"tags":null,"props":{},"ver":"","corid":"c","resp_to":"r","src":"s","ctime":"t","uid":"u"} obj=)"},
        {"texts of other kinds",
         R"({"type":5,"serv":null,"val_t":["int"],"uid":{"a":"b"},"corid":true})",
         R"(absent {"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"nested keys not read", R"({"val":{"type":"inner"},"x":{"serv":"inner"}})",
         R"(absent {"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"keys are case-sensitive", R"({"Type":"a","TYPE":"b","serv":"s"})",
         R"(absent {"type":"","serv":"s","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"first occurrence counts", R"({"type":"first","type":"second"})",
         R"(absent {"type":"first","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"escaped key and value", R"({"t\u0079pe":"a\/b\t<"})",
         R"(absent {"type":"a/b\t\u003c","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"blanks around", " \n{ \"type\" : \"t\" ,\r\n\t\"props\" : { \"unit\" : \"W\" } } \n",
         R"(absent {"type":"t","serv":"","val_t":"","val":null,"tags":null,"props":{"unit":"W"},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"props as texts", R"({"props":{"unit":"W","n":12,"f":1.50,"b":false,"z":null,"o":{"a":1}}})",
         R"(absent {"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{"b":"false","f":"1.50","n":"12","o":"{\"a\":1}","unit":"W","z":""},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"props not an object", R"({"props":["a"]})",
         R"(absent {"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)"},
        {"lone surrogate replaced", R"({"type":"\ud800x\udc00"})",
         "absent {\"type\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\",\"serv\":\"\",\"val_t\":\"\",\"val\":null,\"tags\":null,\"props\":{},\"ver\":\"\",\"corid\":\"\",\"ctime\":\"\",\"uid\":\"\"} obj="},
        {"invalid UTF-8 replaced", "{\"type\":\"a\xFF" "b\",\"serv\":\"\xC3\"}",
         "absent {\"type\":\"a\xEF\xBF\xBD" "b\",\"serv\":\"\xEF\xBF\xBD\",\"val_t\":\"\",\"val\":null,\"tags\":null,\"props\":{},\"ver\":\"\",\"corid\":\"\",\"ctime\":\"\",\"uid\":\"\"} obj="},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(*NewMessageFromBytes(c.payload)), c.expected) << c.name;
}

// Does anything that is not one JSON object decode to an empty message with empty props?
TEST(MessageDecodeTest, NotAnObjectGivesEmptyMessage) {
    const std::string empty =
        R"(absent {"type":"","serv":"","val_t":"","val":null,"tags":null,"props":{},"ver":"","corid":"","ctime":"","uid":""} obj=)";
    // Every payload fails the whole-document check, which also rejects anything after the object.
    // The NUL case is a 13-byte string whose last byte follows the closing brace. The deep case
    // has 301 levels, counting the outer object.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "hello world"},
        {"truncated", R"({"type":"t","val_t":"int","val":1)"},
        {"trailing garbage", R"({"type":"t"} x)"},
        {"two documents", R"({"type":"t"}{"type":"u"})"},
        {"array", R"([{"type":"t"}])"},
        {"string", R"("type")"},
        {"number", "12"},
        {"single quotes", R"({'type':'t'})"},
        {"comment", R"({"type":"t" /* c */})"},
        {"trailing comma", R"({"type":"t",})"},
        {"control char in string", std::string("{\"type\":\"a\x01\"}")},
        {"NUL inside", std::string("{\"type\":\"t\"}\0", 13)},
        {"too deep", R"({"type":"t","val":)" + std::string(300, '[') + std::string(300, ']') + "}"},
    };
    for (const auto& [name, payload] : cases) EXPECT_EQ(describe(*NewMessageFromBytes(payload)), empty) << name;

    // Nesting within the bound is fine.
    auto ok = NewMessageFromBytes(R"({"type":"t","val_t":"object","val":)" + std::string(200, '[') +
                                  std::string(200, ']') + "}");
    // The outer object plus 200 arrays make 201 levels, which decode, where the 301 above did not.
    // ValueObj holds exactly the 400 brackets.
    EXPECT_EQ(ok->Type, "t");
    EXPECT_EQ(ok->ValueObj.size(), 400u);
}

// Does a re-encoded decoded message lose "ver", "tags" and an object value as documented?
TEST(MessageDecodeTest, ReEncodingADecodedMessage) {
    // The record comes back only in ValueObj, so re-encoding writes "val":null. props reads back
    // as {} although the original had none.
    VozuMessage original = fixedMessage();
    original.ValueType = "object";
    original.Value = objectValue(Reading{"l1", 2});
    original.Tags = Tags{"x"};
    auto decoded = NewMessageFromBytes(original.SerializeToJson().value);
    EXPECT_EQ(decoded->SerializeToJson().value,
              R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"object","val":null,"tags":null,"props":{},)"
              R"("ver":"","corid":"","ctime":"2020-05-01T12:00:00+02:00","uid":"u1"})");
    EXPECT_EQ(decoded->ValueObj, R"({"name":"l1","value":2})");
}

// Do the getters return the value of the right kind and refuse any other?
TEST(MessageGetterTest, TypedGetters) {
    // A getter succeeds only when the stored alternative is its own. A str_map member may come
    // from a number: "502" is the raw text of 502.
    auto text = NewMessageFromBytes(R"({"val_t":"string","val":"on"})");
    EXPECT_EQ(text->GetStringValue().value, "on");
    EXPECT_FALSE(text->GetStrMapValue().ok());

    auto map = NewMessageFromBytes(R"({"val_t":"str_map","val":{"address":"10.0.0.2","port":502}})");
    auto got = map->GetStrMapValue();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, (StrMap{{"address", "10.0.0.2"}, {"port", "502"}}));
    auto wrong = map->GetStringValue();
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error->text, "Wrong value type");

    // A number, an object value and an undecodable payload all leave no string stored. value_or
    // turns a getter that wrongly succeeds into a failed comparison with "none".
    for (const char* payload : {R"({"val_t":"int","val":1})", R"({"val_t":"object","val":"x"})", "garbage"})
        EXPECT_EQ(NewMessageFromBytes(payload)->GetStringValue().error.value_or(Error{"none"}).text,
                  "Wrong value type")
            << payload;
}

// Does GetObjectValue fill a record from the raw object text and pass on reader errors?
TEST(MessageGetterTest, ObjectValueIntoRecord) {
    struct Login {
        std::string Username;
        std::string Password;
        bool Encrypted = false;
    };
    // The reader holds out by reference, so the Login must outlive the GetObjectValue call.
    auto readLogin = [](Login& out) {
        return [&out](const json::Json& v) {
            return json::ObjectReader("Login")
                .text("username", out.Username)
                .text("password", out.Password)
                .boolean("encrypted", out.Encrypted)
                .read(v);
        };
    };

    // "UserName" still fills Username, so the reader matches keys regardless of case. The unknown
    // "x" is skipped, and the escape kept in the raw text is resolved on reading, giving "p&".
    auto m = NewMessageFromBytes(
        R"({"type":"cmd.auth.login","val_t":"object","val":{"UserName":"u","password":"p\u0026","encrypted":true,"x":1}})");
    Login login;
    // GetObjectValue returns an empty optional on success and the reader's error otherwise.
    EXPECT_FALSE(m->GetObjectValue(readLogin(login)));
    EXPECT_EQ(login.Username, "u");
    EXPECT_EQ(login.Password, "p&");
    EXPECT_TRUE(login.Encrypted);

    // A member of the wrong kind, a string value whose raw contents are no JSON, a missing value
    // and an array each produce an error.
    const std::pair<const char*, const char*> failing[] = {
        {"wrong kind", R"({"val_t":"object","val":{"username":5}})"},
        {"string contents are no JSON", R"({"val_t":"object","val":"text"})"},
        {"no value", R"({"val_t":"object"})"},
        {"not an object", R"({"val_t":"object","val":[1]})"},
    };
    for (const auto& [name, payload] : failing) {
        Login l;
        EXPECT_TRUE(NewMessageFromBytes(payload)->GetObjectValue(readLogin(l)).has_value()) << name;
    }
}

}  // namespace
}  // namespace duz
