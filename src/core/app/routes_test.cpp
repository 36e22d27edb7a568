/*
 * Tests of the api server that RegisterApiServer builds: role checks on the application routes,
 * the about and config documents, whole-configuration upload and export, the console's index
 * fallback, built files and security policy, unknown API paths, and forwarding to an external
 * console. Each RoutesTest writes kConfig into a fresh temporary directory, loads an App from it
 * and creates an admin and an observer user. Build then registers every route on a new web::App,
 * and Call passes one request to Handle in process, with no listener. restarts_ counts calls of
 * the restart callback, so a test can tell whether an upload asked for a restart.
 */
#include "core/app/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/version.h"
#include "core/user/routes.h"

namespace vexa::core::app {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;

// Binary mode, so export bodies and backups compare byte for byte; a file that cannot be opened
// reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "admin:secret" and "viewer:secret" as Basic credentials.
constexpr const char* kAdmin = "Basic YWRtaW46c2VjcmV0";
constexpr const char* kObserver = "Basic dmlld2VyOnNlY3JldA==";

// news/hd and news/sd fall into one group "news"; ConfigCarriesDerivedChannelGroups expects that
// to be the only group, so "plain" appears only under ott.channels.
const char* kConfig = R"({
    "service_name": "",
    "ott": {
        "channels": {
            "news/hd": {"enable": false, "name": "News", "receiver": "r1", "storage": "s1", "tvg_id": 5, "index": "main"},
            "news/sd": {"enable": true, "name": "News", "receiver": "r2", "storage": "s1", "tvg_id": 5},
            "plain": {"enable": true, "name": "Plain", "receiver": "r3"}
        }
    }
}
)";

class RoutesTest : public ::testing::Test {
 protected:
  // Users are started with app_->save as the way their changes are stored, so the two users
  // created next are saved through the application.
  void SetUp() override {
    char tmpl[] = "/tmp/vexa-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "vexa.conf";
    std::ofstream(path_) << kConfig;
    auto a = App::NewApp(path_.string(), [this] { ++restarts_; });
    ASSERT_TRUE(a.ok()) << a.error().Text();
    app_ = std::move(*a);
    app_->users->Start([this] { return app_->save(); });
    ASSERT_TRUE(app_->users->Create({"admin", "secret", {.enable = true, .role = user::Role::admin}}).ok());
    ASSERT_TRUE(
        app_->users->Create({"viewer", "secret", {.enable = true, .role = user::Role::observer}}).ok());
  }
  // The app is destroyed before its directory is removed.
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  // Each call registers everything on a new web::App. RegisterConsole reads ui_server_addr at
  // registration, so a test that changes it must build again.
  std::shared_ptr<web::App> Build() {
    auto w = web::App::New();
    RegisterApiServer(*app_, *w);
    return w;
  }

  // A null auth sends no Authorization header, which makes the request anonymous; Content-Type is
  // sent only with a non-empty body.
  static web::ResponseData Call(const web::App& w, std::string method, std::string target, const char* auth,
                                std::string body = "") {
    web::RequestData r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.remote_ip = "127.0.0.1";
    if (auth) r.headers.push_back({"Authorization", auth});
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return w.Handle(std::move(r));
  }

