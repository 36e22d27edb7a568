// Password hashes, bearer tokens, role checks and the account operations of the user manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "core/user/crypto.h"
#include "core/user/manager.h"
#include "core/user/user.h"

namespace vexa::core::user {
namespace {

// Salts from SetPassword and IssueBearer must use only these digits and letters.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::int64_t kDay = 86400;
// A fixed time in seconds, used both as a direct "now" and as the fixture clock's start.
constexpr std::int64_t kT0 = 1'700'000'000;

// True for an empty `s`.
bool AllIn(std::string_view s, std::string_view chars) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return chars.find(c) != std::string_view::npos; });
}

// The stored token is salt, colon, hex hash; with salt "ab" the password "c" is hashed as "abc",
// whereas "abc" would be hashed as "ababc" and "bc" as "abbc".
TEST(Password, HashIsSaltThenPasswordUnderSha256) {
  User u;
  u.token = "ab:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // sha256("abc")
  EXPECT_TRUE(u.CheckPassword("c"));
  for (const char* wrong : {"", "C", "c ", "abc", "bc"}) EXPECT_FALSE(u.CheckPassword(wrong)) << wrong;
}

TEST(Password, SetPasswordStoresAFreshSaltAndItsHash) {
  User u;
  u.SetPassword("s3cret:with colon");
  // Eight salt characters, one colon and 64 hex digits: 73 in all.
  ASSERT_EQ(u.token.size(), 8u + 1u + 64u);
  std::string salt = u.token.substr(0, 8);
  EXPECT_EQ(u.token[8], ':');
  EXPECT_TRUE(AllIn(salt, kAlphabet)) << salt;
  // Salt and password are joined with no separator, so a colon in the password is only text to the
  // hash.
  EXPECT_EQ(u.token.substr(9), Sha256Hex(salt + "s3cret:with colon"));
  EXPECT_EQ(u.HashPart(), u.token.substr(9));
  EXPECT_TRUE(u.CheckPassword("s3cret:with colon"));
  EXPECT_FALSE(u.CheckPassword("s3cret"));

  std::string first = u.token;
  u.SetPassword("s3cret:with colon");
  // The salt is drawn anew on each set, so an equal password stores a different token.
  EXPECT_NE(u.token, first) << "each hash gets its own salt";
  EXPECT_TRUE(u.CheckPassword("s3cret:with colon"));
}

TEST(Password, StoredTokenWithoutColonNeverAcceptsAPassword) {
  // Without a colon there is no salt/hash split, so no password matches, including an empty token
  // and one that is only a hash.
  for (const char* stored : {"", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "abc"}) {
    User u;
    u.token = stored;
    for (const char* p : {"", "abc", "c"}) EXPECT_FALSE(u.CheckPassword(p)) << stored << " / " << p;
  }
}

TEST(Bearer, IssuedTokenIsBase64OfOrderedJsonSignedWithTheStoredHash) {
  User u;
  u.enable = true;
  u.SetPassword("pw");
  Bearer b = IssueBearer("amy", u, kT0);
  EXPECT_EQ(b.id, "amy");
  EXPECT_EQ(b.salt.size(), 4u);
  EXPECT_TRUE(AllIn(b.salt, kAlphabet));
  // The signature is the SHA-1 hex of the expire in decimal, the salt and the user's stored hash
  // part; only the hash part ties it to the password.
  EXPECT_EQ(b.hash, Sha1Hex(std::to_string(b.expire) + b.salt + std::string(u.HashPart())));

  std::string token = EncodeBearer(b);
  std::optional<std::string> text = Base64Decode(token, false);
  ASSERT_TRUE(text.has_value());
  // Keys come in the fixed order id, expire, salt, hash, with expire as a bare number.
  EXPECT_EQ(*text, "{\"id\":\"amy\",\"expire\":" + std::to_string(b.expire) + ",\"salt\":\"" + b.salt +
                       "\",\"hash\":\"" + b.hash + "\"}");
  std::optional<Bearer> back = DecodeBearer(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, b.id);
  EXPECT_EQ(back->expire, b.expire);
  EXPECT_EQ(back->salt, b.salt);
  EXPECT_EQ(back->hash, b.hash);
}

