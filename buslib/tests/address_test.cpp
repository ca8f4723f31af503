/*
 * Tests for topic addresses. NewAddressFromString splits a slash-separated topic into eight fields
 * by key. Address::Serialize writes the fields back according to the resource type, prepComp forms
 * one component, and RouteIncludesTopic matches a route using "+" and "#" against a topic. Each
 * test runs a table of cases through one function and streams the failing input with the
 * assertion, so a new case is one more row.
 */
#include "buslib/address.h"

#include <gtest/gtest.h>

#include "buslib/utils/utils.h"

namespace duz {
namespace {

// The eight fields in order, separated by "|", for byte-exact comparison.
std::string fields(const Address& a) {
    // The separator keeps empty fields visible, so "|j1|cmd|..." shows an empty GlobalPrefix
    // rather than one merged with PayloadType.
    return a.GlobalPrefix + "|" + a.PayloadType + "|" + a.MsgType + "|" + a.ResourceType + "|" + a.ResourceName +
           "|" + a.ResourceAddress + "|" + a.ServiceName + "|" + a.ServiceAddress;
}

// Does parsing fill the fields by key, with "ad" depending on a preceding "sv"?
TEST(AddressParseTest, Fields) {
    // The cases fix the parse rules. A first level without a colon becomes GlobalPrefix, unknown
    // keys are skipped, and a repeated key keeps its last value. Key order does not matter, and an
    // empty value or a leading empty level is accepted. "ad" fills ServiceAddress once an "sv"
    // came before it, otherwise ResourceAddress.
    const std::pair<const char*, const char*> cases[] = {
        {"pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1", "|j1|cmd|dev|duzezoridu|1|battery|1"},
        {"pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1/ad:2", "|j1|evt|ad|duzezoridu|2||"},
        {"pt:j1/mt:cmd/rt:discovery", "|j1|cmd|discovery||||"},
        {"", "|||||||"},
        {"/pt:j1/mt:evt", "|j1|evt|||||"},
        {"hub7/pt:j1/mt:evt/rt:app/rn:x/ad:1", "hub7|j1|evt|app|x|1||"},
        {"mt:evt/pt:j1", "|j1|evt|||||"},
        {"pt:j1/xx:1/abc:2/mt:evt", "|j1|evt|||||"},
        {"pt:j1/mt:evt/mt:cmd", "|j1|cmd|||||"},
        {"pt:/mt:", "|||||||"},
        {"sv:meter/ad:3/ad:4", "||||||meter|4"},
        {"pt:j1/rt:dev/ad:1/sv:x/ad:2/sv:y/ad:3", "|j1||dev||1|y|3"},
        {"prefix", "prefix|||||||"},
    };
    for (const auto& [topic, expected] : cases) {
        auto r = NewAddressFromString(topic);
        // ASSERT ends the test at the first topic that fails to parse, since r.value would then
        // hold nothing to compare.
        ASSERT_TRUE(r.ok()) << topic;
        EXPECT_EQ(fields(r.value), expected) << topic;
    }
}

// Which topics fail to parse, and with which error?
TEST(AddressParseTest, Malformed) {
    // Each topic has an empty level between or after slashes, a wildcard level, more than one
    // colon in a level, or a colon-less word after the first level.
    const char* cases[] = {
        "pt:j1/mt:evt/",                         // trailing slash
        "pt:j1//mt:evt",                         // empty level
        "pt:j1/mt:evt/rt:dev/rn:x/ad:1/sv:y/#",  // wildcard component
        "pt:j1/+/rt:dev",
        "pt:j1/rn:a:b",                          // value with a colon
        "a:b:c",
        "prefix/word/pt:j1",
        "//",
    };
    for (const char* topic : cases) {
        auto r = NewAddressFromString(topic);
        ASSERT_FALSE(r.ok()) << topic;
        EXPECT_EQ(r.error->text, "Incorrectly formatted address") << topic;
    }
}

// One serialisation case: a label for the failure output, the address to write and the exact topic
// expected.
struct SerializeCase {
    const char* name;
    Address address;
    const char* topic;
};

// Does serialising write exactly the components of the resource type?
TEST(AddressSerializeTest, ComponentsByResourceType) {
    // The expected topics show the rules per resource type. Only "dev" writes the service part,
    // and "app" and "dev" write "ad:" even when the address is empty. An unknown or empty type
    // writes nothing but the prefix and its slash, and an empty PayloadType is written as "j1".
    const SerializeCase cases[] = {
        {"discovery", {"", "", "evt", "discovery", "", "", "", ""}, "pt:j1/mt:evt/rt:discovery"},
        {"adapter ignores service", {"", "", "evt", "ad", "duzezoridu", "1", "battery", "1"},
         "pt:j1/mt:evt/rt:ad/rn:duzezoridu/ad:1"},
        {"app", {"", "j2", "cmd", "app", "x", "", "", ""}, "pt:j2/mt:cmd/rt:app/rn:x/ad:"},
        {"cloud", {"", "", "evt", "cloud", "c", "2", "", ""}, "pt:j1/mt:evt/rt:cloud/rn:c/ad:2"},
        {"device", {"", "", "evt", "dev", "duzezoridu", "1", "battery", "1"},
         "pt:j1/mt:evt/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1"},
        {"device no service address", {"", "", "evt", "dev", "d", "1", "meter_elec", ""},
         "pt:j1/mt:evt/rt:dev/rn:d/ad:1/sv:meter_elec/ad:"},
        {"wildcards bare", {"", "", "+", "dev", "d", "1", "+", "#"}, "pt:j1/+/rt:dev/rn:d/ad:1/+/#"},
        {"unknown type", {"", "", "evt", "thing", "x", "1", "", ""}, ""},
        {"empty type", {"", "", "evt", "", "", "", "", ""}, ""},
        {"unknown type with prefix", {"gp", "", "evt", "", "", "", "", ""}, "gp/"},
        {"prefix", {"gp", "", "cmd", "discovery", "", "", "", ""}, "gp/pt:j1/mt:cmd/rt:discovery"},
    };
    // Each case is copied by value because Serialize changes the address it is called on. The
    // check below relies on that change: an empty PayloadType has been set to "j1".
    for (auto c : cases) {
        EXPECT_EQ(c.address.Serialize(), c.topic) << c.name;
        EXPECT_FALSE(c.address.PayloadType.empty()) << c.name;
    }
    // A separate non-const address shows that the default "j1" is stored back into the field
    // itself, not only written into the topic.
    Address discovery{"", "", "evt", "discovery", "", "", "", ""};
    discovery.Serialize();
    EXPECT_EQ(discovery.PayloadType, "j1");
}

// Does a full device address survive serialising and parsing?
TEST(AddressSerializeTest, RoundTrip) {
    // Every field is non-empty and the type is "dev", so the round trip passes all eight fields
    // through both directions.
    Address a{"gp", "j1", "cmd", "dev", "duzezoridu", "1", "sensor_temp", "7"};
    auto parsed = NewAddressFromString(a.Serialize());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(fields(parsed.value), fields(a));
}

// Is a component a bare wildcard or key:value?
TEST(AddressSerializeTest, PrepComp) {
    // A value that is exactly "+" or "#" is written without its key, an empty value keeps "key:",
    // and a wildcard character inside a longer value stays ordinary text.
    EXPECT_EQ(prepComp("sv", "+"), "+");
    EXPECT_EQ(prepComp("ad", "#"), "#");
    EXPECT_EQ(prepComp("ad", ""), "ad:");
    EXPECT_EQ(prepComp("rn", "a+"), "rn:a+");
}

// Does the matcher apply "+" and "#" level by level as MQTT does (plus "#" anywhere)?
TEST(RouteIncludesTopicTest, Matching) {
    struct Case {
        const char* route;
        const char* topic;
        bool match;
    };
    // Beyond the plain MQTT rules, these cases show that "#" in the middle matches whatever
    // follows, including nothing. "+" matches an empty level but not a missing one, an empty route
    // matches only the empty topic, and levels compare case-sensitively.
    const Case cases[] = {
        {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery", true},
        {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery/x", false},
        {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd", false},
        {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:Discovery", false},
        {"a/#", "a", true},
        {"a/#", "a/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "b", false},
        {"a/+", "a/b", true},
        {"a/+", "a/", true},
        {"a/+", "a", false},
        {"a/+", "a/b/c", false},
        {"#", "", true},
        {"#", "a/b", true},
        {"", "", true},
        {"", "a", false},
        {"", "/", false},
        {"a/#/z", "a/b", true},
        {"a/#/z", "a", true},
        {"+/+", "/", true},
        {"+", "", true},
        {"a/b", "a/b/", false},
        {"pt:j1/+/rt:dev/rn:duzezoridu/ad:1/#", "pt:j1/mt:cmd/rt:dev/rn:duzezoridu/ad:1/sv:battery/ad:1", true},
        {"pt:j1/+/rt:ad/rn:duzezoridu/ad:1", "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:1", true},
        {"pt:j1/+/rt:ad/rn:duzezoridu/ad:1", "pt:j1/mt:cmd/rt:ad/rn:duzezoridu/ad:2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.match) << "route '" << c.route << "' topic '" << c.topic << "'";
}

}  // namespace
}  // namespace duz
