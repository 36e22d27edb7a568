/*
 * Tests the text forms of actions and IP rules, network containment, and the JSON form of a
 * configured authorizer. Rules are parsed, printed and parsed again, so the printed form must be
 * stable. JSON is decoded and re-encoded with indentation to check normalisation, key order and
 * the omission of empty stages. Decode errors are compared by their exact text, position included.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ott/authorizer/action.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/authorizer/net.h"

namespace vexa::core::ott::authorizer {
namespace {

using namespace std::string_literals;

TEST(Action, TextFormsBothWays) {
  struct Case {
    Action action;
    const char* text;
    int value;
  };
  // The integer values are asserted too, so the enum order allow 0, deny 1, pass 2 is part of what
  // these tests hold fixed.
  const Case cases[] = {{Action::allow, "allow", 0}, {Action::deny, "deny", 1}, {Action::pass, "pass", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.action), c.value);
    EXPECT_EQ(ActionText(c.action), c.text);
    Result<Action> r = ParseAction(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.action);
  }
  // Parsing is exact: a wrong case, a trailing blank, an empty text or the numeric form each fail,
  // all with the same message.
  for (const char* bad : {"", "Allow", "permit", "deny ", "2"}) {
    Result<Action> r = ParseAction(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid action");
  }
}

TEST(NetAction, ReadsAndWritesRuleTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A /32 IPv4 prefix and any zero-length prefix print in short form. IPv6 prints lower-case with
  // the longest zero run compressed, the first one when two tie. A zone is dropped, and
  // IPv4-mapped addresses keep their dotted tail.
  const Case cases[] = {
      {"allow 10.0.0.0/8", "allow 10.0.0.0/8"},
      {"deny 192.0.2.7/32", "deny 192.0.2.7"},
      {"deny 192.0.2.7", "deny 192.0.2.7"},
      {"pass any", "pass any"},
      {"allow 0.0.0.0/0", "allow any"},
      {"allow ::/0", "allow any"},
      {"allow 10.1.2.3/0", "allow any"},
      {"deny    172.16.0.0/12", "deny 172.16.0.0/12"},  // leading blanks of the network are skipped
      {"allow 10.1.2.3/8", "allow 10.1.2.3/8"},         // the address is kept as written
      {"allow 2001:DB8::/32", "allow 2001:db8::/32"},
      {"deny 2001:db8:0:0:1:0:0:1", "deny 2001:db8::1:0:0:1"},     // first of two equal zero runs
      {"deny 1:0:0:2:0:0:0:3/128", "deny 1:0:0:2::3"},             // the longest zero run
      {"deny 2001:db8:0:1:1:1:1:1", "deny 2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"allow ::", "allow ::"},
      {"allow ::1", "allow ::1"},
      {"allow 1::", "allow 1::"},
      {"allow fe80::1%eth0", "allow fe80::1"},  // the zone is dropped
      {"allow ::ffff:192.0.2.1", "allow ::ffff:192.0.2.1"},
      {"deny ::ffff:c000:201/120", "deny ::ffff:192.0.2.1/120"},
  };
  for (const auto& c : cases) {
    Result<NetAction> r = ParseNetAction(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.out) << c.in;
    Result<NetAction> again = ParseNetAction(r->String());
    ASSERT_TRUE(again.ok()) << c.out;
    EXPECT_EQ(*again, *r) << c.in;
  }
}

TEST(NetAction, RefusesMalformedRules) {
  struct Case {
    std::string in;
    std::string err;
  };
  // A missing space or a tab after the action is a format error, while "allow " with nothing after
  // it is already an invalid address. A leading blank makes the action invalid. A trailing blank,
  // a sign, an empty or oversized prefix length, a leading zero in an octet, a zone on IPv4, or an
  // embedded NUL byte each make the address invalid.
  const Case cases[] = {
      {"allow", "ip: invalid format"},
      {"", "ip: invalid format"},
      {"allow\t10.0.0.0/8", "ip: invalid format"},
      {"permit 10.0.0.0/8", "invalid action"},
      {"ALLOW any", "invalid action"},
      {" allow any", "invalid action"},
      {"allow 10.0.0.0/33", "ip: invalid address"},
      {"allow 2001:db8::/129", "ip: invalid address"},
      {"allow ", "ip: invalid address"},
      {"allow  ", "ip: invalid address"},
      {"allow 10.0.0.1/", "ip: invalid address"},
      {"allow 10.0.0.1/-1", "ip: invalid address"},
      {"allow 10.0.0.1/+8", "ip: invalid address"},
      {"allow 10.0.0.1/8 ", "ip: invalid address"},
      {"allow 10.0.0.1/1000000000000000000000", "ip: invalid address"},
      {"allow 10.0.0.1 ", "ip: invalid address"},
      {"allow 10.0.0", "ip: invalid address"},
      {"allow 10.0.0.1.5", "ip: invalid address"},
      {"allow 256.0.0.1", "ip: invalid address"},
      {"allow 010.0.0.1", "ip: invalid address"},
      {"allow 10.0.0.1%eth0", "ip: invalid address"},
      {"allow fe80::1%", "ip: invalid address"},
      {"allow 1:2:3:4:5:6:7:8:9", "ip: invalid address"},
      {"allow 2001:db8:::1", "ip: invalid address"},
      {"allow anything", "ip: invalid address"},
      {"allow /8", "ip: invalid address"},
      {"allow 10.0.0.1\0/8"s, "ip: invalid address"},
      {"allow 10.0.0.1/8\0"s, "ip: invalid address"},
  };
  for (const auto& c : cases) {
    Result<NetAction> r = ParseNetAction(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(Prefix, ContainsAddressesOfItsOwnFamily) {
  struct Case {
    const char* rule;
    const char* addr;
    bool inside;
  };
  // Containment compares only the prefix bits and only within one family, so an IPv4-mapped
  // address is outside an IPv4 prefix, yet a zero-length prefix holds both families. E.g. /31
  // covers 2001:db8 and 2001:db9, which differ only in bit 32, while /33 excludes 2001:db8:8000::1
  // because its bit 33 is set.
  const Case cases[] = {
      {"deny 10.0.0.0/8", "10.1.2.3", true},
      {"deny 10.0.0.0/8", "192.0.2.1", false},
      {"deny 10.0.0.0/8", "11.0.0.0", false},
      {"deny 10.0.0.0/8", "::ffff:10.1.2.3", false},
      {"allow 192.0.2.128/25", "192.0.2.200", true},
      {"allow 192.0.2.128/25", "192.0.2.100", false},
      {"allow 192.0.2.7", "192.0.2.7", true},
      {"allow 192.0.2.7", "192.0.2.6", false},
      {"allow 10.1.2.3/8", "10.200.0.1", true},  // only the prefix bits count
      {"allow 2001:db8::/32", "10.0.0.1", false},
      {"allow 2001:db8::/32", "2001:db8:ffff::1", true},
      {"allow 2001:db8::/33", "2001:db8:8000::1", false},
      {"allow 2001:db8::/31", "2001:db9::1", true},
      {"allow any", "10.0.0.1", true},
      {"allow any", "2001:db8::1", true},
      {"allow ::/0", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    Result<NetAction> rule = ParseNetAction(c.rule);
    ASSERT_TRUE(rule.ok()) << c.rule;
    Result<Addr> addr = Addr::Parse(c.addr);
    ASSERT_TRUE(addr.ok()) << c.addr;
    EXPECT_EQ(rule->net.Contains(*addr), c.inside) << c.rule << " / " << c.addr;
  }
}

const std::string kFullAuth =
    "{\n"
    "    \"ip\": [\n"
    "        \"deny 10.0.0.0/8\",\n"
    "        \"allow 2001:db8::/32\",\n"
    "        \"pass any\"\n"
    "    ],\n"
    "    \"securetoken\": \"s3cret\",\n"
    "    \"backend\": [\n"
    "        \"http://auth.example.com:8080/check?a=1\\u0026b=2\",\n"
    "        \"https://backup.example.com/check\"\n"
    "    ],\n"
    "    \"default\": \"deny\"\n"
    "}\n";

TEST(AuthJson, RoundTripsAndOmitsEmptyStages) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Empty stages and an allow default are left out, while a pass default is kept. Rules come back
  // in canonical form, and the input's key order does not change the output order.
  const Case cases[] = {
      {"every stage", kFullAuth, kFullAuth},
      {"nothing configured", "{}", "{}\n"},
      {"allow is the default and is left out", R"({"ip":[],"securetoken":"","backend":[],"default":"allow"})",
       "{}\n"},
      {"pass as default", R"({"default":"pass"})", "{\n    \"default\": \"pass\"\n}\n"},
      {"rules are normalised", R"({"ip":["deny 192.0.2.7/32","allow 0.0.0.0/0"]})",
       "{\n    \"ip\": [\n        \"deny 192.0.2.7\",\n        \"allow any\"\n    ]\n}\n"},
      {"keys come back in record order",
       R"({"default":"deny","backend":["http://auth.example.com:8080/check?a=1&b=2",)"
       R"("https://backup.example.com/check"],"securetoken":"s3cret",)"
       R"("ip":["deny 10.0.0.0/8","allow 2001:db8::/32","pass any"]})",
       kFullAuth},
  };
  for (const auto& c : cases) {
    Auth a;
    Status s = json::Decode(c.in, a);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(json::EncodeIndent(a), c.out) << c.name;
  }
}

TEST(AuthJson, DecodesIntoFields) {
  Auth a;
  ASSERT_TRUE(json::Decode(kFullAuth, a).ok());
  ASSERT_EQ(a.ip.size(), 3u);
  EXPECT_EQ(a.ip[0].action, Action::deny);
  // "pass any" reads as a zero-bit prefix, the same as a written /0.
  EXPECT_EQ(a.ip[0].net.bits, 8);
  EXPECT_EQ(a.ip[2].action, Action::pass);
  EXPECT_EQ(a.ip[2].net.bits, 0);
  EXPECT_EQ(a.securetoken, "s3cret");
  ASSERT_EQ(a.backend.size(), 2u);
  // Host and port come from the parsed URL parts, with the port kept as text.
  EXPECT_EQ(a.backend[0].url.scheme(), "http");
  EXPECT_EQ(a.backend[0].url.host(), "auth.example.com");
  EXPECT_EQ(a.backend[0].url.port(), "8080");
  EXPECT_EQ(a.backend[0].url.path(), "/check");
  EXPECT_EQ(a.default_action, Action::deny);
}

TEST(AuthJson, RefusesBadRulesActionsAndUrls) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Each error carries its position in the input, then the reason of the element or value that
  // failed. A wrong JSON type names the expected type, and for a field it names the field as well.
  const Case cases[] = {
      {R"({"ip": ["allow 10.0.0.0/33"]})", "value error at line 1, column 26: ip: invalid address"},
      {R"({"ip": ["permit 10.0.0.0/8"]})", "value error at line 1, column 26: invalid action"},
      {R"({"ip": ["allow"]})", "value error at line 1, column 14: ip: invalid format"},
      // a null rule must not turn into a rule that allows everyone
      {R"({"ip": ["deny any", null]})", "value error at line 1, column 23: ip: invalid format"},
      {R"({"ip": [7]})",
       "value error at line 1, column 8: cannot unmarshal number into value of type string"},
      {R"({"ip": "allow any"})",
       "value error at line 1, column 17: cannot unmarshal string into field ip of type array"},
      {"{\n  \"default\": \"maybe\"\n}", "value error at line 2, column 19: invalid action"},
      {R"({"default": 1})",
       "value error at line 1, column 12: cannot unmarshal number into value of type string"},
      {R"({"backend": ["http://[::1/check"]})",
       "value error at line 1, column 31: parse \"http://[::1/check\": "},
      {R"({"backend": ["http://a b/"]})", "value error at line 1, column 25: parse \"http://a b/\": "},
      {R"({"securetoken": 5})",
       "value error at line 1, column 16: cannot unmarshal number into field securetoken of type string"},
  };
  for (const auto& c : cases) {
    Auth a;
    Status s = json::Decode(c.in, a);
    ASSERT_FALSE(s.ok()) << c.in;
    // URL errors end with the parser's own reason, which is not ours to fix.
    EXPECT_EQ(s.error().Text().substr(0, c.err.size()), c.err) << c.in;
    // An expected text that ends in a blank stops where the URL parser's reason begins, and this
    // check requires that some reason follows it.
    if (c.err.back() == ' ') {
      EXPECT_GT(s.error().Text().size(), c.err.size()) << c.in;
    }
  }
}

TEST(BackendItem, KeepsTheTextAsWritten) {
  // The URL parse and to_json both keep the text exactly as written, even with user info, an IPv6
  // host or a relative reference that BackendTarget would later refuse.
  for (const char* text : {"http://auth.example.com/check", "https://u:p@auth.example.com:8443/a/b?x=1#f",
                           "http://[2001:db8::1]:8080/", "/relative/check", ""}) {
    Result<BackendItem> b = ParseBackendItem(text);
    ASSERT_TRUE(b.ok()) << text;
    json::Value j;
    to_json(j, *b);
    EXPECT_EQ(j, json::Value(text));
  }
}

}  // namespace
}  // namespace vexa::core::ott::authorizer
