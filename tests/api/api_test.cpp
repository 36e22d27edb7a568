// Runs the vexa binary and drives its management API over TCP: about, login and roles, the
// whole configuration, the console fallback and a change of the api server's address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using support::Base64;
using support::PasswordToken;
using support::ReadFile;
using support::Response;

// One request on a fresh connection ("Connection: close", the body read to the end); nullopt
// when the connection is refused or breaks.
std::optional<Response> Request(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& auth = "", const std::string& body = "") {
  // The auth argument is the whole header value, for example "Basic ..." or "Bearer ...", as the
  // callers build it.
  return support::Exchange(port, support::CloseRequest(method, target, body, auth));
}

// Each test gets its own temporary directory, configuration file and running service, all released
// in TearDown.
class ApiService : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-api-");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
    // Both servers listen on port 0 so free ports are chosen. There are two users with different
    // roles and two variants of one channel, one of them disabled.
    json cfg = {
        {"service_name", ""},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"admin", {{"enable", true}, {"role", "admin"}, {"token", PasswordToken("abcdefgh", "secret")}}},
          {"viewer",
           {{"enable", true}, {"role", "observer"}, {"token", PasswordToken("hgfedcba", "secret")}}}}},
        {"ott",
         {{"channels",
           {{"news/hd", {{"enable", true}, {"name", "News"}, {"receiver", "r1"}}},
            {"news/sd", {{"enable", false}, {"name", "News"}, {"receiver", "r2"}}}}}}},
    };
    // The export test compares the exported body with this file byte for byte.
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    Spawn();
    // Since the configuration asks for port 0, the real port is taken from what the service
    // reports for its "api" server.
    port_ = support::ListeningPort(*service_, "api");
    // The service counts as serving once /api/about answers at all, even with 401.
    ASSERT_TRUE(WaitServing(port_)) << Err();
  }
  // The service object is released before the temporary directory it runs in.
  void TearDown() override {
    service_.reset();
    tmp_.reset();
  }

  void Spawn() {
    service_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}});
    // The pid is kept so tests can use waitpid to check that the service is still alive.
    pid_ = service_->pid();
  }

  static bool WaitServing(uint16_t port) {
    // Up to 200 tries 100 ms apart, about 20 s in all; a response with any status counts.
    for (int i = 0; i < 200; ++i) {
      if (Request(port, "GET", "/api/about")) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Reads the service's vexa.err and vexa.out from its working directory, for failure messages and
  // log checks.
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }
  std::string Out() const { return ReadFile(dir_ / "vexa.out"); }

  const std::string admin_ = "Basic " + Base64("admin:secret");
  const std::string viewer_ = "Basic " + Base64("viewer:secret");
  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> service_;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ApiService, LoginAndRolesGuardTheRoutes) {
  struct Case {
    const char* method;
    const char* target;
    std::string auth;
    int status;
  };
  // No credentials or a wrong password gives 401. An observer may read about and servers but gets
  // 403 on config. An unknown server id gives 404.
  const Case cases[] = {
      {"GET", "/api/about", "", 401},
      {"GET", "/api/about", viewer_, 200},
      {"GET", "/api/config", viewer_, 403},
      {"GET", "/api/config/export", "", 401},
      {"GET", "/api/about", "Basic " + Base64("admin:wrong"), 401},
      {"GET", "/api/server?id=api", viewer_, 200},
      {"GET", "/api/server?id=web", viewer_, 404},
      {"POST", "/api/server", admin_, 406},
  };
  for (const auto& tc : cases) {
    auto r = Request(port_, tc.method, tc.target, tc.auth);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.target << " " << tc.auth;
  }

  // The token is the response body; trailing newlines are stripped before it is sent as a Bearer
  // credential.
  auto login = Request(port_, "POST", "/api/login", "", R"({"id":"admin","password":"secret"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  std::string token = login->body;
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto about = Request(port_, "GET", "/api/about", "Bearer " + token);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, 200);
  auto doc = json::parse(about->body);
  EXPECT_EQ(doc["version"]["commit"], "");
  EXPECT_EQ(doc["version"]["build"], 0);
}

