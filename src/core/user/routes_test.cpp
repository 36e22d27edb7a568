// The login and user routes, the authentication middleware and the role check, on a real server
// on 127.0.0.1.

#include "core/user/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server/web/testing/client.h"
#include "core/user/crypto.h"

namespace vexa::core::user {
namespace {

namespace web = server::web;
using web::testing::RawClient;
using web::testing::RawResponse;

// Each test gets a fresh Manager holding an enabled admin "adm", an enabled observer "obs" and a
// disabled admin "off", served by a real App on an ephemeral local port.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users = std::make_shared<Manager>();
    AddUser("adm", "adminpw", Role::admin, true);
    AddUser("obs", "obspw", Role::observer, true);
    AddUser("off", "offpw", Role::admin, false);
    // The save callback counts every save attempt and fails when fail_save is set, so tests can
    // assert both how many changes were persisted and that a failed save changes nothing.
    users->Start([this]() -> vexa::Status {
      ++saves;
      if (fail_save) return Error("app save: disk full");
      return vexa::Ok();
    });

    web::Config config;
    config.app_name = "Vexa: api";
    app = web::App::New(config);
    // The middleware is installed before the routes are registered, so every route sees the
    // request user.
    app->Use(AuthMiddleware(users));
    RegisterApiHandlers(*app, users);
    // Routes of other parts of the api guard themselves with RequireRole.
    auto probe = [](int mask) {
      return [mask](web::Ctx& c) -> web::Status {
        if (web::Status s = RequireRole(c, mask); !s.ok()) return s;
        return c.SendString(GetRequestUser(c).id);
      };
    };
    app->Get("/api/probe/admin", probe(kAdminOnly));
    app->Get("/api/probe/read", probe(kObserverOrAdmin));

    // Port 0 lets the system choose a free port; Do reads it back through listener->Port().
    auto ln = web::Listener::Open("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    listener = *ln;
    ASSERT_TRUE(app->Start(*listener).ok());
  }

  void TearDown() override {
    // Guarded because an ASSERT failing in SetUp can leave app or listener unset.
    if (app && listener) {
      EXPECT_TRUE(app->Shutdown(std::chrono::seconds(5)).ok());
    }
  }

  void AddUser(const std::string& id, const std::string& pw, Role role, bool enable) {
    User u;
    u.enable = enable;
    u.role = role;
    u.SetPassword(pw);
    json::Value entry = json::Value::object();
    json::Put(entry, id, u);
    // Merges one {id: user} object into the Manager without a save, so the saves counter starts at
    // zero.
    from_json(entry, *users);  // as loading the file does
  }

  static std::string Basic(std::string_view pair) { return "Basic " + Base64Encode(pair); }

  // Builds a raw HTTP/1.1 request by hand. Content-Length is the byte size of the body, and a
  // request without a body ends right after the headers with a blank line.
  RawResponse Do(std::string_view method, std::string_view target, std::string_view auth = "",
                 std::optional<std::string> body = std::nullopt,
                 std::string_view content_type = "application/json") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    if (!auth.empty()) req += "Authorization: " + std::string(auth) + "\r\n";
    if (body) {
      req += "Content-Type: " + std::string(content_type) + "\r\n";
      req += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
    } else {
      req += "\r\n";
    }
    // Each call opens a new connection and does one round trip. A failed connection or exchange is
    // recorded as a test failure and yields an empty RawResponse.
    RawClient client(listener->Port());
    EXPECT_TRUE(client.Connected());
    std::optional<RawResponse> r = client.Roundtrip(req);
    EXPECT_TRUE(r.has_value()) << req;
    return r.value_or(RawResponse{});
  }

  std::shared_ptr<Manager> users;
  std::shared_ptr<web::App> app;
  std::shared_ptr<web::Listener> listener;
  int saves = 0;
  bool fail_save = false;
  // Atomic because the server thread reads it through the clock handed to SetClock while the test
  // thread changes it.
  std::atomic<std::int64_t> clock_now{0};
};