  // Takes the first header with exactly this name; "" also stands for an absent header, which
  // tests use to check that a header was not set.
  static std::string Header(const web::ResponseData& r, std::string_view name) {
    for (const auto& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return "";
  }

  fs::path dir_;
  fs::path path_;
  std::unique_ptr<App> app_;
  std::atomic<int> restarts_{0};
};

TEST_F(RoutesTest, RolesGuardTheApplicationRoutes) {
  auto w = Build();
  struct Case {
    const char* method;
    const char* target;
    const char* auth;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/about", nullptr, 401},           {"GET", "/api/about", kObserver, 200},
      {"GET", "/api/config", nullptr, 401},          {"GET", "/api/config", kObserver, 403},
      {"PUT", "/api/config", kObserver, 403},        {"GET", "/api/config/export", kObserver, 403},
      {"GET", "/api/config/export", kAdmin, 200},    {"GET", "/api/server?id=api", nullptr, 401},
      {"PUT", "/api/server?id=api", kObserver, 403}, {"GET", "/api/server?id=api", kObserver, 200},
  };
  for (const auto& tc : cases) {
    // PUTs carry "{}" so they are well-formed JSON requests; the role check must refuse them
    // first.
    EXPECT_EQ(Call(*w, tc.method, tc.target, tc.auth, std::string(tc.method) == "PUT" ? "{}" : "").status,
              tc.status)
        << tc.method << " " << tc.target << " " << (tc.auth ? tc.auth : "anonymous");
  }
  // No refused PUT reached the upload, so nothing asked for a restart.
  EXPECT_EQ(restarts_, 0);
}

TEST_F(RoutesTest, AboutNamesVersionWithoutCommitOrBuild) {
  app_->service_name = "tv1";
  auto res = Call(*Build(), "GET", "/api/about", kAdmin);
  ASSERT_EQ(res.status, 200);
  auto doc = json::Parse(res.body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["service_name"], "tv1");
  EXPECT_EQ((*doc)["version"]["version"], base::Version());
  // About always sends an empty commit and build 0, whatever the build.
  EXPECT_EQ((*doc)["version"]["commit"], "");
  EXPECT_EQ((*doc)["version"]["build"], 0);
}

TEST_F(RoutesTest, ConfigCarriesDerivedChannelGroups) {
  auto res = Call(*Build(), "GET", "/api/config", kAdmin);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find('\n'), std::string::npos) << "compact JSON";
  auto doc = json::Parse(res.body);
  ASSERT_TRUE(doc.ok());
  // ConfigDocument appends channelGroup after the whole configuration, so it is the document's
  // last member.
  EXPECT_EQ(doc->back(), (*doc)["channelGroup"]) << "channelGroup comes last";
  const auto& groups = (*doc)["channelGroup"];
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  const auto& news = groups["news"];
  EXPECT_EQ(news["name"], "News");
  // The group is enabled because sd is, although hd, the variant the group's fields were first
  // taken from, is not.
  EXPECT_EQ(news["enable"], true);
  EXPECT_EQ(news["storage"], "s1");
  // index comes only from hd; sd has none, so it does not clear it.
  EXPECT_EQ(news["index"], "main");
  EXPECT_EQ(news["id"], "");
  EXPECT_EQ(news["variants"]["hd"]["receiver"], "r1");
  EXPECT_EQ(news["variants"]["hd"]["enable"], false);
  EXPECT_EQ(news["variants"]["sd"]["receiver"], "r2");
  EXPECT_EQ(news["variants"]["sd"]["enable"], true);
  EXPECT_TRUE((*doc)["ott"]["channels"].contains("plain"));
}

TEST_F(RoutesTest, ConfigUploadReplacesTheFileAndRequestsRestart) {
  auto w = Build();
  std::string before = ReadFile(path_);

  // Truncated JSON fails in ParseJson before saveReplacement, so the file stays as it was and no
  // restart is asked for.
  auto bad = Call(*w, "PUT", "/api/config", kAdmin, "{\"service_name\": ");
  EXPECT_EQ(bad.status, 500);
  EXPECT_FALSE(bad.body.empty());
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(restarts_, 0);

  auto ok = Call(*w, "PUT", "/api/config", kAdmin, R"({"service_name":"next","channelGroup":{"x":{}}})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(restarts_, 1);
  auto written = json::Parse(ReadFile(path_));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["service_name"], "next");
  // Only the configuration is written; the derived channelGroup in the upload is dropped.
  EXPECT_FALSE(written->contains("channelGroup"));
  EXPECT_EQ(ReadFile(path_.string() + ".backup"), ReadFile(path_));
}

