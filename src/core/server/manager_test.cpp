/*
 * Exercises the HTTP server settings and the manager's /api/server routes. It checks how a Server
 * turns its fields into an application's limits, body caps and CORS, and how the open-file budget
 * splits the descriptor limit. It also checks how the handlers validate, save and restart. The
 * fixture wires a Manager whose save callback and restart hooks count their calls; the api restart
 * rebuilds its application through StopAndStartNext, so tests can check both answers and side
 * effects. Later tests run real listeners on port 0 and connect with a raw client. They check that
 * swaps keep or replace the socket, that ended shutdowns are joined, and that TLS is served with
 * the given certificate.
 */
#include "core/server/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "core/server/open_files.h"
#include "core/server/web/testing/client.h"

namespace vexa::core::server {
namespace {

using web::testing::RawClient;

// Collects log lines for the scope of a test.
using base::testing::LogCapture;

// Hands a request straight to the application without a socket, from the loopback address. A JSON
// Content-Type is added only when there is a body, so empty-bodied calls carry no headers.
web::ResponseData Call(const web::App& app, std::string method, std::string target, std::string body = "") {
  web::RequestData r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.remote_ip = "127.0.0.1";
  if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  return app.Handle(std::move(r));
}

TEST(ServerSettings, ExternalNameLosesSpacesSchemeAndTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"  https://tv.example.com/ ", "tv.example.com"},
      {"http://tv.example.com:8080", "tv.example.com:8080"},
      {"tv.example.com//", "tv.example.com/"},
      {"http://https://x", "x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeExternalName(in), want) << in;
}

TEST(ServerSettings, WebAppTakesLimitsFromSettingsWithDefaultsForZero) {
  struct Case {
    int64_t connlimit, read, write, idle;
    size_t want_conn;
    int64_t want_read, want_write, want_idle;
  };
  // Zero settings fall back to 5000 connections and 10-second timeouts; non-zero ones pass through
  // unchanged.
  const Case cases[] = {
      {0, 0, 0, 0, 5000, 10, 10, 10},
      {12, 3, 4, 5, 12, 3, 4, 5},
  };
  for (const auto& tc : cases) {
    Server s;
    s.serve = "ott";
    s.connlimit = tc.connlimit;
    s.read_timeout = tc.read;
    s.write_timeout = tc.write;
    s.idle_timeout = tc.idle;
    // NewWebApp builds a fresh application on each call, so each case sees only its own settings.
    auto cfg = s.NewWebApp()->GetConfig();
    EXPECT_EQ(cfg.app_name, "Vexa: ott");
    // Within the process's open-file budget, which leaves 5000 alone unless the limit is low.
    EXPECT_EQ(cfg.concurrency, std::min(tc.want_conn, ProcessOpenFiles().per_server));
    EXPECT_EQ(cfg.read_timeout, std::chrono::seconds(tc.want_read));
    EXPECT_EQ(cfg.write_timeout, std::chrono::seconds(tc.want_write));
    EXPECT_EQ(cfg.idle_timeout, std::chrono::seconds(tc.want_idle));
    // The header limit is fixed at 4096 bytes whatever the settings.
    EXPECT_EQ(cfg.header_limit, 4096u);
  }
}

// Viewers send no bodies; management requests are small, all but the whole configuration.
TEST(ServerSettings, BodyLimitsFollowTheRole) {
  struct Case {
    std::string serve, method, target;
    size_t limit;
  };
  // The limit is chosen by role first: an ott server caps every request at 4 KiB, even PUT
  // /api/config. An api server gives 64 KiB except for its listed method and path pairs, so GET
  // /api/config stays at 64 KiB while PUT gets 4 MiB.
  const Case cases[] = {
      {"ott", "GET", "/demo/index.m3u8", 4 * 1024},
      {"ott", "PUT", "/api/config", 4 * 1024},
      {"api", "POST", "/api/login", 64 * 1024},
      {"api", "PUT", "/api/server?id=api", 64 * 1024},
      {"api", "GET", "/api/config", 64 * 1024},
      {"api", "PUT", "/api/config", 4 * 1024 * 1024},
      {"api", "POST", "/api/ott/receiver/importm3u", 4 * 1024 * 1024},
      {"api", "PUT", "/api/ott/channel/exportm3u", 4 * 1024 * 1024},
      {"api", "POST", "/api/ott/receiver", 64 * 1024},
  };
  for (const auto& tc : cases) {
    Server s;
    s.serve = tc.serve;
    auto app = s.NewWebApp();
    EXPECT_EQ(app->BodyLimit(tc.method, tc.target), tc.limit)
        << tc.serve << " " << tc.method << " " << tc.target;
    // MaxBodyLimit bounds every route's limit, so no role accepts more than 4 MiB.
    EXPECT_LE(app->MaxBodyLimit(), 4u * 1024 * 1024);
  }
}

// The reserve and the servers' shares for a few limits: a common default, the lowest the
// reserve allows, and one where 5000 connections fit.
TEST(ServerSettings, OpenFileBudgetKeepsAReserve) {
  struct Case {
    uint64_t limit, reserve;
    size_t per_server, conns_of_default;
  };
  // Worked: 4096 gives a reserve of 4096/8 = 512, leaves 3584, and 3584/3 truncates to 1194. 200
  // is below the 256 floor, so nothing is left and the 16-connection floor applies. 65536 gives
  // 19114 per server, so the default 5000 fits unclipped.
  const Case cases[] = {
      {1024, 256, 256, 256},
      {200, 256, 16, 16},
      {4096, 512, 1194, 1194},
      {65536, 8192, 19114, 5000},
  };
  for (const auto& tc : cases) {
    OpenFileBudget b = BudgetFor(tc.limit);
    EXPECT_EQ(b.reserve, tc.reserve) << tc.limit;
    EXPECT_EQ(b.per_server, tc.per_server) << tc.limit;
    EXPECT_EQ(EffectiveConnLimit(0, b), tc.conns_of_default) << tc.limit;
    // Both servers full, each viewer with an archive file open: the reserve is still there.
    if (tc.limit > tc.reserve) {
      EXPECT_LE(3 * b.per_server + b.reserve, tc.limit) << tc.limit;
    }
  }
  // A configured limit below the share passes through unchanged.
  EXPECT_EQ(EffectiveConnLimit(100, BudgetFor(1024)), 100u);
  // The process's own figures: raised as far as the hard limit allows.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const OpenFileBudget& mine = ProcessOpenFiles();
  // The budget reports the soft limit in force after its one-time raise, which is never below the
  // figure the process started with.
  EXPECT_EQ(mine.limit, lim.rlim_cur);
  EXPECT_GE(mine.limit, mine.before);
}

TEST(ServerSettings, AllowedOriginsGetCorsWithCredentials) {
  Server s;
  // With several origins, the one matching the request's Origin is echoed back and credentials are
  // allowed.
  s.allow_origin = {"https://a.example", "https://b.example"};
  auto app = s.NewWebApp();
  app->Get("/x", [](web::Ctx& c) { return c.SendString("x"); });
  web::RequestData r;
  r.method = "GET";
  r.target = "/x";
  r.headers = {{"Origin", "https://b.example"}};
  auto res = app->Handle(std::move(r));
  std::string allow, creds;
  for (const auto& h : res.headers) {
    if (h.name == "Access-Control-Allow-Origin") allow = h.value;
    if (h.name == "Access-Control-Allow-Credentials") creds = h.value;
  }
  EXPECT_EQ(allow, "https://b.example");
  EXPECT_EQ(creds, "true");
}

// A manager whose api server serves the settings routes plus "/hello", rebuilt on restart.
class ManagerFixture : public ::testing::Test {
 protected:
  // Both servers bind port 0, so tests never collide on a fixed port; the system picks one when
  // the listener opens.
  void SetUp() override {
    m.Api()->serve = "api";
    m.Api()->listen = "127.0.0.1:0";
    m.Ott()->serve = "ott";
    m.Ott()->listen = "127.0.0.1:0";
    // Counts every save attempt, failed ones included; setting fail_save makes the callback return
    // an error.
    m.SetSave([this]() -> Status {
      ++saves;
      if (fail_save) return Error("disk full");
      return Ok();
    });
    // Only the api server is really rebuilt on restart: a fresh application with the same routes
    // is swapped in. The ott restart only counts, so tests that change ott see the settings change
    // without any listener swap.
    m.Api()->SetRestart([this] {
      ++restarts;
      m.Api()->StopAndStartNext(Build());
    });
    m.Ott()->SetRestart([this] { ++restarts; });
  }
  // Stops both servers so listeners opened by a test are closed before the next one runs.
  void TearDown() override { m.Stop(); }