TEST(Bearer, HashFormatsExpireSaltAndHashPart) {
  // No separator joins the parts, which is what lets a digit move between expire and salt in
  // CheckTable.
  EXPECT_EQ(BearerHash(1, "2", "3"), "40bd001563085fc35165329ea1ff5c5ecbdbbeef");  // sha1("123")
}

TEST(Bearer, ExpiresThirtyCalendarDaysLater) {
  for (std::int64_t now : {kT0, std::int64_t{1'710'000'000}, std::int64_t{1'727'000'000}}) {
    // Thirty calendar days in local time: the same wall-clock hour and minute, not always exactly
    // 30 times 86400 seconds.
    std::int64_t expire = BearerExpiry(now);
    // A daylight-saving change in between moves it by at most an hour.
    EXPECT_GE(expire, now + 30 * kDay - 3600) << now;
    EXPECT_LE(expire, now + 30 * kDay + 3600) << now;
    time_t a = static_cast<time_t>(now), b = static_cast<time_t>(expire);
    struct tm la, lb;
    ASSERT_NE(localtime_r(&a, &la), nullptr);
    ASSERT_NE(localtime_r(&b, &lb), nullptr);
    EXPECT_EQ(la.tm_hour, lb.tm_hour);
    EXPECT_EQ(la.tm_min, lb.tm_min);
  }
}