TEST_F(RoutesTest, LoginIssuesAUsableBearerToken) {
  RawResponse r = Do("POST", "/api/login", "", R"({"id":"obs","password":"obspw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  // Drops the trailing newline that the login route appends.
  std::string token = r.body.substr(0, r.body.size() - 1);
  std::optional<Bearer> b = DecodeBearer(token);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->id, "obs");

  RawResponse read = Do("GET", "/api/probe/read", "Bearer " + token);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "obs");
  // An observer token passes the observer-or-admin probe but not the admin one.
  EXPECT_EQ(Do("GET", "/api/probe/admin", "Bearer " + token).status, 403);

  // After a password change the token no longer authenticates.
  ASSERT_EQ(Do("POST", "/api/user/reset-password?id=obs", "Bearer " + token, R"({"password":"n3w"})").status,
            204);
  // The bearer hash is computed from the user's stored password hash, so resetting the password
  // leaves the old token failing CheckBearer.
  EXPECT_EQ(Do("GET", "/api/probe/read", "Bearer " + token).status, 401);
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("obs:n3w")).status, 200);
}

TEST_F(RoutesTest, LoginFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string text_start;
  };
  const Case cases[] = {
      {"wrong password", R"({"id":"adm","password":"nope"})", "application/json", 403, "Forbidden"},
      {"unknown user", R"({"id":"who","password":"adminpw"})", "application/json", 403, "Forbidden"},
      {"disabled user", R"({"id":"off","password":"offpw"})", "application/json", 403, "Forbidden"},
      {"empty body object", "{}", "application/json", 403, "Forbidden"},
      {"bad JSON", R"({"id":"adm",)", "application/json", 500, "syntax error"},
      {"wrong type", R"({"id":5})", "application/json", 500, "value error"},
      {"not JSON content", R"({"id":"adm","password":"adminpw"})", "text/xml", 422, ""},
  };
  for (const auto& c : cases) {
    RawResponse r = Do("POST", "/api/login", "", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name;
    // rfind(prefix, 0) == 0 tests that the body starts with the prefix. An empty prefix always
    // matches.
    EXPECT_EQ(r.body.rfind(c.text_start, 0), 0u) << c.name << ": " << r.body;
    // No error text may echo the submitted password.
    EXPECT_EQ(r.body.find("adminpw"), std::string::npos) << c.name;
  }
}

TEST_F(RoutesTest, RoleCheckTable) {
  struct Case {
    const char* name;
    std::string auth;
    int admin_route;
    int read_route;
  };
  const Case cases[] = {
      {"no header", "", 401, 401},
      {"admin", Basic("adm:adminpw"), 200, 200},
      {"observer", Basic("obs:obspw"), 403, 200},
      {"disabled admin", Basic("off:offpw"), 401, 401},
      {"wrong password", Basic("adm:x"), 401, 401},
      {"lower-case scheme", "basic " + Base64Encode("adm:adminpw"), 401, 401},
      {"bad Base64", "Basic %%%%", 401, 401},
      {"no colon", Basic("adm"), 401, 401},
      {"bad bearer", "Bearer abc", 401, 401},
      {"other scheme", "Token " + Base64Encode("adm:adminpw"), 401, 401},
  };
  for (const auto& c : cases) {
    RawResponse a = Do("GET", "/api/probe/admin", c.auth);
    EXPECT_EQ(a.status, c.admin_route) << c.name;
    RawResponse r = Do("GET", "/api/probe/read", c.auth);
    EXPECT_EQ(r.status, c.read_route) << c.name;
    if (c.read_route == 401) {
      EXPECT_EQ(r.body, "Unauthorized") << c.name;
    }
  }
  // An authenticated user without the role gets the text "Forbidden"; a request treated as
  // anonymous gets "Unauthorized".
  EXPECT_EQ(Do("GET", "/api/probe/admin", Basic("obs:obspw")).body, "Forbidden");
}