TEST_F(ApiService, ConfigReadExportAndConsole) {
  auto cfg = Request(port_, "GET", "/api/config", admin_);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->status, 200);
  auto doc = json::parse(cfg->body);
  // The flat keys "news/hd" and "news/sd" come back grouped under channelGroup.news. The group is
  // enabled even though its sd variant is not.
  EXPECT_EQ(doc["channelGroup"]["news"]["enable"], true);
  EXPECT_EQ(doc["channelGroup"]["news"]["variants"]["sd"]["receiver"], "r2");
  EXPECT_EQ(doc["servers"]["api"]["listen"], "127.0.0.1:0");

  auto exp = Request(port_, "GET", "/api/config/export", admin_);
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->status, 200);
  // The export is a download named vexa.conf whose body equals the file on disk.
  EXPECT_EQ(exp->headers["content-disposition"], "attachment; filename=\"vexa.conf\"");
  EXPECT_EQ(exp->body, ReadFile(dir_ / "vexa.conf"));

  // Paths outside /api fall back to the same HTML page as the root.
  auto index = Request(port_, "GET", "/");
  auto route = Request(port_, "GET", "/channels/news");
  ASSERT_TRUE(index && route);
  EXPECT_EQ(route->status, 200);
  EXPECT_EQ(route->body, index->body);
  EXPECT_NE(route->body.find("<html"), std::string::npos);
}

TEST_F(ApiService, ConfigUploadRestartsWithTheNewFile) {
  // Malformed JSON is refused with 500, and the service keeps answering afterwards.
  auto bad = Request(port_, "PUT", "/api/config", admin_, "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  auto still = Request(port_, "GET", "/api/about", admin_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  // The edit is made on the grouped form that GET returns. The file written afterwards has no
  // channelGroup key, so the service stores its own form rather than the uploaded text.
  auto doc = json::parse(Request(port_, "GET", "/api/config", admin_)->body);
  doc["ott"]["disable_hls"] = true;
  auto put = Request(port_, "PUT", "/api/config", admin_, doc.dump());
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);

  // The service comes back with the uploaded configuration, on the same address: port 0 again,
  // so its second start tells the port anew.
  const uint16_t again = support::ListeningPort(*service_, "api", 2);
  std::optional<json> after;
  // Polls until the restarted service returns the new flag, up to 200 tries 100 ms apart.
  for (int i = 0; i < 200 && !after; ++i) {
    auto r = Request(again, "GET", "/api/config", admin_);
    if (r && r->status == 200) {
      auto d = json::parse(r->body);
      if (d["ott"].value("disable_hls", false)) after = d;
    }
    if (!after) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after) << Err();
  EXPECT_FALSE(json::parse(ReadFile(dir_ / "vexa.conf")).contains("channelGroup"));
}

TEST_F(ApiService, ApiServerMovesToTheNewAddress) {
  // A port held by the test until the service listens there (it binds with SO_REUSEADDR).
  const support::ReservedPort reserved;
  const uint16_t next = reserved.port();
  auto cur = json::parse(Request(port_, "GET", "/api/server?id=api", admin_)->body);
  cur["listen"] = "127.0.0.1:" + std::to_string(next);
  // Sends the server's current settings back with only the listen address changed.
  auto put = Request(port_, "PUT", "/api/server?id=api", admin_, cur.dump());
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);

  ASSERT_TRUE(WaitServing(next)) << Err();
  // The log tells the new address too.
  EXPECT_EQ(support::ListeningPort(*service_, "api", 2), next);
  auto about = Request(next, "GET", "/api/about", admin_);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, 200);
  // nullopt here means the old port no longer accepts connections.
  EXPECT_FALSE(Request(port_, "GET", "/api/about", admin_));
  EXPECT_NE(Out().find("--Restarting API server--"), std::string::npos);
  // The new address is written back to the configuration file.
  auto stored = json::parse(ReadFile(dir_ / "vexa.conf"));
  EXPECT_EQ(stored["servers"]["api"]["listen"], "127.0.0.1:" + std::to_string(next));
}