// Every case checks one bearer against one user at one time; only the fresh signature from the
// current stored hash, before expiry, for an enabled user, passes.
TEST(Bearer, CheckTable) {
  User u;
  u.enable = true;
  u.SetPassword("pw");
  const Bearer good = IssueBearer("amy", u, kT0);

  struct Case {
    const char* name;
    Bearer bearer;
    User user;
    std::int64_t now;
    bool valid;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh", good, u, kT0, true});
  cases.push_back({"a second before expiry", good, u, good.expire - 1, true});
  // Expiry is exclusive: valid one second before it, refused at it.
  cases.push_back({"at expiry", good, u, good.expire, false});
  cases.push_back({"31 days on", good, u, kT0 + 31 * kDay, false});
  Bearer altered = good;
  // Swapping the first digit between '0' and another digit always alters it.
  altered.hash[0] = altered.hash[0] == '0' ? '1' : '0';
  cases.push_back({"altered hash", altered, u, kT0, false});
  Bearer raised = good;
  raised.expire += kDay;
  // A later expire without a new signature no longer matches the hash.
  cases.push_back({"raised expire", raised, u, kT0, false});
  Bearer resalted = good;
  resalted.salt = "zzzz";
  cases.push_back({"other salt", resalted, u, kT0, false});
  User disabled = u;
  disabled.enable = false;
  cases.push_back({"disabled user", good, disabled, kT0, false});
  User changed = u;
  // Setting the same password again draws a new salt, so the hash part changes and old bearers
  // stop matching.
  changed.SetPassword("pw");
  cases.push_back({"password set again", good, changed, kT0, false});
  User bare = u;
  bare.token = "nocolon";
  Bearer for_bare = good;
  for_bare.hash = BearerHash(good.expire, good.salt, "");
  // Even a bearer signed over an empty hash part is refused for a colonless token.
  cases.push_back({"user without stored hash", for_bare, bare, kT0, false});

  // A salt may start with a digit; the signature then covers the same text as a bearer whose
  // expire took that digit, which would be good for centuries.
  Bearer digit_salt = good;
  digit_salt.salt = "7bcd";
  digit_salt.hash = BearerHash(good.expire, digit_salt.salt, u.HashPart());
  cases.push_back({"issued salt starting with a digit", digit_salt, u, kT0, true});
  Bearer moved = digit_salt;
  // Expire times ten plus 7 with salt "bcd" joins to the same text as the original pair, so the
  // signature matches; CheckBearer must refuse it on its form, not on hash or time.
  moved.expire = good.expire * 10 + 7;
  moved.salt = "bcd";
  ASSERT_EQ(BearerHash(moved.expire, moved.salt, u.HashPart()), moved.hash);
  cases.push_back({"salt digit moved into expire", moved, u, kT0, false});
  // Three hundred years on is still before the moved expiry, so only the form can refuse it here
  // as well.
  cases.push_back({"salt digit moved into expire, 300 years on", moved, u, kT0 + 300 * 365 * kDay, false});
  Bearer into_salt = good;
  into_salt.expire = good.expire / 10;
  // The reverse move: expire loses its last digit to the front of a five-character salt, same text
  // and hash, checked one second before its own expiry.
  into_salt.salt = std::to_string(good.expire % 10) + good.salt;
  cases.push_back({"expire digit moved into the salt", into_salt, u, into_salt.expire - 1, false});
  Bearer upper = good;
  // Upper-case hex is refused, so the hash comparison is case-sensitive.
  for (char& ch : upper.hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases.push_back({"upper-case hash", upper, u, kT0, false});
  Bearer odd_salt = good;
  odd_salt.salt = "ab-c";
  // Correctly signed, yet a salt character outside the alphabet alone refuses it.
  odd_salt.hash = BearerHash(good.expire, odd_salt.salt, u.HashPart());
  cases.push_back({"salt outside the alphabet", odd_salt, u, kT0, false});

  for (const auto& c : cases) EXPECT_EQ(c.user.CheckBearer(c.bearer, c.now), c.valid) << c.name;
}

TEST(Bearer, DecodeIgnoresLineBreaksAndRefusesGarbage) {
  // Fields in order id, expire, salt, hash; decoding does not check the signature, so "ff" is
  // enough.
  Bearer b{"amy", kT0, "AbCd", "ff"};
  std::string token = EncodeBearer(b);
  // CR and LF inside the base64 text are skipped.
  std::string wrapped = token.substr(0, 10) + "\r\n" + token.substr(10) + "\n";
  std::optional<Bearer> back = DecodeBearer(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, "amy");
  EXPECT_EQ(back->expire, kT0);

  // Empty text, non-base64, base64 shifted by one character, non-JSON, a JSON array, a string
  // expire, and an expire too large for 64 bits: all refused.
  const std::string bad[] = {"",
                             "!!!",
                             token.substr(1),
                             Base64Encode("not json"),
                             Base64Encode("[1,2]"),
                             Base64Encode(R"({"id":"amy","expire":"soon"})"),
                             Base64Encode(R"({"id":"amy","expire":99999999999999999999999})")};
  for (const auto& t : bad) EXPECT_FALSE(DecodeBearer(t).has_value()) << t;
}

// An anonymous role is unauthorized whatever its id; an observer is forbidden from admin-only; an
// admin passes both masks.
TEST(Access, RoleMaskTable) {
  struct Case {
    const char* id;
    Role role;
    int mask;
    Access want;
  };
  const Case cases[] = {
      {"", Role::anonymous, kObserverOrAdmin, Access::kUnauthorized},
      {"", Role::anonymous, kAdminOnly, Access::kUnauthorized},
      {"nobody", Role::anonymous, kAdminOnly, Access::kUnauthorized},
      {"obs", Role::observer, kObserverOrAdmin, Access::kAllowed},
      {"obs", Role::observer, kAdminOnly, Access::kForbidden},
      {"adm", Role::admin, kObserverOrAdmin, Access::kAllowed},
      {"adm", Role::admin, kAdminOnly, Access::kAllowed},
  };
  for (const auto& c : cases) {
    RequestUser u{c.id, {true, c.role}};
    EXPECT_EQ(CheckAccess(u, c.mask), c.want) << c.id << " " << RoleText(c.role) << " " << c.mask;
  }
  // A default RequestUser counts as anonymous too.
  EXPECT_EQ(CheckAccess(RequestUser{}, kObserverOrAdmin), Access::kUnauthorized);
}

// Records every save with the configuration as it would be written at that moment.
struct SaveRecorder {
  Manager* m = nullptr;
  std::vector<std::string> files;
  std::optional<std::string> fail;  // set: saves fail with this text

  // The closure holds `this`, and encodes the manager as it stands when the save runs, before its
  // result is known; a failing save still records its text.
  SaveFunc Func() {
    return [this]() -> Status {
      files.push_back(json::EncodeCompact(*m));
      if (fail) return Error(*fail);
      return Ok();
    };
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Users are loaded before Start and before rec.m is set, so none of them is saved and rec.files
  // begins empty.
  void SetUp() override {
    AddUser("adm", "adminpw", Role::admin, true);
    AddUser("obs", "obspw", Role::observer, true);
    AddUser("off", "offpw", Role::admin, false);
    rec.m = &m;
    m.Start(rec.Func());
    // Every time the manager reads comes from `clock`, which the tests move by assignment.
    m.SetClock([this] { return clock.load(); });
  }

  void AddUser(const std::string& id, const std::string& pw, Role role, bool enable) {
    User u;
    u.enable = enable;
    u.role = role;
    u.SetPassword(pw);
    json::Value entry = json::Value::object();
    json::Put(entry, id, u);
    // Each call adds its entry without dropping those loaded before, so all three users exist.
    from_json(entry, m);  // as loading the file does
  }

  // The Basic credential: "Basic " and the base64 of "id:password".
  static std::string Basic(std::string_view pair) { return "Basic " + Base64Encode(pair); }

  Manager m;
  SaveRecorder rec;
  std::atomic<std::int64_t> clock{kT0};
};

// Scheme names must match exactly, "Basic" and "Bearer"; any refusal yields an anonymous user with
// enable true, and a success copies the stored user's options.
TEST_F(ManagerTest, AuthorizationHeaderTable) {
  std::optional<std::string> token = m.Login({"obs", "obspw"});
  ASSERT_TRUE(token.has_value());
  struct Case {
    std::string header;
    std::string id;  // "" = anonymous
  };
  const Case cases[] = {
      {Basic("adm:adminpw"), "adm"},
      {Basic("obs:obspw"), "obs"},
      {"Bearer " + *token, "obs"},
      {"", ""},
      {"Basic", ""},
      {"basic " + Base64Encode("adm:adminpw"), ""},
      {"BASIC " + Base64Encode("adm:adminpw"), ""},
      {"bearer " + *token, ""},
      {"Digest " + Base64Encode("adm:adminpw"), ""},
      {Basic("adm:wrong"), ""},
      {Basic("adm:"), ""},
      {Basic("adm"), ""},
      {Basic(":adminpw"), ""},
      {Basic("nobody:adminpw"), ""},
      {Basic("off:offpw"), ""},
      {"Basic !!!not-base64!!!", ""},
      {"Basic " + Base64Encode("adm:adminpw").substr(1), ""},
      {"Bearer garbage", ""},
      {"Bearer " + Base64Encode("{}"), ""},
  };
  for (const auto& c : cases) {
    RequestUser u = m.Authenticate(c.header);
    EXPECT_EQ(u.id, c.id) << c.header;
    if (c.id.empty()) {
      EXPECT_TRUE(u.Anonymous()) << c.header;
      EXPECT_TRUE(u.options.enable) << c.header;
    } else {
      EXPECT_EQ(u.options, static_cast<const UserOptions&>(*m.Find(c.id))) << c.header;
    }
  }
  EXPECT_TRUE(rec.files.empty()) << "lookups never save";
}

// "obs:a:b:c" splits into id "obs" and password "a:b:c"; "obs:a" gives the wrong password.
TEST_F(ManagerTest, PasswordWithColonSplitsAtTheFirstOne) {
  ASSERT_TRUE(m.SetPassword("obs", "a:b:c").ok());
  EXPECT_EQ(m.Authenticate(Basic("obs:a:b:c")).id, "obs");
  EXPECT_EQ(m.Authenticate(Basic("obs:a")).id, "");
}

TEST_F(ManagerTest, LoginNeedsAnEnabledUserAndTheRightPassword) {
  // The password comparison is case-sensitive; a disabled user, an unknown id and empty fields all
  // fail.
  const std::pair<UserAuthorize, bool> cases[] = {
      {{"adm", "adminpw"}, true}, {{"adm", "adminPW"}, false}, {{"adm", ""}, false},
      {{"off", "offpw"}, false},  {{"nobody", "x"}, false},    {{"", ""}, false},
  };
  for (const auto& [cred, ok] : cases)
    EXPECT_EQ(m.Login(cred).has_value(), ok) << cred.id << "/" << cred.password;
}

TEST_F(ManagerTest, TokenStopsWorkingOnResetDisableDeleteAndExpiry) {
  auto login = [&] {
    std::optional<std::string> t = m.Login({"obs", "obspw"});
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  };
  auto valid = [&](const std::string& t) { return m.AuthenticateBearer(t).has_value(); };
  RequestUser admin{"adm", {true, Role::admin}};

  std::string t = login();
  EXPECT_TRUE(valid(t));
  clock = kT0 + 29 * kDay;
  EXPECT_TRUE(valid(t));
  clock = kT0 + 31 * kDay;
  // Twenty-nine days on still valid, thirty-one days on refused.
  EXPECT_FALSE(valid(t)) << "after 30 days";
  // Later steps run at the start time again, so only the change under test can refuse the token.
  clock = kT0;

  t = login();
  EXPECT_EQ(m.ResetPassword({"obs", "obspw"}), "ok");
  EXPECT_FALSE(valid(t)) << "after a password reset, even to the same password";

  t = login();
  ASSERT_TRUE(m.Update("obs", {false, std::nullopt}, admin).ok());
  EXPECT_FALSE(valid(t)) << "while disabled";
  ASSERT_TRUE(m.Update("obs", {true, std::nullopt}, admin).ok());
  // The token survives being disabled and enabled: enable is checked at each use, and the stored
  // hash did not change.
  EXPECT_TRUE(valid(t)) << "enabled again, same password";

  ASSERT_TRUE(m.Delete("obs").ok());
  // The token is refused once its user is gone.
  EXPECT_FALSE(valid(t)) << "after delete";
}

TEST_F(ManagerTest, CreateSavesTheNewUserAndRefusesDuplicatesAndEmptyFields) {
  ChangeResult r = m.Create({"new", "newpw", {true, Role::observer}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(rec.files.size(), 1u);
  Result<json::Value> file = json::Parse(rec.files[0]);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->contains("new"));
  // The saved file holds the role as text, enable as a boolean and a salted "salt:hash" token.
  EXPECT_EQ((*file)["new"]["role"], "observer");
  EXPECT_EQ((*file)["new"]["enable"], true);
  EXPECT_NE((*file)["new"]["token"].get<std::string>().find(':'), std::string::npos);
  EXPECT_EQ(m.Authenticate(Basic("new:newpw")).id, "new");

  struct Case {
    UserCreateRequest req;
    ChangeResult::Outcome want;
  };
  const Case cases[] = {
      {{"new", "other", {true, Role::admin}}, ChangeResult::kExists},
      {{"adm", "x", {}}, ChangeResult::kExists},
      {{"", "pw", {}}, ChangeResult::kInvalid},
      {{"x", "", {}}, ChangeResult::kInvalid},
  };
  // A duplicate id, an empty id or an empty password is refused before any save, and the first
  // "new" keeps its role.
  for (const auto& c : cases) EXPECT_EQ(m.Create(c.req).outcome, c.want) << c.req.id;
  EXPECT_EQ(rec.files.size(), 1u) << "refused changes are not saved";
  EXPECT_EQ(m.Get("new")->role, Role::observer);
  EXPECT_FALSE(m.Get("x").has_value());
}

// All cases run in order on one manager, so each starts from the state the last one left; an unset
// field leaves the stored one as it is.
TEST_F(ManagerTest, UpdateTable) {
  RequestUser admin{"adm", {true, Role::admin}};
  RequestUser observer{"obs", {true, Role::observer}};
  struct Case {
    const char* name;
    std::string id;
    UserUpdateRequest req;
    RequestUser by;
    ChangeResult::Outcome want;
    UserOptions after;  // of `id`
  };
  const Case cases[] = {
      {"admin demotes another",
       "obs",
       {std::nullopt, Role::anonymous},
       admin,
       ChangeResult::kOk,
       {true, Role::anonymous}},
      {"admin restores another",
       "obs",
       {true, Role::observer},
       admin,
       ChangeResult::kOk,
       {true, Role::observer}},
      {"admin disables another, role kept",
       "obs",
       {false, std::nullopt},
       admin,
       ChangeResult::kOk,
       {false, Role::observer}},
      {"admin enables another",
       "obs",
       {true, std::nullopt},
       admin,
       ChangeResult::kOk,
       {true, Role::observer}},
      {"admin changes own role",
       "adm",
       {std::nullopt, Role::observer},
       admin,
       ChangeResult::kRefused,
       {true, Role::admin}},
      {"admin disables itself",
       "adm",
       {false, Role::admin},
       admin,
       ChangeResult::kRefused,
       {true, Role::admin}},
      {"admin sends its own values",
       "adm",
       {true, Role::admin},
       admin,
       ChangeResult::kOk,
       {true, Role::admin}},
      {"observer promotes itself",
       "obs",
       {std::nullopt, Role::admin},
       observer,
       ChangeResult::kRefused,
       {true, Role::observer}},
      {"observer changes another",
       "off",
       {true, std::nullopt},
       observer,
       ChangeResult::kRefused,
       {false, Role::admin}},
      {"observer sends its own values",
       "obs",
       {true, Role::observer},
       observer,
       ChangeResult::kOk,
       {true, Role::observer}},
      {"empty body", "obs", {}, observer, ChangeResult::kOk, {true, Role::observer}},
      {"missing user", "nobody", {true, Role::admin}, admin, ChangeResult::kNotFound, {}},
  };
  for (const auto& c : cases) {
    size_t saves = rec.files.size();
    ChangeResult r = m.Update(c.id, c.req, c.by);
    EXPECT_EQ(r.outcome, c.want) << c.name;
    // Every kOk saves once, even when nothing changed; a refusal saves nothing.
    EXPECT_EQ(rec.files.size(), saves + (c.want == ChangeResult::kOk ? 1 : 0)) << c.name;
    if (c.want != ChangeResult::kNotFound) {
      ASSERT_TRUE(m.Get(c.id).has_value()) << c.name;
      EXPECT_EQ(*m.Get(c.id), c.after) << c.name;
    }
  }
}

TEST_F(ManagerTest, DeleteAndSetPassword) {
  EXPECT_EQ(m.Delete("nobody").outcome, ChangeResult::kNotFound);
  EXPECT_EQ(m.SetPassword("nobody", "x").outcome, ChangeResult::kNotFound);
  EXPECT_TRUE(rec.files.empty());

  ASSERT_TRUE(m.Delete("off").ok());
  ASSERT_EQ(rec.files.size(), 1u);
  EXPECT_EQ(rec.files[0].find("\"off\""), std::string::npos);
  // The saved file no longer has the "off" key.
  EXPECT_FALSE(m.Get("off").has_value());

  std::string before = m.Find("obs")->token;
  ASSERT_TRUE(m.SetPassword("obs", "fresh").ok());
  EXPECT_EQ(rec.files.size(), 2u);
  EXPECT_NE(m.Find("obs")->token, before);
  EXPECT_EQ(m.Authenticate(Basic("obs:fresh")).id, "obs");
  EXPECT_EQ(m.Authenticate(Basic("obs:obspw")).id, "");
  // The new token is already in place when the save runs.
  EXPECT_NE(rec.files[1].find(m.Find("obs")->token), std::string::npos) << "the save sees the new hash";
}

// ResetPassword answers in text: "user not found", "ok", or the save error itself.
TEST_F(ManagerTest, ResetPasswordReplies) {
  EXPECT_EQ(m.ResetPassword({"nobody", "x"}), "user not found");
  EXPECT_TRUE(rec.files.empty());
  EXPECT_FALSE(m.Get("nobody").has_value());

  EXPECT_EQ(m.ResetPassword({"off", "newoff"}), "ok");
  EXPECT_EQ(rec.files.size(), 1u);
  // A disabled user may reset its password; enable and role stay as they were.
  EXPECT_EQ(*m.Get("off"), (UserOptions{false, Role::admin})) << "enable and role stay";
  EXPECT_TRUE(m.Find("off")->CheckPassword("newoff"));

  rec.fail = "app save: disk full";
  EXPECT_EQ(m.ResetPassword({"obs", "kept"}), "app save: disk full");
  EXPECT_EQ(m.Authenticate(Basic("obs:kept")).id, "") << "the change is not in force";
  EXPECT_EQ(m.Authenticate(Basic("obs:obspw")).id, "obs") << "the old password still is";
}

// A save that fails undoes its change: the file shows each change applied, the manager afterwards
// shows none.
TEST_F(ManagerTest, FailedSaveLeavesTheUsersAsTheyWereAndReportsIt) {
  rec.fail = "app save: read-only file system";
  ChangeResult r = m.Create({"new", "pw", {true, Role::observer}});
  EXPECT_EQ(r.outcome, ChangeResult::kSaveFailed);
  EXPECT_EQ(r.save_error, "app save: read-only file system");
  EXPECT_FALSE(m.Get("new").has_value());
  EXPECT_EQ(m.Delete("obs").outcome, ChangeResult::kSaveFailed);
  EXPECT_TRUE(m.Get("obs").has_value());
  RequestUser admin{"adm", {true, Role::admin}};
  EXPECT_EQ(m.Update("obs", {false, Role::admin}, admin).outcome, ChangeResult::kSaveFailed);
  EXPECT_EQ(*m.Get("obs"), (UserOptions{true, Role::observer}));
  // Each attempt was encoded with its change in it, and none of them is in force.
  ASSERT_EQ(rec.files.size(), 3u);
  EXPECT_NE(rec.files[0].find("\"new\""), std::string::npos);
  EXPECT_EQ(rec.files[1].find("\"obs\""), std::string::npos);
  rec.fail.reset();
  // The next good save lacks "new", so the failed Create never reached the map.
  ASSERT_TRUE(m.SetPassword("adm", "next").ok());
  EXPECT_EQ(rec.files.back().find("\"new\""), std::string::npos) << "a refused change never reaches the file";
}

// A second thread encodes the manager without pause while changes run, and must always find "adm".
TEST_F(ManagerTest, OtherThreadsSaveWhileChangesRun) {
  // Other managers save the whole configuration from their own threads at any time; they read
  // this map under the lock while this manager's own saves run under its exclusive lock.
  std::atomic<bool> stop{false};
  std::atomic<int> encodes{0};
  std::thread saver([&] {
    while (!stop) {
      std::string text = json::EncodeCompact(m);
      EXPECT_NE(text.find("\"adm\""), std::string::npos);
      ++encodes;
    }
  });
  RequestUser admin{"adm", {true, Role::admin}};
  for (int i = 0; i < 50; ++i) {
    std::string id = "u" + std::to_string(i);
    ASSERT_TRUE(m.Create({id, "pw", {true, Role::observer}}).ok());
    ASSERT_TRUE(m.Update(id, {false, std::nullopt}, admin).ok());
    if (i % 2 == 0) {
      ASSERT_TRUE(m.Delete(id).ok());
    }
  }
  while (encodes == 0) std::this_thread::yield();
  stop = true;
  saver.join();
  // Fifty creates and fifty updates plus 25 deletes of the even ids give 125 saves.
  EXPECT_EQ(rec.files.size(), 125u);
  // The three fixture users and the 25 odd ids remain.
  EXPECT_EQ(m.Size(), 3u + 25u);
}

TEST_F(ManagerTest, EmptyPasswordIsRefusedAndTheOldOneKeepsWorking) {
  EXPECT_EQ(m.SetPassword("obs", "").outcome, ChangeResult::kInvalid);
  EXPECT_EQ(m.ResetPassword({"obs", ""}), "empty password");
  // Neither refusal saved anything.
  EXPECT_TRUE(rec.files.empty()) << "nothing changed, nothing saved";
  EXPECT_EQ(m.Authenticate(Basic("obs:obspw")).id, "obs");
  EXPECT_EQ(m.Authenticate(Basic("obs:")).id, "");
  EXPECT_TRUE(m.Login({"obs", "obspw"}).has_value());
}

TEST_F(ManagerTest, EveryRefusedPasswordCostsOneHash) {
  // The time to refuse must not tell whether the id exists: each refusal hashes once, like a
  // wrong password for a real user.
  const UserAuthorize refused[] = {
      {"adm", "wrong"}, {"nobody", "adminpw"}, {"off", "offpw"}, {"", ""}, {"adm", ""},
  };
  for (const auto& cred : refused) {
    // Each refusal costs exactly one password check, whether or not the id exists, is enabled, or
    // the password is empty.
    std::uint64_t before = m.counters().password_checks;
    EXPECT_FALSE(m.Login(cred, "192.0.2.1").has_value()) << cred.id;
    EXPECT_EQ(m.counters().password_checks, before + 1) << "login " << cred.id;
    before = m.counters().password_checks;
    EXPECT_TRUE(m.Authenticate(Basic(cred.id + ":" + cred.password), "192.0.2.2").Anonymous()) << cred.id;
    EXPECT_EQ(m.counters().password_checks, before + 1) << "basic " << cred.id;
  }
  json::Value entry = json::Value::object();
  // Options first, then a colonless token: a user with no stored hash.
  json::Put(entry, "nohash", User{{true, Role::admin}, "nocolon"});
  from_json(entry, m);
  std::uint64_t before = m.counters().password_checks;
  EXPECT_FALSE(m.Login({"nohash", "x"}, "192.0.2.3").has_value());
  EXPECT_EQ(m.counters().password_checks, before + 1) << "a user without a stored hash";
  // Five refused credentials, each by Login and by Basic, plus the colonless user: 11 failures.
  EXPECT_EQ(m.counters().failed_checks, 11u);
}

TEST_F(ManagerTest, TenFailuresInAMinuteBlockTheAddressForAMinute) {
  base::testing::LogCapture logs;
  const std::string ip = "192.0.2.7";
  // Nine failures spread over the minute do not block.
  for (int i = 0; i < 9; ++i) {
    // Failures at 0, 6, ..., 48 seconds: nine inside one minute.
    clock = kT0 + i * 6;
    EXPECT_FALSE(m.Login({"adm", "guess" + std::to_string(i)}, ip).has_value());
  }
  EXPECT_EQ(m.LoginBlockedFor(ip), 0);
  // A success in between does not clear the count, since the next failure still blocks.
  EXPECT_TRUE(m.Login({"adm", "adminpw"}, ip).has_value()) << "the right password still works";
  // The tenth inside the minute blocks for a minute.
  clock = kT0 + 59;
  EXPECT_FALSE(m.Login({"nobody", "x"}, ip).has_value());
  // Failures at 0 and 59 seconds lie within one minute, so the tenth blocks for 60 seconds.
  EXPECT_EQ(m.LoginBlockedFor(ip), 60);
  EXPECT_EQ(m.counters().blocks, 1u);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Too many failed logins from 192.0.2.7: refused for 1m0s"), std::string::npos)
      << lines[0];

  // While blocked even the right password is refused, unchecked, by login and Basic alike.
  std::uint64_t checks = m.counters().password_checks;
  clock = kT0 + 100;
  EXPECT_FALSE(m.Login({"adm", "adminpw"}, ip).has_value());
  EXPECT_TRUE(m.Authenticate(Basic("adm:adminpw"), ip).Anonymous());
  EXPECT_EQ(m.counters().password_checks, checks);
  EXPECT_EQ(m.counters().blocked_checks, 2u);
  // Blocked from 59 to 119: at 100 seconds, 19 remain.
  EXPECT_EQ(m.LoginBlockedFor(ip), 19) << "refused attempts do not extend the block";
  // Other addresses and bearer tokens are not affected.
  EXPECT_EQ(m.LoginBlockedFor("192.0.2.8"), 0);
  EXPECT_EQ(m.Authenticate(Basic("adm:adminpw"), "192.0.2.8").id, "adm");

  clock = kT0 + 118;
  // At 118 seconds the block still holds.
  EXPECT_FALSE(m.Login({"adm", "adminpw"}, ip).has_value());
  clock = kT0 + 119;
  EXPECT_EQ(m.LoginBlockedFor(ip), 0);
  EXPECT_TRUE(m.Login({"adm", "adminpw"}, ip).has_value()) << "a minute later";
  // The count starts over after a block.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(m.Login({"adm", "again"}, ip).has_value());
  // Nine fresh failures do not block again.
  EXPECT_EQ(m.LoginBlockedFor(ip), 0);
}

TEST_F(ManagerTest, FailuresOlderThanAMinuteDoNotCount) {
  const std::string ip = "2001:db8::5";
  for (int i = 0; i < 30; ++i) {
    // Failures 7 seconds apart: ten of them span 63 seconds, so the oldest has left the minute
    // before the tenth comes.
    clock = kT0 + i * 7;  // at most nine failures in any 60 seconds
    EXPECT_TRUE(m.Authenticate(Basic("obs:no"), ip).Anonymous());
    EXPECT_EQ(m.LoginBlockedFor(ip), 0) << i;
  }
}

TEST(LoginThrottle, TableStaysBoundedAndForgetsQuietAddresses) {
  LoginThrottle t(100);
  // A thousand addresses into a table of 100 leave only 100 entries.
  for (int i = 0; i < 1000; ++i) t.Fail("10.0.0." + std::to_string(i), kT0);
  EXPECT_EQ(t.Size(), 100u);
  // Blocking works with a full table, and a quiet table empties once the window and the block
  // are over.
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) t.Fail("192.0.2.1", kT0 + 1);
  EXPECT_EQ(t.BlockedFor("192.0.2.1", kT0 + 1), LoginThrottle::kBlock);
  EXPECT_EQ(t.BlockedFor("192.0.2.1", kT0 + 1 + LoginThrottle::kBlock), 0);
  // Once the window and the block are over, the blocked address and the earlier entries are all
  // gone.
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace vexa::core::user