TEST_F(RoutesTest, ReadUser) {
  const std::string adm = Basic("adm:adminpw"), obs = Basic("obs:obspw");
  // A user whose role is anonymous logs in correctly yet is answered 401, like a request without
  // credentials.
  AddUser("nobody-role", "npw", Role::anonymous, true);
  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"observer reads admin", "/api/user?id=adm", obs, 200, R"({"enable":true,"role":"admin"})"},
      {"admin reads disabled", "/api/user?id=off", adm, 200, R"({"enable":false,"role":"admin"})"},
      {"observer reads itself", "/api/user?id=obs", obs, 200, R"({"enable":true,"role":"observer"})"},
      {"no id", "/api/user", adm, 400, "Bad Request"},
      {"empty id", "/api/user?id=", adm, 400, "Bad Request"},
      {"anonymous", "/api/user?id=adm", "", 401, "Unauthorized"},
      {"user without a role", "/api/user?id=adm", Basic("nobody-role:npw"), 401, "Unauthorized"},
      {"missing user", "/api/user?id=ghost", obs, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    RawResponse r = Do("GET", c.target, c.auth);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.body.find("token"), std::string::npos) << c.name;
  }
  // Reads never trigger a save.
  EXPECT_EQ(saves, 0);
}

TEST_F(RoutesTest, CreateUser) {
  const std::string adm = Basic("adm:adminpw");
  struct Case {
    const char* name;
    std::string auth;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"anonymous", "", R"({"id":"new","password":"p"})", 401},
      {"observer", Basic("obs:obspw"), R"({"id":"new","password":"p"})", 403},
      {"no id", adm, R"({"password":"p"})", 400},
      {"no password", adm, R"({"id":"new"})", 400},
      {"bad JSON", adm, R"({"id":)", 500},
      {"bad role", adm, R"({"id":"new","password":"p","role":"root"})", 500},
      {"existing", adm, R"({"id":"obs","password":"p"})", 409},
      {"created", adm, R"({"id":"new","password":"p w","enable":true,"role":"observer"})", 204},
      {"created twice", adm, R"({"id":"new","password":"x"})", 409},
      {"absent keys", adm, R"({"id":"bare","password":"b"})", 204},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("POST", "/api/user", c.auth, c.body).status, c.status) << c.name;
  // Only the two 204 cases save; rejected requests never reach a save.
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("new:p w")).body, "new");
  // A user created without enable or role comes back disabled with the anonymous role.
  EXPECT_EQ(Do("GET", "/api/user?id=bare", adm).body, R"({"enable":false,"role":"anonymous"})");
  EXPECT_EQ(Do("POST", "/api/user", adm, R"({"id":"bad","password":"p","role":"root"})").body,
            "value error at line 1, column 39: invalid user role");
}

