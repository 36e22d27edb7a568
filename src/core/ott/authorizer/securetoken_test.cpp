/*
 * Tests the secure token layer: a token signed outside the code, the layout and randomness of
 * generated tokens, and refusal of tokens that do not match the request. They also cover malformed
 * queries, digits moved between fields, the lifetime bound and the CheckTokenRange table. The last
 * test covers FirstQueryValue's form decoding. The helpers At and Req build whole-second times and
 * requests from plain values.
 */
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

// A time point at a whole number of Unix seconds.
system_clock::time_point At(int64_t unix) {
  return system_clock::time_point(seconds(unix));
}

// An address that fails to parse is reported and leaves the request's default ip in place.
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

// Checks the token boundaries: one second before start and one after end deny, and start, end and
// a midpoint allow.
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
    // The end is 700 ms past a whole second to show Generate floors it. The token length is 40 + 1
    // + 8 + 1 + 10 + 1 + 10 = 71, and the loop checks the 40-digit signature, the dash at 40 and
    // the salt at 41 to 48.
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
    // The token is found after another parameter, and with a duplicate the first value wins. This
    // holds at the start second and at the end second.
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "2001:db8::7", s, "a=1&token=" + t)), Action::allow);
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "2001:db8::7", e, "token=" + t + "&token=x")),
              Action::allow);
  }
  // Four draws of 32 random bits are expected not to all be equal.
  EXPECT_GT(salts.size(), 1u) << "salts must be random";
}

TEST(Securetoken, RefusesTokensThatDoNotMatchTheRequest) {
  // Valid from 1000 to 2000 with requests at 1500, so each case fails only through the item it
  // changes.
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
    // Position 40 is the dash. Flipping to '0' or '1' keeps a lower-case hex salt, so the change
    // is caught by the signature comparison.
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
  // The request time is 1, so tokens with well-formed times are refused by the salt form before
  // the clock matters. For example, "a-b-1-1" fails on salt "b", and "a+b-c-1-1" decodes to four
  // fields whose salt "c" fails.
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

// Start and end enter the signature as one run of digits, and the address runs into the start:
// a field boundary moved inside those runs leaves the signature intact.
TEST(Securetoken, DigitsCannotMoveBetweenFields) {
  // The generated token must first be accepted, so each case below differs only by where the field
  // boundaries fall.
  const std::string key = "s3cret", path = "/sport/index.m3u8";
  const int64_t start = 1700000005, end = 1700003605;
  const std::string t = Generate(key, path, "192.0.2.9", At(start), At(end));
  const std::string sig_salt = t.substr(0, 49);
  ASSERT_EQ(t.substr(49), "-1700003605-1700000005");
  ASSERT_EQ(DoSecuretoken(key, Req(path, "192.0.2.9", start + 60, "token=" + t)), Action::allow);
  // A start ending in 0 allows the zero-padded case: "1700000000" + "1700003600" and "170000000" +
  // "01700003600" are the same digit run.
  const std::string round = Generate(key, path, "192.0.2.9", At(1700000000), At(1700003600));

  struct Case {
    const char* name;
    const char* addr;
    std::string token;
    int64_t now;
  };
  // All of these keep the signature intact. In the address case, 1700003605 - 700000005 =
  // 1000003600 seconds far exceeds the bound, and the last case fails on the leading zero.
  const Case cases[] = {
      // start "170000000", end "51700003605": valid from 1975 to the year 3608 (2191 is as far as
      // the clock type reaches)
      {"start digit moved to the end", "192.0.2.9", sig_salt + "-51700003605-170000000", start + 60},
      {"start digit moved to the end, centuries on", "192.0.2.9", sig_salt + "-51700003605-170000000",
       int64_t{7'000'000'000}},
      // "192.0.2.9" "1700000005" reads as "192.0.2.91" "700000005"
      {"start digit moved into the address", "192.0.2.91", sig_salt + "-1700003605-700000005", start + 60},
      // a start ending in "0" can hand the end a leading zero
      {"zero-padded end", "192.0.2.9", round.substr(0, 49) + "-01700003600-170000000", start + 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoSecuretoken(key, Req(path, c.addr, c.now, "token=" + c.token)), Action::deny) << c.name;
  }
}

// The longest lifetime is 31,622,400 seconds. Wrong-case or wrong-length salts are refused by the
// form check before the signature.
TEST(Securetoken, LifetimeIsBoundedAndFieldsHaveTheIssuedForm) {
  const int64_t s = 1700000000;
  const int64_t longest = duration_cast<seconds>(kMaxTokenLifetime).count();
  struct Case {
    const char* name;
    std::string token;
    Action want;
  };
  const std::string ok = Generate("key", "/g/index.m3u8", "192.0.2.9", At(s), At(s + longest));
  std::string upper_salt = ok;
  // Positions 41 to 48 are the salt.
  for (size_t i = 41; i < 49; ++i) upper_salt[i] = static_cast<char>(std::toupper(upper_salt[i]));
  // A random salt may be all digits, which have no upper case: one letter makes sure.
  upper_salt[41] = 'A';
  const Case cases[] = {
      {"longest lifetime", ok, Action::allow},
      {"one second longer", Generate("key", "/g/index.m3u8", "192.0.2.9", At(s), At(s + longest + 1)),
       Action::deny},
      {"ten years", Generate("key", "/g/index.m3u8", "192.0.2.9", At(s), At(s + 3650 * 86400)), Action::deny},
      {"end before start", Generate("key", "/g/index.m3u8", "192.0.2.9", At(s + 10), At(s)), Action::deny},
      {"upper-case salt", upper_salt, Action::deny},
      {"salt of nine digits", ok.substr(0, 41) + "0" + ok.substr(41), Action::deny},
      {"salt of seven digits", ok.substr(0, 41) + ok.substr(42), Action::deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoSecuretoken("key", Req("/g/index.m3u8", "192.0.2.9", s + 5, "token=" + c.token)), c.want)
        << c.name;
  }
}

// An empty error string means accepted. Otherwise the error text must match exactly; a range
// starting at the epoch itself is accepted.
TEST(Securetoken, CheckTokenRangeTable) {
  const int64_t s = 1700000000;
  const int64_t longest = duration_cast<seconds>(kMaxTokenLifetime).count();
  struct Case {
    int64_t start;
    int64_t end;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {s, s, ""},
      {s, s + longest, ""},
      {0, 0, ""},
      {s, s + longest + 1, "token lifetime longer than 366 days"},
      {s, s - 1, "token end before its start"},
      {-5, 5, "token start before 1970"},
  };
  for (const auto& c : cases) {
    Status st = CheckTokenRange(At(c.start), At(c.end));
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error) << c.start << " " << c.end;
  }
}

// Good queries must parse to the expected first value; each bad one must fail as a whole, even
// when a token precedes the malformed part.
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
