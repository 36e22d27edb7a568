/*
 * Table-driven tests of the authorizer's decision path. They cover DoIPRules over parsed rule
 * lists, Addr::Unmap, and the staged Do over IP rules, secure token and default action. They also
 * cover Authorize's lookup of an Auth by id. The helpers Rules and A turn rule and address texts
 * into values and report any parse failure as a test failure without stopping the case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ott/authorizer/authorizer.h"

namespace vexa::core::ott::authorizer {
namespace {

// A text that ParseNetAction refuses is reported with its text and then dropped, so the case still
// runs with the rules that did parse.
std::vector<NetAction> Rules(const std::vector<std::string>& texts) {
  std::vector<NetAction> out;
  for (const auto& t : texts) {
    Result<NetAction> r = ParseNetAction(t);
    EXPECT_TRUE(r.ok()) << t;
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

// On a parse failure the text is reported and a default-constructed Addr is returned, so the
// expectation that follows still runs.
Addr A(const char* text) {
  Result<Addr> a = Addr::Parse(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : Addr();
}

// Expected behaviour: the first rule whose prefix holds the address decides, and no match gives
// pass. "any" and a length-0 prefix such as "::/0" match both families. An IPv4-mapped IPv6
// address is not matched by an IPv4 rule.
TEST(IPRules, FirstMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> rules;
    const char* addr;
    Action want;
  };
  const Case cases[] = {
      {{"deny 10.0.0.0/8", "allow any"}, "10.1.2.3", Action::deny},
      {{"deny 10.0.0.0/8", "allow any"}, "192.0.2.1", Action::allow},
      {{"allow any", "deny 10.0.0.0/8"}, "10.1.2.3", Action::allow},
      {{"allow any", "deny 10.0.0.0/8"}, "192.0.2.1", Action::allow},
      {{"allow 2001:db8::/32"}, "10.0.0.1", Action::pass},
      {{"allow 2001:db8::/32"}, "2001:db8::5", Action::allow},
      {{"allow any"}, "10.0.0.1", Action::allow},
      {{"allow any"}, "2001:db8::5", Action::allow},
      {{"deny ::/0"}, "192.0.2.1", Action::deny},  // length 0 covers both families
      {{"pass 192.0.2.0/24", "deny any"}, "192.0.2.9", Action::pass},
      {{"pass 192.0.2.0/24", "deny any"}, "198.51.100.1", Action::deny},
      {{"allow 192.0.2.7"}, "192.0.2.8", Action::pass},
      {{"deny 192.0.2.7", "allow 192.0.2.0/24"}, "192.0.2.7", Action::deny},
      {{"deny 192.0.2.7", "allow 192.0.2.0/24"}, "192.0.2.6", Action::allow},
      {{"allow 10.0.0.0/8"}, "::ffff:10.0.0.1", Action::pass},  // mapped stays IPv6
      {{}, "192.0.2.1", Action::pass},
  };
  for (const auto& c : cases) {
    std::vector<NetAction> rules = Rules(c.rules);
    // The message names the address and the first rule because several cases share an address.
    EXPECT_EQ(DoIPRules(rules, A(c.addr)), c.want)
        << c.addr << " first rule " << (c.rules.empty() ? "" : c.rules.front());
  }
}

TEST(Addr, UnmapGivesTheIPv4Peer) {
  EXPECT_EQ(A("::ffff:10.0.0.1").Unmap(), A("10.0.0.1"));
  EXPECT_EQ(A("::ffff:10.0.0.1").Unmap().String(), "10.0.0.1");
  EXPECT_EQ(A("2001:db8::1").Unmap(), A("2001:db8::1"));
  EXPECT_EQ(A("::10.0.0.1").Unmap(), A("::10.0.0.1"));
  EXPECT_EQ(A("192.0.2.1").Unmap(), A("192.0.2.1"));
}

TEST(Decision, StagesInOrderThenDefault) {
  using namespace std::chrono;
  // A fixed clock makes `good` valid from now-10 to now+10 seconds for exactly the path and
  // address every request below uses.
  const auto now = system_clock::time_point(seconds(1'700'000'100));
  const std::string key = "k3y";
  const std::string good =
      Generate(key, "/sport/index.m3u8", "192.0.2.9", now - seconds(10), now + seconds(10));
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string securetoken;
    Action def;
    std::string query;
    Action want;
  };
  // Expected order: an allow or deny rule decides before the token is read. A pass rule or no
  // matching rule falls through to the token stage. Without a key the token is ignored, and with
  // no token the default decides. The forged case replaces the 40 signature digits with 'a' and
  // keeps salt and times.
  const Case cases[] = {
      {"nothing configured, default absent", {}, "", Action::allow, "", Action::allow},
      {"nothing configured, default deny", {}, "", Action::deny, "", Action::deny},
      {"nothing configured, default pass", {}, "", Action::pass, "", Action::pass},
      {"rule denies before a valid token",
       {"deny 192.0.2.0/24"},
       key,
       Action::allow,
       "token=" + good,
       Action::deny},
      {"rule allows before a bad token", {"allow any"}, key, Action::deny, "token=0-0-0-0", Action::allow},
      {"pass rule, no token: default", {"pass 192.0.2.0/24"}, key, Action::deny, "", Action::deny},
      {"pass rule, no token: default allow", {"pass 192.0.2.0/24"}, key, Action::allow, "", Action::allow},
      {"no matching rule, valid token",
       {"deny 10.0.0.0/8"},
       key,
       Action::deny,
       "token=" + good,
       Action::allow},
      {"no matching rule, forged token",
       {"deny 10.0.0.0/8"},
       key,
       Action::allow,
       "token=" + std::string(40, 'a') + good.substr(40),
       Action::deny},
      {"token ignored without a key", {}, "", Action::deny, "token=" + good, Action::deny},
  };
  // One client serves every case; Auth and Request are rebuilt per case so nothing carries over
  // between cases.
  BackendClient client;
  for (const auto& c : cases) {
    Auth auth;
    auth.ip = Rules(c.rules);
    auth.securetoken = c.securetoken;
    auth.default_action = c.def;
    Request req;
    req.ip = A("192.0.2.9");
    req.date = now;
    req.path = "/sport/index.m3u8";
    req.query = c.query;
    EXPECT_EQ(Do(auth, req, client), c.want) << c.name;
  }
}

// A known id uses that Auth's own default (an empty Auth allows); an unknown or empty id denies.
TEST(Decision, UnknownAuthorizerIdDenies) {
  std::map<std::string, Auth> auths;
  auths["open"] = Auth{};
  Auth closed;
  closed.default_action = Action::deny;
  auths["closed"] = closed;
  Request req;
  req.ip = A("192.0.2.1");
  EXPECT_EQ(Authorize(auths, "open", req), Action::allow);
  EXPECT_EQ(Authorize(auths, "closed", req), Action::deny);
  EXPECT_EQ(Authorize(auths, "missing", req), Action::deny);
  EXPECT_EQ(Authorize(auths, "", req), Action::deny);
}

}  // namespace
}  // namespace vexa::core::ott::authorizer
