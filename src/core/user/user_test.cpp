/*
 * Checks the role text forms and permission masks, and the JSON form of single users and of the
 * Manager's user map. Each test runs a table of cases through the public functions: ParseRole and
 * RoleText both ways, CheckPermission against the route masks, and json::Decode then EncodeIndent
 * or EncodeCompact for users and managers. The expected texts fix the exact file layout:
 * four-space indentation, key order, defaults and a trailing newline. Bad input must fail with an
 * error that names its line, column and cause.
 */
#include "core/user/user.h"

#include <gtest/gtest.h>

#include <string>

#include "core/user/manager.h"

namespace vexa::core::user {
namespace {

TEST(Role, TextFormsBothWays) {
  struct Case {
    Role role;
    const char* text;
  };
  const Case cases[] = {{Role::anonymous, "anonymous"}, {Role::observer, "observer"}, {Role::admin, "admin"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RoleText(c.role), c.text);
    Result<Role> r = ParseRole(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.role);
  }
  // A value that matches no role, here 5, has the empty text.
  EXPECT_EQ(RoleText(static_cast<Role>(5)), "");
}

TEST(Role, UnknownTextsAreRefused) {
  // Parsing is exact: other letter case, surrounding spaces, a trailing newline and the numeric
  // value 64 all fail.
  for (const char* text : {"", "Admin", "ADMIN", "admin ", " observer", "root", "64", "anonymous\n"}) {
    Result<Role> r = ParseRole(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), "invalid user role");
  }
}

TEST(Role, CheckPermissionUsesTheMask) {
  struct Case {
    Role role;
    int mask;
    bool allowed;
  };
  // kObserverOrAdmin is 192 (64 | 128), so observer (64) and admin (128) share a bit with it.
  // kAdminOnly is 128, which only admin shares. Anonymous is 0 and shares no bit with any mask.
  const Case cases[] = {
      {Role::anonymous, kObserverOrAdmin, false}, {Role::anonymous, kAdminOnly, false},
      {Role::observer, kObserverOrAdmin, true},   {Role::observer, kAdminOnly, false},
      {Role::admin, kObserverOrAdmin, true},      {Role::admin, kAdminOnly, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPermission(c.role, c.mask), c.allowed) << RoleText(c.role) << " " << c.mask;
  }
}

TEST(UserJson, RoundTripsWithTheTokenOmittedWhenEmpty) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Key order and spacing of the input don't matter. The output always lists enable, role, token
  // in that order, drops an empty token, and fills missing keys with their defaults.
  const Case cases[] = {
      {"admin with token",
       "{\n    \"enable\": true,\n    \"role\": \"admin\",\n    \"token\": \"AbCd1234:5e88\"\n}\n",
       "{\n    \"enable\": true,\n    \"role\": \"admin\",\n    \"token\": \"AbCd1234:5e88\"\n}\n"},
      {"no token", R"({"role":"observer","enable":false,"token":""})",
       "{\n    \"enable\": false,\n    \"role\": \"observer\"\n}\n"},
      {"nothing set", "{}", "{\n    \"enable\": false,\n    \"role\": \"anonymous\"\n}\n"},
  };
  for (const auto& c : cases) {
    User u;
    ASSERT_TRUE(json::Decode(c.in, u).ok()) << c.name;
    EXPECT_EQ(json::EncodeIndent(u), c.out) << c.name;
  }
}

TEST(UserJson, OptionsNeverShowTheToken) {
  User u;
  ASSERT_TRUE(json::Decode(R"({"enable":true,"role":"observer","token":"s:h"})", u).ok());
  EXPECT_EQ(u.token, "s:h");
  // Encoding through the UserOptions base uses that type's to_json, so the token is left out even
  // though the user holds one.
  const UserOptions& opts = u;
  EXPECT_EQ(json::EncodeCompact(opts), R"({"enable":true,"role":"observer"})");
}

TEST(UserManagerJson, IsTheBareMapInKeyOrder) {
  // The manager is the bare object keyed by user id. It is written in key order, "amy" before
  // "zed", whatever the input order, and amy's missing enable comes out as false.
  const std::string in = R"({"zed":{"enable":true,"role":"observer"},"amy":{"role":"admin","token":"s:h"}})";
  const std::string out =
      "{\n"
      "    \"amy\": {\n"
      "        \"enable\": false,\n"
      "        \"role\": \"admin\",\n"
      "        \"token\": \"s:h\"\n"
      "    },\n"
      "    \"zed\": {\n"
      "        \"enable\": true,\n"
      "        \"role\": \"observer\"\n"
      "    }\n"
      "}\n";
  Manager m;
  ASSERT_TRUE(json::Decode(in, m).ok());
  ASSERT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.Find("amy")->role, Role::admin);
  EXPECT_TRUE(m.Find("zed")->enable);
  EXPECT_EQ(json::EncodeIndent(m), out);
  Manager again;
  // Decoding the written text and writing it again gives the same text.
  ASSERT_TRUE(json::Decode(out, again).ok());
  EXPECT_EQ(json::EncodeIndent(again), out);

  EXPECT_EQ(json::EncodeIndent(Manager{}), "{}\n");
}

TEST(UserJson, BadValuesArePositionedErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  // A wrong type is reported like an unknown role text: with the position and a message naming
  // what was found and what was expected.
  const Case cases[] = {
      {"{\n    \"admin\": {\n        \"role\": \"root\"\n    }\n}",
       "value error at line 3, column 21: invalid user role"},
      {R"({"admin": {"role": 128}})",
       "value error at line 1, column 21: cannot unmarshal number into value of type string"},
      {R"({"admin": {"enable": "true"}})",
       "value error at line 1, column 26: cannot unmarshal string into field enable of type bool"},
      {R"({"admin": "s:h"})",
       "value error at line 1, column 14: cannot unmarshal string into value of type object"},
      {R"(["admin"])", "value error at line 1, column 0: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Manager m;
    Status s = json::Decode(c.in, m);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vexa::core::user