// A body nested far deeper than any configuration is refused with the decoder's error, never
// by running the service out of stack, whoever sends it and whichever route decodes it.
TEST_F(ApiService, DeeplyNestedBodiesAreRefusedAndTheServiceGoesOn) {
  // 300,000 nested arrays inside an object, far beyond the 64-level limit named in the expected
  // error.
  const std::string deep = "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + ",\"id\":1}";
  // Nested objects rather than arrays, so that both kinds of nesting are covered.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  struct Case {
    const char* method;
    const char* target;
    std::string auth;
    // A reference, so the cases share the two large bodies without copying them.
    const std::string& body;
  };
  const Case cases[] = {
      {"POST", "/api/login", "", deep},     {"POST", "/api/login", "", deep_object},
      {"POST", "/api/user", admin_, deep},  {"PUT", "/api/server?id=api", admin_, deep},
      {"PUT", "/api/config", admin_, deep},
  };
  for (const auto& tc : cases) {
    auto r = Request(port_, tc.method, tc.target, tc.auth, tc.body);
    ASSERT_TRUE(r) << tc.method << " " << tc.target << ": no answer\n" << Err();
    // A route with a smaller body limit than the whole-configuration upload may refuse the
    // body by its size before decoding it; that is a refusal too.
    if (r->status != 413 || std::string_view(tc.target) == "/api/config") {
      EXPECT_EQ(r->status, 500) << tc.method << " " << tc.target;
      EXPECT_NE(r->body.find("nesting deeper than 64 levels"), std::string::npos) << r->body;
      EXPECT_LT(r->body.size(), 200u) << "the error names a position, it does not echo the body";
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running; any other value means it
    // exited or the call failed.
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the service died\n" << Err();
    auto about = Request(port_, "GET", "/api/about", admin_);
    ASSERT_TRUE(about) << Err();
    EXPECT_EQ(about->status, 200);
  }
  // The refused upload changed nothing.
  auto cfg = Request(port_, "GET", "/api/config", admin_);
  ASSERT_TRUE(cfg);
  // The listen address still holds the configured port 0, so none of the deep uploads changed the
  // stored configuration.
  EXPECT_EQ(json::parse(cfg->body)["servers"]["api"]["listen"], "127.0.0.1:0");
}

TEST_F(ApiService, FailedLoginsAreSlowedPerAddress) {
  // Ten failures in a minute, whether the user exists or not, from 127.0.0.1.
  for (int i = 0; i < 10; ++i) {
    std::string body =
        i % 2 == 0 ? R"({"id":"admin","password":"guess"})" : R"({"id":"nobody","password":"x"})";
    auto r = Request(port_, "POST", "/api/login", "", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << i;
  }
  auto login = Request(port_, "POST", "/api/login", "", R"({"id":"admin","password":"secret"})");
  ASSERT_TRUE(login);
  // The eleventh attempt is refused with 429 even though the password is right.
  EXPECT_EQ(login->status, 429);
  EXPECT_EQ(login->body.rfind("Too many failed logins from this address, try again in ", 0), 0u)
      << login->body;
  auto basic = Request(port_, "GET", "/api/about", admin_);
  ASSERT_TRUE(basic);
  // Basic credentials from the same address are refused with 429 as well.
  EXPECT_EQ(basic->status, 429) << "Basic credentials are guesses too";
  // The refusal and its one-minute length are logged to vexa.err.
  EXPECT_NE(Err().find("Too many failed logins from 127.0.0.1: refused for 1m0s"), std::string::npos)
      << Err();
  auto anon = Request(port_, "GET", "/api/about");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401) << "requests without credentials are answered as before";
}

TEST_F(ApiService, ResetPasswordToNothingIsRefused) {
  const std::string before = ReadFile(dir_ / "vexa.conf");
  // Both an empty password and a missing one are refused with 400.
  for (const char* body : {R"({"password":""})", "{}"}) {
    auto r = Request(port_, "POST", "/api/user/reset-password?id=viewer", admin_, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
  }
  auto still = Request(port_, "GET", "/api/about", viewer_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200) << "the old password keeps working";
  // The configuration file stays byte for byte as it was before.
  EXPECT_EQ(ReadFile(dir_ / "vexa.conf"), before);
}

}  // namespace
