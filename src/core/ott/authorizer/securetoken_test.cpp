#include "core/ott/authorizer/securetoken.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexa::core::ott::authorizer {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

system_clock::time_point At(int64_t unix) {
  return system_clock::time_point(seconds(unix));
}

Request Req(std::string path, const char* addr, int64_t unix, std::string query) {
  Request r;
  Result<Addr> a = Addr::Parse(addr);
  EXPECT_TRUE(a.ok()) << addr;
  if (a.ok()) r.ip = *a;
  r.date = At(unix);
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// SHA-1 of "/sport/index.m3u8" "192.0.2.9" "1700000000" "1700003600" "s3cret" "deadbeef",
// computed with sha1sum.
const std::string kKnownToken = "f2f19e730515e2c34544c52d15b38ddb3442a0c9-deadbeef-1700003600-1700000000";

TEST(Securetoken, AcceptsAKnownTokenInsideItsTimeRange) {
  struct Case {
    int64_t now;
    Action want;
  };
  const Case cases[] = {
      {1699999999, Action::deny},  {1700000000, Action::allow}, {1700001800, Action::allow},
      {1700003600, Action::allow}, {1700003601, Action::deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoSecuretoken("s3cret", Req("/sport/index.m3u8", "192.0.2.9", c.now, "token=" + kKnownToken)),
              c.want)
        << c.now;
  }
  // A fraction of a second after the end still counts as the end second.
  Request late = Req("/sport/index.m3u8", "192.0.2.9", 1700003600, "token=" + kKnownToken);
  late.date += milliseconds(999);
  EXPECT_EQ(DoSecuretoken("s3cret", late), Action::allow);
}

TEST(Securetoken, GeneratedTokensHaveTheLayoutAndAreAccepted) {
  const int64_t s = 1700000000, e = 1700000060;
  std::set<std::string> salts;
  for (int i = 0; i < 4; ++i) {
    std::string t = Generate("key", "/g/index.m3u8", "2001:db8::7", At(s), At(e) + milliseconds(700));
    ASSERT_EQ(t.size(), 40u + 1 + 8 + 1 + 10 + 1 + 10) << t;
    for (size_t j = 0; j < 49; ++j) {
      if (j == 40) {
        EXPECT_EQ(t[j], '-');
      } else {
        EXPECT_TRUE((t[j] >= '0' && t[j] <= '9') || (t[j] >= 'a' && t[j] <= 'f')) << t;
      }
    }
    EXPECT_EQ(t.substr(49), "-1700000060-1700000000");
    salts.insert(t.substr(41, 8));
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "2001:db8::7", s, "a=1&token=" + t)), Action::allow);
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "2001:db8::7", e, "token=" + t + "&token=x")),
              Action::allow);
  }
  EXPECT_GT(salts.size(), 1u) << "salts must be random";
}

TEST(Securetoken, RefusesTokensThatDoNotMatchTheRequest) {
  const std::string t = Generate("key", "/g/index.m3u8", "192.0.2.9", At(1000), At(2000));
  struct Case {
    const char* name;
    std::string key;
    std::string path;
    const char* addr;
    std::string token;
  };
  std::vector<Case> cases = {
      {"other path", "key", "/h/index.m3u8", "192.0.2.9", t},
      {"other address", "key", "/g/index.m3u8", "192.0.2.10", t},
      {"other key", "kex", "/g/index.m3u8", "192.0.2.9", t},
      {"upper-case signature", "key", "/g/index.m3u8", "192.0.2.9",
       [&] {
         std::string u = t;
         for (size_t i = 0; i < 40; ++i) u[i] = static_cast<char>(std::toupper(u[i]));
         return u;
       }()},
      {"shortened signature", "key", "/g/index.m3u8", "192.0.2.9", t.substr(1)},
      {"later end", "key", "/g/index.m3u8", "192.0.2.9", t.substr(0, 50) + "2001-1000"},
      {"earlier start", "key", "/g/index.m3u8", "192.0.2.9", t.substr(0, 50) + "2000-999"},
      {"start with a sign", "key", "/g/index.m3u8", "192.0.2.9", t.substr(0, 50) + "2000-+1000"},
  };
  // One changed digit anywhere in the signature or the salt.
  for (size_t i = 0; i < 49; ++i) {
    if (i == 40) continue;
    std::string c = t;
    c[i] = c[i] == '0' ? '1' : '0';
    cases.push_back({"changed digit", "key", "/g/index.m3u8", "192.0.2.9", c});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(DoSecuretoken(c.key, Req(c.path, c.addr, 1500, "token=" + c.token)), Action::deny)
        << c.name << ": " << c.token;
  }
  EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "192.0.2.9", 1500, "token=" + t)), Action::allow);
}

TEST(Securetoken, MalformedQueriesAndTokens) {
  struct Case {
    std::string query;
    Action want;
  };
  const Case cases[] = {
      {"", Action::pass},
      {"other=1", Action::pass},
      {"token=", Action::pass},
      {"token=a-b-c", Action::pass},
      {"token=a-b-1-2-3", Action::pass},
      {"token=----", Action::pass},  // five empty fields
      {"token=a-b-c-1", Action::deny},
      {"token=a-b-1-c", Action::deny},
      {"token=a-b--", Action::deny},
      {"token=a-b-1 -1", Action::deny},
      {"token=a-b-99999999999999999999-1", Action::deny},
      {"token=a-b-1-1", Action::deny},
      {"token=%zz", Action::deny},  // unparsable query
      {"token=abc%", Action::deny},
      {"x=%4", Action::deny},
      {"a=1;token=a-b-c", Action::deny},
      {"token=a-b-c&x=%G0", Action::deny},
      {"token=a%2Db%2Dc", Action::pass},  // escapes are decoded before splitting: three fields
      {"token=a+b-c-1-1", Action::deny},
      {"token\0=a-b-1-1"s, Action::pass},
      {"token=\xff\xfe-\x01-1-1"s, Action::deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "192.0.2.9", 1, c.query)), c.want) << c.query;
  }
}

TEST(FirstQueryValue, DecodesFormEncoding) {
  struct Case {
    std::string query;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"token=abc", "abc"},  {"a=1&token=x%2By+z&token=second", "x+y z"},
      {"&&token&", ""},      {"to%6Ben=v", "v"},
      {"a=b", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = FirstQueryValue(c.query, "token");
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ(*r, c.want) << c.query;
  }
  for (const char* bad : {"a=%", "a=%1", "%zz=1", "a=1;b=2", "token=1&a=%"}) {
    EXPECT_FALSE(FirstQueryValue(bad, "token").ok()) << bad;
  }
}

}  // namespace
}  // namespace vexa::core::ott::authorizer