TEST(ConfigUpload, ASaveThatFailsLeavesTheRunningConfigurationInService) {
  char tmpl[] = "/tmp/vexa-upload-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path path = dir / "vexa.conf";
  std::ofstream(path) << R"({"service_name": "", "servers": {
      "api": {"serve": "api", "listen": "127.0.0.1:0"},
      "ott": {"serve": "ott", "listen": "127.0.0.1:0"}},
    "ott": {"receivers": {"r1": {"enable": true, "name": "dummy", "source": "dummy://"}},
            "channels": {"news/hd": {"enable": true, "name": "News", "receiver": "r1"}}}})";
  std::atomic<int> restarts{0};
  auto loaded = App::NewApp(path.string(), [&] { ++restarts; });
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  App& app = **loaded;
  // Start brings up the api and ott servers, so the upload below goes through the running api
  // server.
  ASSERT_TRUE(app.Start().ok());
  ASSERT_TRUE(app.users->Create({"admin", "secret", {.enable = true, .role = user::Role::admin}}).ok());
  ASSERT_TRUE(app.ott->IsChannelActive("news/hd"));
  ASSERT_NE(app.servers->Api()->Addr(), "");

  // The file can no longer be replaced: a directory took its place.
  const std::string before = ReadFile(path);
  fs::remove(path);
  // A directory at the file's path makes the replacement write fail.
  fs::create_directory(path);
  web::RequestData r;
  r.method = "PUT";
  r.target = "/api/config";
  r.remote_ip = "127.0.0.1";
  r.headers.push_back({"Authorization", kAdmin});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = R"({"service_name": "next"})";
  web::ResponseData res = app.servers->Api()->WebApp()->Handle(std::move(r));

  EXPECT_EQ(res.status, 500);
  // The failure text reaches the caller as the 500 body, prefixed "app save: " and naming the
  // file.
  EXPECT_EQ(res.body.rfind("app save: ", 0), 0u) << res.body;
  EXPECT_NE(res.body.find(path.string()), std::string::npos) << res.body;
  EXPECT_EQ(restarts, 0);
  // Everything that ran before the upload still runs.
  EXPECT_TRUE(app.ott->IsChannelActive("news/hd"));
  EXPECT_NE(app.servers->Api()->Addr(), "");
  EXPECT_NE(app.servers->Ott()->Addr(), "");
  // The backup still holds the configuration in service.
  EXPECT_EQ(ReadFile(path.string() + ".backup"), before);
  // The running configuration can still be saved once the file is back.
  fs::remove(path);
  EXPECT_TRUE(app.save().ok());

  // The servers are stopped before the App that owns them is destroyed.
  app.Stop();
  loaded->reset();
  fs::remove_all(dir);
}

TEST_F(RoutesTest, ChangesAfterAnUploadCannotOverwriteIt) {
  auto w = Build();
  auto ok = Call(*w, "PUT", "/api/config", kAdmin, R"({"service_name":"next"})");
  ASSERT_EQ(ok.status, 204);
  // A change that raced with the upload would write the old configuration back.
  Status s = app_->save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "app save: the configuration has been replaced; restart pending");
  auto written = json::Parse(ReadFile(path_));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["service_name"], "next");
}

TEST_F(RoutesTest, ExportSendsTheStoredFileAsAttachment) {
  auto res = Call(*Build(), "GET", "/api/config/export", kAdmin);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, ReadFile(path_));
  // The attachment is named by the file's name alone, without its directory.
  EXPECT_EQ(Header(res, "Content-Disposition"), "attachment; filename=\"vexa.conf\"");
}

TEST_F(RoutesTest, ConsoleAnswersIndexPageForEveryOtherPath) {
  auto w = Build();
  std::string index(*ConsoleFiles()->ReadFile("index.html"));
  struct Case {
    const char* method;
    const char* target;
    bool body;
  };
  const Case cases[] = {
      {"GET", "/", true},       {"GET", "/index.html", true},  {"GET", "/channels/news", true},
      {"GET", "/apiary", true}, {"POST", "/somewhere", false}, {"DELETE", "/", false},
  };
  for (const auto& tc : cases) {
    auto res = Call(*w, tc.method, tc.target, nullptr);
    EXPECT_EQ(res.status, 200) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body ? index : "") << tc.method << " " << tc.target;
    EXPECT_NE(Header(res, "Content-Type").find("text/html"), std::string::npos) << tc.target;
  }
  // The page loads its script and style from files, never inline.
  EXPECT_NE(index.find(R"(<script type="module" src="/assets/app.js">)"), std::string::npos);
  EXPECT_EQ(index.find("<script>"), std::string::npos);
}

TEST_F(RoutesTest, ConsoleServesItsBuiltFiles) {
  auto w = Build();
  struct Case {
    const char* target;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/app.js", "javascript"},
      {"/assets/app.css", "text/css"},
      {"/favicon.ico", ""},
  };
  for (const auto& tc : cases) {
    auto res = Call(*w, "GET", tc.target, nullptr);
    EXPECT_EQ(res.status, 200) << tc.target;
    std::string_view path(tc.target);
    EXPECT_EQ(res.body, *ConsoleFiles()->ReadFile(path.substr(1))) << tc.target;
    EXPECT_NE(Header(res, "Content-Type").find(tc.type), std::string::npos) << tc.target;
  }
}