  // Each call gives a new application carrying the settings routes of the fixture's manager plus
  // /hello.
  std::shared_ptr<web::App> Build() { return AddRoutes(m.Api()->NewWebApp()); }
  std::shared_ptr<web::App> AddRoutes(std::shared_ptr<web::App> app) {
    m.RegisterApiHandlers(*app, access);
    app->Get("/hello", [](web::Ctx& c) { return c.SendString("hello"); });
    return app;
  }

  Manager m{std::make_shared<Server>(), std::make_shared<Server>()};
  // Handed to the handlers by Build; tests that need a check set it before calling Build.
  AccessFunc access;
  std::atomic<int> saves{0};
  std::atomic<int> restarts{0};
  bool fail_save = false;
};

TEST_F(ManagerFixture, RouteErrors) {
  auto app = Build();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // Only GET and PUT are served here (406 otherwise). An absent or empty id is 400 and an unknown
  // one 404.
  const Case cases[] = {
      {"POST", "/api/server?id=api", 406, "Not Acceptable"},
      {"DELETE", "/api/server?id=ott", 406, "Not Acceptable"},
      {"GET", "/api/server", 400, "Bad Request"},
      {"GET", "/api/server?id=", 400, "Bad Request"},
      {"GET", "/api/server?id=web", 404, "Not Found"},
      {"PUT", "/api/server?id=web", 404, "Not Found"},
      {"PUT", "/api/server", 400, "Bad Request"},
  };
  for (const auto& tc : cases) {
    auto res = Call(*app, tc.method, tc.target, std::string(tc.method) == "PUT" ? "{}" : "");
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
  }
  // Refused requests neither save nor restart.
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(restarts, 0);
}

TEST_F(ManagerFixture, RoleIsCheckedBeforeTheId) {
  std::vector<bool> asked;
  // Refuses everything and records whether each check was for writing: 401 for reads, 403 for
  // writes.
  access = [&](const web::Ctx&, bool write) -> web::Status {
    asked.push_back(write);
    return web::HttpError(write ? 403 : 401);
  };
  auto app = Build();
  // The id is never looked at without access: a missing id answers 401, not 400, and an unknown
  // one 403, not 404.
  EXPECT_EQ(Call(*app, "GET", "/api/server").status, 401);
  EXPECT_EQ(Call(*app, "PUT", "/api/server?id=web", "{}").status, 403);
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

TEST_F(ManagerFixture, GetAnswersTheRecord) {
  m.Api()->external_name = "tv.example.com";
  auto res = Call(*Build(), "GET", "/api/server?id=api");
  EXPECT_EQ(res.status, 200);
  // listen is always written; the zero timeouts and connlimit and the other unset fields are left
  // out.
  EXPECT_EQ(res.body, R"({"listen":"127.0.0.1:0","serve":"api","external_name":"tv.example.com"})");
}

TEST_F(ManagerFixture, PutCopiesSettingsKeepsRoleSavesAndRestarts) {
  auto app = Build();
  auto res = Call(
      *app, "PUT", "/api/server?id=ott",
      R"({"listen":"127.0.0.1:0","serve":"api","connlimit":7,"external_name":" https://tv.example.com/ "})");
  // The role in the body is ignored, so ott stays ott. The external name is stored normalised, and
  // one PUT means exactly one save and one restart.
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(m.Ott()->serve, "ott");
  EXPECT_EQ(m.Ott()->connlimit, 7);
  EXPECT_EQ(m.Ott()->external_name, "tv.example.com");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(restarts, 1);
}

TEST_F(ManagerFixture, FailedSaveAnswers500KeepsThePreviousSettingsAndStillRebuilds) {
  fail_save = true;
  auto res = Call(*Build(), "PUT", "/api/server?id=ott", R"({"listen":"127.0.0.1:0","connlimit":9})");
  // A failed save leaves the running settings as they were (connlimit still 0), yet the server is
  // restarted all the same.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error");
  EXPECT_EQ(m.Ott()->connlimit, 0);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(restarts, 1);
}

TEST_F(ManagerFixture, BadBodyChangesNothing) {
  // A listen that is not a string fails parsing: 500 with an error text, before any save or
  // restart.
  auto res = Call(*Build(), "PUT", "/api/server?id=ott", R"({"listen": 5})");
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.body.empty());
  EXPECT_EQ(m.Ott()->listen, "127.0.0.1:0");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(restarts, 0);
}

TEST_F(ManagerFixture, PortInUseIsRefusedUnlessUnchanged) {
  auto taken = web::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string addr = (*taken)->Addr();
  auto app = Build();

  auto res = Call(*app, "PUT", "/api/server?id=ott", R"({"listen":")" + addr + R"("})");
  // A port held by another socket is answered 422 with a per-field JSON message, and nothing is
  // saved.
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, R"({"listen":"requested port is not available"})");
  EXPECT_EQ(m.Ott()->listen, "127.0.0.1:0");
  EXPECT_EQ(saves, 0);

  // The server's own address is not tested again, though the port is in use.
  m.Ott()->listen = addr;
  // Once listen equals the server's current address, the port check is skipped and the PUT
  // succeeds.
  res = Call(*app, "PUT", "/api/server?id=ott", R"({"listen":")" + addr + R"(","connlimit":3})");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(m.Ott()->connlimit, 3);
}

TEST_F(ManagerFixture, UnreadableCertificateIsRefused) {
  LogCapture logs;
  auto res = Call(
      *Build(), "PUT", "/api/server?id=ott",
      R"({"listen":"127.0.0.1:0","crt_enable":true,"crt_chain":"/nonexistent/chain.pem","crt_key":"/nonexistent/key.pem"})");
  // The certificate is checked before saving. The answer is 422 with the error as a JSON string, a
  // single line ending in a newline, also written to the log; crt_enable stays off.
  EXPECT_EQ(res.status, 422);
  auto text = json::Parse(res.body);
  ASSERT_TRUE(text.ok()) << res.body;
  ASSERT_TRUE(text->is_string());
  std::string line = text->get<std::string>();
  EXPECT_TRUE(line.starts_with("Update server certificate: ")) << line;
  EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_FALSE(m.Ott()->crt_enable);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(logs.Has("Update server certificate: "));
}

TEST_F(ManagerFixture, ListenChangeAnswersOnOldAddressThenServesOnlyOnNew) {
  // Routes go on the application Start will use, so the live server already answers /hello.
  AddRoutes(m.Api()->WebApp());
  m.Api()->Start();
  std::string old_addr = m.Api()->Addr();
  ASSERT_FALSE(old_addr.empty());
  // The port is whatever follows the last colon of the bound address.
  uint16_t old_port = static_cast<uint16_t>(std::stoi(old_addr.substr(old_addr.rfind(':') + 1)));

  {
    RawClient c(old_port);
    ASSERT_TRUE(c.Connected());
    auto hello = c.Roundtrip(web::testing::Get("/hello"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "hello");
    // Port 0 again: the system picks a port other than the one still open here.
    std::string body = R"({"listen":"127.0.0.1:0"})";
    // The PUT goes over the very connection to the old address, and its 204 still comes back on
    // it.
    auto res = c.Roundtrip(
        "PUT /api/server?id=api HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  EXPECT_EQ(restarts, 1);
  const std::string new_addr = m.Api()->Addr();
  ASSERT_NE(new_addr, "");
  ASSERT_NE(new_addr, old_addr);
  uint16_t new_port = static_cast<uint16_t>(std::stoi(new_addr.substr(new_addr.rfind(':') + 1)));

  RawClient fresh(new_port);
  ASSERT_TRUE(fresh.Connected());
  auto hello = fresh.Roundtrip(web::testing::Get("/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");

  // The old listener is closed: a connect to its port is refused.
  RawClient old(old_port);
  EXPECT_FALSE(old.Connected());
}

// With port 0 in `listen`, the log is where the chosen port is told: one line per listener
// opened, with the address actually bound, at the start and after every swap.
TEST_F(ManagerFixture, EveryOpenedListenerLogsTheAddressItBound) {
  LogCapture logs;
  // Keeps only the stderr log lines that carry the listening message.
  auto listening = [&] {
    std::vector<std::string> lines;
    for (const auto& line : logs.ErrLines()) {
      if (line.find(" listening on ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  AddRoutes(m.Api()->WebApp());
  m.Api()->Start();
  const std::string first = m.Api()->Addr();
  ASSERT_TRUE(first.starts_with("127.0.0.1:")) << first;
  ASSERT_NE(first, "127.0.0.1:0");
  auto lines = listening();
  ASSERT_EQ(lines.size(), 1u) << logs.All();
  EXPECT_TRUE(lines[0].ends_with(" Server api listening on " + first + "\n")) << lines[0];

  // The ott server's own start adds the second line.
  m.Ott()->Start();
  // A swap on the same settings keeps the listener: nothing new is opened or logged.
  m.Api()->StopAndStartNext(Build());
  EXPECT_EQ(m.Api()->Addr(), first);
  ASSERT_EQ(listening().size(), 2u) << logs.All();
  // Saved settings open a new one.
  m.Api()->ReopenListenerAtNextSwap();
  m.Api()->StopAndStartNext(Build());
  const std::string second = m.Api()->Addr();
  ASSERT_NE(second, "");
  lines = listening();
  ASSERT_EQ(lines.size(), 3u) << logs.All();
  // Lines keep the order in which listeners opened: api, then ott, then the reopened api.
  EXPECT_TRUE(lines[1].ends_with(" Server ott listening on " + m.Ott()->Addr() + "\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" Server api listening on " + second + "\n")) << lines[2];

  // The logged port is the one that answers.
  const uint16_t port = static_cast<uint16_t>(std::stoi(second.substr(second.rfind(':') + 1)));
  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  auto hello = c.Roundtrip(web::testing::Get("/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
}

// Every channel change swaps the ott application. Viewers connecting meanwhile must notice
// nothing: the new application takes the listening socket over, so no connect is refused, no
// connection waiting in the queue is reset, and a connection the old application had just
// accepted is still answered.
TEST_F(ManagerFixture, ASwapKeepsTheListeningSocket) {
  AddRoutes(m.Api()->WebApp());
  m.Api()->Start();
  const std::string addr = m.Api()->Addr();
  ASSERT_FALSE(addr.empty());
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  std::atomic<bool> done{false};
  std::atomic<int> asked{0}, refused{0}, unanswered{0};
  // Each viewer opens a new connection per request until done is set. It counts connects refused
  // and requests not answered with hello.
  auto viewer = [&] {
    while (!done.load()) {
      RawClient c(port);
      ++asked;
      if (!c.Connected()) {
        ++refused;
        continue;
      }
      auto hello = c.Roundtrip(web::testing::Get("/hello"));
      if (!hello || hello->status != 200 || hello->body != "hello") ++unanswered;
    }
  };
  std::jthread v1(viewer), v2(viewer);
  for (int i = 0; i < 30; ++i) {
    const int before = asked.load();
    m.Api()->StopAndStartNext(Build());
    // The settings are the same each time, so the listener and its address are kept.
    EXPECT_EQ(m.Api()->Addr(), addr) << "swap " << i;
    // Let the viewers meet the new application before the next swap.
    ASSERT_TRUE(base::testing::WaitFor([&] { return asked.load() >= before + 4; }, std::chrono::seconds(20)));
  }
  done = true;
  // Joined before the counters are read, so no viewer is still counting.
  v1.join();
  v2.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(unanswered.load(), 0) << "of " << asked.load();
}

// Every channel change swaps the ott application, so a service running for months shuts down
// many thousands of them. Each ended shutdown's thread is joined at the next swap: one never
// joined keeps its stack for the life of the process.
TEST_F(ManagerFixture, EndedShutdownsAreJoinedAtTheNextSwap) {
  AddRoutes(m.Api()->WebApp());
  m.Api()->Start();
  // Each swap first joins and drops the shutdowns that have already ended, then adds its own.
  for (int i = 0; i < 20; ++i) {
    m.Api()->StopAndStartNext(Build());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 5 ms, for up to 20 s, until no shutdown is still running.
    while (m.Api()->shutdowns().running > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(m.Api()->shutdowns().running, 0u) << "swap " << i;
  }
  // The last one ended after its swap; it is joined at the next.
  EXPECT_EQ(m.Api()->shutdowns().kept, 1u);
}

TEST_F(ManagerFixture, StopClosesTheListener) {
  m.Api()->Start();
  std::string addr = m.Api()->Addr();
  ASSERT_FALSE(addr.empty());
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Manager::Stop closes the api listener at once, so Addr turns empty and connects fail.
  m.Stop();
  EXPECT_EQ(m.Api()->Addr(), "");
  RawClient c(port);
  EXPECT_FALSE(c.Connected());
}

TEST(ServerStart, TakenPortOrBadCertificateLeavesTheServerIdle) {
  auto taken = web::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  struct Case {
    const char* name;
    std::string listen;
    bool tls;
    const char* log;
  };
  // Taken port: the plain open in NewListener fails. Missing certificate: the port opens but the
  // certificate check fails, which NewListener logs. Either way Start logs its own line and never
  // reaches the listening message.
  const Case cases[] = {
      {"port in use", (*taken)->Addr(), false, "Server Listen: "},
      {"missing certificate", "127.0.0.1:0", true, "ServerListener NewListener: "},
  };
  for (const auto& tc : cases) {
    LogCapture logs;
    Server s;
    s.serve = "ott";
    s.listen = tc.listen;
    s.crt_enable = tc.tls;
    if (tc.tls) {
      s.crt_chain = "/nonexistent/chain.pem";
      s.crt_key = "/nonexistent/key.pem";
    }
    s.Start();
    // No listener is kept, so Addr stays empty.
    EXPECT_EQ(s.Addr(), "") << tc.name;
    EXPECT_TRUE(logs.Has(tc.log)) << tc.name;
    EXPECT_TRUE(logs.Has("Server Listen: ")) << tc.name;
    EXPECT_FALSE(logs.Has(" listening on ")) << tc.name;
    s.Stop();
  }
}

TEST(ServerStart, TlsListenerServesWithTheCertificate) {
  char tmpl[] = "/tmp/vexa-srv-XXXXXX";
  // A fresh private directory under /tmp for the key and certificate, removed at the end.
  std::string dir = ::mkdtemp(tmpl);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir +
                    "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1";
  // A self-signed certificate for localhost, valid one day, with an unencrypted key.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Server s;
  s.serve = "ott";
  s.listen = "127.0.0.1:0";
  s.crt_enable = true;
  s.crt_chain = dir + "/c.pem";
  s.crt_key = dir + "/k.pem";
  s.WebApp()->Get("/hello", [](web::Ctx& c) { return c.SendString("hello over tls"); });
  s.Start();
  const std::string addr = s.Addr();
  ASSERT_NE(addr, "");
  const std::string port = addr.substr(addr.rfind(':') + 1);

  // curl trusts only our certificate: an answer means the server spoke TLS with it.
  auto curl = [&](const std::string& scheme, const std::string& out) {
    std::string cmd = "curl -s --noproxy '*' --max-time 10 --cacert " + dir +
                      "/c.pem --resolve localhost:" + port + ":127.0.0.1 -o " + out + " -w '%{http_code}' " +
                      scheme + "://localhost:" + port + "/hello > " + out + ".code 2>/dev/null";
    (void)std::system(cmd.c_str());
    // Missing files read as empty strings, so a failed curl simply gives no "200".
    std::ifstream code(out + ".code"), body(out);
    std::stringstream c, b;
    c << code.rdbuf();
    b << body.rdbuf();
    return std::make_pair(c.str(), b.str());
  };
  EXPECT_EQ(curl("https", dir + "/tls"), std::make_pair(std::string("200"), std::string("hello over tls")));
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_NE(curl("http", dir + "/plain").first, "200");
  s.Stop();

  // Without crt_enable the same files give a plain listener.
  s.crt_enable = false;
  // NewListener only opens a socket; with crt_enable off the certificate paths are ignored.
  auto plain = s.NewListener("tcp", s.listen);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->Get().Tls());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::core::server