TEST_F(RoutesTest, UpdateUser) {
  const std::string adm = Basic("adm:adminpw"), obs = Basic("obs:obspw");
  const std::string kOnlyAdmin = "Only admin can change status or role and only for another user!";
  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    std::string body;
    int status;
    std::string text;  // checked when not empty
  };
  const Case cases[] = {
      {"no id", "/api/user", adm, R"({"enable":true})", 400, "Bad Request"},
      {"anonymous", "/api/user?id=obs", "", R"({"enable":true})", 401, ""},
      {"observer changes another's role", "/api/user?id=off", obs, R"({"role":"observer"})", 403, ""},
      {"observer promotes itself", "/api/user?id=obs", obs, R"({"role":"admin"})", 422, kOnlyAdmin},
      {"observer resends its options", "/api/user?id=obs", obs, R"({"enable":true,"role":"observer"})", 204,
       ""},
      {"admin changes own role", "/api/user?id=adm", adm, R"({"role":"observer"})", 422, kOnlyAdmin},
      {"admin bad JSON", "/api/user?id=obs", adm, "[", 500, ""},
      {"admin missing user", "/api/user?id=ghost", adm, R"({"enable":true})", 404, "Not Found"},
      {"admin enables another", "/api/user?id=off", adm, R"({"enable":true})", 204, ""},
      {"admin changes another's role", "/api/user?id=obs", adm, R"({"role":"admin"})", 204, ""},
  };
  for (const auto& c : cases) {
    RawResponse r = Do("PUT", c.target, c.auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
  }
  // Three updates succeed, the first of them a no-op resend, and every success counts one save.
  EXPECT_EQ(saves, 3);
  // "obs" ends up as admin after the last case, which the probe below confirms on the next
  // request.
  EXPECT_EQ(*users->Get("off"), (UserOptions{true, Role::admin}));
  EXPECT_EQ(*users->Get("obs"), (UserOptions{true, Role::admin}));
  EXPECT_EQ(*users->Get("adm"), (UserOptions{true, Role::admin}));
  // The new role applies to the next request.
  EXPECT_EQ(Do("GET", "/api/probe/admin", obs).status, 200);
}

TEST_F(RoutesTest, DeleteUser) {
  const std::string adm = Basic("adm:adminpw"), obs = Basic("obs:obspw");
  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"no id", "/api/user", adm, 400, "Bad Request"},
      {"anonymous", "/api/user?id=off", "", 401, "Unauthorized"},
      {"observer deletes another", "/api/user?id=off", obs, 403, "Forbidden"},
      {"observer deletes itself", "/api/user?id=obs", obs, 422, "Harakiri is not allowed!"},
      {"admin deletes itself", "/api/user?id=adm", adm, 422, "Harakiri is not allowed!"},
      {"missing user", "/api/user?id=ghost", adm, 404, "Not Found"},
      {"admin deletes another", "/api/user?id=off", adm, 204, ""},
      {"already gone", "/api/user?id=off", adm, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    RawResponse r = Do("DELETE", c.target, c.auth);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  // Only the one successful delete saves; a second delete of the same id gets 404.
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(users->Get("off").has_value());
  EXPECT_TRUE(users->Get("adm").has_value());
  EXPECT_TRUE(users->Get("obs").has_value());
}

TEST_F(RoutesTest, ResetPasswordRoute) {
  const std::string adm = Basic("adm:adminpw"), obs = Basic("obs:obspw");
  struct Case {
    const char* name;
    std::string target;
    std::string auth;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no id", "/api/user/reset-password", adm, R"({"password":"x"})", 400},
      {"anonymous", "/api/user/reset-password?id=obs", "", R"({"password":"x"})", 401},
      {"observer resets another", "/api/user/reset-password?id=adm", obs, R"({"password":"x"})", 403},
      {"bad JSON", "/api/user/reset-password?id=obs", obs, R"({"password":1})", 500},
      {"missing user", "/api/user/reset-password?id=ghost", adm, R"({"password":"x"})", 404},
      {"admin resets disabled user", "/api/user/reset-password?id=off", adm, R"({"password":"o2"})", 204},
      {"observer resets itself", "/api/user/reset-password?id=obs", obs, R"({"password":"o3"})", 204},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("POST", c.target, c.auth, c.body).status, c.status) << c.name;
  // Both successful resets save once; the rejected attempts do not.
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(Do("GET", "/api/probe/read", obs).status, 401);
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("obs:o3")).status, 200);
  EXPECT_TRUE(users->Find("off")->CheckPassword("o2"));
  // Resetting the password of a disabled user neither enables it nor blocks the reset.
  EXPECT_FALSE(users->Get("off")->enable) << "a reset leaves the enabled flag alone";
}