TEST_F(RoutesTest, UnknownApiPathsAnswerNotFound) {
  auto w = Build();
  struct Case {
    const char* method;
    const char* target;
    const char* auth;
  };
  const Case cases[] = {
      {"GET", "/api", nullptr},
      {"GET", "/api/nothing", nullptr},
      {"GET", "/api/nothing", kAdmin},
      {"GET", "/api/ott/nothing?id=x", kAdmin},
      {"POST", "/api/ott/channel/restart?id=news/hd", kAdmin},
      {"PUT", "/API/Nothing/", kObserver},
  };
  for (const auto& tc : cases) {
    auto res = Call(*w, tc.method, tc.target, tc.auth);
    EXPECT_EQ(res.status, 404) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, "Not Found") << tc.method << " " << tc.target;
    // The /api catch-alls are registered before the middleware that sets the policy, so these
    // answers carry none.
    EXPECT_EQ(Header(res, "Content-Security-Policy"), "") << tc.target;
  }
  // Known routes still answer as before.
  EXPECT_EQ(Call(*w, "GET", "/api/about", kObserver).status, 200);
  EXPECT_EQ(Call(*w, "GET", "/api/ott/channel?id=news/hd", kObserver).status, 200);
}

TEST_F(RoutesTest, ConsoleCarriesASecurityPolicyWithoutInlineScripts) {
  auto w = Build();
  for (const char* target : {"/", "/groups", "/assets/app.js"}) {
    web::RequestData r;
    r.method = "GET";
    r.target = target;
    r.remote_ip = "127.0.0.1";
    // The port is dropped from the Host header and replaced by ":*" in connect-src and media-src,
    // so the player can reach the ott server on another port.
    r.headers.push_back({"Host", "console.example:8100"});
    auto res = w->Handle(std::move(r));
    ASSERT_EQ(res.status, 200) << target;
    std::string csp = Header(res, "Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' http://console.example:* https://console.example:*;"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("media-src 'self' blob: http://console.example:*"), std::string::npos) << csp;
    EXPECT_NE(csp.find("worker-src 'self' blob:"), std::string::npos) << csp;
    EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
  }
  // API answers are not console pages.
  EXPECT_EQ(Header(Call(*w, "GET", "/api/about", kAdmin), "Content-Security-Policy"), "");
}

TEST(ConsoleSecurityPolicy, TakesOnlyAPlainHostFromTheRequest) {
  struct Case {
    const char* host;
    const char* source;  // expected in connect-src, or "" for none
  };
  const Case cases[] = {
      {"127.0.0.1:8100", "http://127.0.0.1:*"},
      {"console.example", "http://console.example:*"},
      {"[::1]:8100", "http://[::1]:*"},
      {"", ""},
      {"evil.example; script-src *", ""},
      {"a b:80", ""},
      {"[::1;x]:1", ""},
  };
  for (const auto& tc : cases) {
    std::string csp = ConsoleSecurityPolicy(tc.host);
    if (*tc.source) {
      EXPECT_NE(csp.find(tc.source), std::string::npos) << tc.host << " -> " << csp;
    } else {
      EXPECT_NE(csp.find("connect-src 'self';"), std::string::npos) << tc.host << " -> " << csp;
    }
    // The policy has 12 directives joined by 11 semicolons; a host containing ';' is refused, so
    // the count is the same for every host.
    EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 11) << tc.host << " -> " << csp;
  }
}

TEST_F(RoutesTest, ConsoleForwardsToExternalServer) {
  auto ui = web::App::New();
  ui->All("/*", [](web::Ctx& c) { return c.SendString("ui:" + c.OriginalUrl()); });
  auto ln = web::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  ASSERT_TRUE(ui->Start(**ln).ok());

  // Set before Build, because RegisterConsole chooses forwarding at registration.
  app_->ui_server_addr = "http://" + (*ln)->Addr();
  auto res = Call(*Build(), "GET", "/some/page?x=1", nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ui:/some/page?x=1");
  // Unknown API paths are the API's to answer, also with an external console.
  auto api = Call(*Build(), "GET", "/api/nothing", nullptr);
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "Not Found");

  (void)(*ln)->Close();
  ASSERT_TRUE(ui->Shutdown(std::chrono::seconds(5)).ok());
  // With the console server shut down, the forward fails and the answer is a 500 with a body.
  auto down = Call(*Build(), "GET", "/some/page", nullptr);
  EXPECT_EQ(down.status, 500);
  EXPECT_FALSE(down.body.empty());
}

}  // namespace
}  // namespace vexa::core::app