TEST_F(RoutesTest, FailedSaveAnswers500AndChangesNothing) {
  fail_save = true;
  const std::string adm = Basic("adm:adminpw");
  RawResponse r =
      Do("POST", "/api/user", adm, R"({"id":"new","password":"p","enable":true,"role":"observer"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(Do("PUT", "/api/user?id=obs", adm, R"({"enable":false})").status, 500);
  EXPECT_EQ(Do("POST", "/api/user/reset-password?id=obs", adm, R"({"password":"q"})").status, 500);
  EXPECT_EQ(Do("DELETE", "/api/user?id=obs", adm).status, 500);
  // Each of the four changes attempted a save, and each failure left the in-memory state as
  // before.
  EXPECT_EQ(saves, 4);
  EXPECT_FALSE(users->Get("new").has_value());
  EXPECT_EQ(*users->Get("obs"), (UserOptions{true, Role::observer}));
  EXPECT_TRUE(users->Find("obs")->CheckPassword("obspw"));
  EXPECT_FALSE(users->Find("obs")->CheckPassword("q"));
}

// Each of these bodies is refused with 400 before any save, and the old password keeps working.
TEST_F(RoutesTest, ResetPasswordToNothingIsRefused) {
  const std::string adm = Basic("adm:adminpw");
  const std::pair<const char*, std::string> bodies[] = {
      {"empty password", R"({"password":""})"},
      {"no password key", "{}"},
      {"null password", R"({"password":null})"},
  };
  for (const auto& [name, body] : bodies) {
    RawResponse r = Do("POST", "/api/user/reset-password?id=obs", adm, body);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "Bad Request") << name;
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("obs:obspw")).status, 200) << "the old password still works";
  // An empty Basic password is refused too, so no account can be reached with an empty password.
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("obs:")).status, 401);
}

TEST_F(RoutesTest, FailedLoginsFromOneAddressAreAnswered429ForAMinute) {
  std::int64_t t0 = 1'700'000'000;
  clock_now = t0;
  // From here the Manager reads time from clock_now, so the test moves time by assignment instead
  // of waiting.
  users->SetClock([this] { return clock_now.load(); });
  RawResponse login = Do("POST", "/api/login", "", R"({"id":"obs","password":"obspw"})");
  ASSERT_EQ(login.status, 200);
  const std::string bearer = "Bearer " + login.body.substr(0, login.body.size() - 1);

  // Wrong logins and wrong Basic credentials are the same guesses and count together.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Do("POST", "/api/login", "", R"({"id":"adm","password":"nope"})").status, 403) << i;
    EXPECT_EQ(Do("GET", "/api/probe/read", Basic("ghost:nope")).status, 401) << i;
  }
  const std::string text = "Too many failed logins from this address, try again in 1m0s";
  RawResponse refused = Do("POST", "/api/login", "", R"({"id":"adm","password":"adminpw"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, text);
  RawResponse basic = Do("GET", "/api/probe/read", Basic("adm:adminpw"));
  EXPECT_EQ(basic.status, 429);
  EXPECT_EQ(basic.body, text);
  // The block covers password checks only, so an existing bearer token still works.
  EXPECT_EQ(Do("GET", "/api/probe/read", bearer).status, 200) << "tokens are no password guesses";
  // A request without credentials is no guess; it is answered as anonymous, not 429.
  EXPECT_EQ(Do("GET", "/api/probe/read").status, 401);

  // At t0 + 59 the block ends at t0 + 60, so 1 second remains.
  clock_now = t0 + 59;
  EXPECT_EQ(Do("POST", "/api/login", "", R"({"id":"adm","password":"adminpw"})").body,
            "Too many failed logins from this address, try again in 1s");
  // At exactly blocked_until the block has ended (now >= blocked_until), so the right password
  // works again.
  clock_now = t0 + 60;
  EXPECT_EQ(Do("POST", "/api/login", "", R"({"id":"adm","password":"adminpw"})").status, 200);
  EXPECT_EQ(Do("GET", "/api/probe/read", Basic("adm:adminpw")).status, 200);
}

}  // namespace
}  // namespace vexa::core::user
