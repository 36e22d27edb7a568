// The engine over real sockets: answers and their Date header, limits, time limits, graceful
// shutdown, swapping applications on one listener, TLS, streamed bodies and forwarding.

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/testing/testing.h"
#include "core/server/web/app.h"
#include "core/server/web/middleware.h"
#include "core/server/web/testing/client.h"
#include "transport/http/client.h"

namespace vexa::core::server::web {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitFor;
using testing::Get;
using testing::RawClient;

std::shared_ptr<Listener> OpenLocal(const TlsFiles* tls = nullptr) {
  auto ln = Listener::Open("127.0.0.1:0", tls);
  EXPECT_TRUE(ln.ok()) << ln.error().Text();
  return *ln;
}

// Serves an app on a fresh local listener for the length of a test.
struct Served {
  std::shared_ptr<App> app;
  std::shared_ptr<Listener> ln;
  explicit Served(std::shared_ptr<App> a, const TlsFiles* tls = nullptr)
      : app(std::move(a)), ln(OpenLocal(tls)) {
    auto st = app->Start(*ln);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
  ~Served() {
    (void)ln->Close();
    (void)app->Shutdown(2s);
  }
  uint16_t Port() const { return ln->Port(); }
};

TEST(Engine, AnswersWithDateKeepAliveAndHead) {
  auto app = App::New();
  app->Get("/hello", [](Ctx& c) { return c.SendString("hello " + c.RemoteIp()); });
  app->Post("/echo", [](Ctx& c) { return c.Send(c.Body(), "application/octet-stream"); });
  Served s(app);
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  auto a = c.Roundtrip(Get("/hello"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello 127.0.0.1");
  EXPECT_EQ(a->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      a->Header("date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << a->Header("date");
  // The same connection serves the next requests (keep-alive), including a HEAD and a 404.
  auto h = c.Roundtrip("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("content-length"), "15");
  std::string body(100000, 'x');
  auto e = c.Roundtrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, body);
  auto n = c.Roundtrip(Get("/missing"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, "Cannot GET /missing");
  EXPECT_FALSE(n->Header("date").empty());
  // Two pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(Get("/hello") + Get("/missing")));
  auto p1 = c.Read(), p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->status, 200);
  EXPECT_EQ(p2->status, 404);
}

// Requests that arrive together are answered one after another in their order, however many
// come in one piece; a header that arrives in parts is waited for.
TEST(Engine, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  auto app = App::New();
  app->Get("/n/:i", [](Ctx& c) { return c.SendString(fmt::format("n {}", c.Params("i"))); });
  Served s(app);
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  constexpr int kRequests = 60;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += Get(fmt::format("/n/{}", i));
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, fmt::format("n {}", i));
  }
  // A header cut in the middle of a line, and one whose end comes with the next request.
  const std::string split = Get("/n/a");
  for (size_t cut : {size_t(3), split.size() - 1}) {
    ASSERT_TRUE(c.Send(split.substr(0, cut)));
    EXPECT_FALSE(c.Read(false, 100ms).has_value());
    ASSERT_TRUE(c.Send(split.substr(cut) + Get("/n/b")));
    auto a = c.Read(), b = c.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "n a");
    EXPECT_EQ(b->body, "n b");
  }
}

TEST(Engine, OversizedAndMalformedRequestsGetCleanAnswers) {
  auto app = App::New();
  app->All("*", [](Ctx& c) { return c.SendString("ok"); });
  Served s(app);
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"header over 4096 bytes", "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n",
       431},
      {"body over 4 MiB", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4194305\r\n\r\n", 413},
      {"bad request line", "BLAH\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.Port());
    auto r = c.Roundtrip(tc.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A body of exactly the limit is accepted.
  RawClient big(s.Port());
  auto ok = big.Roundtrip("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n" +
                          std::string(4194304, 'b'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The server still serves after all that.
  RawClient after(s.Port());
  auto r = after.Roundtrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Engine, ConnectionLimitRefusesWith503Text) {
  Config cfg;
  cfg.concurrency = 40;
  auto app = App::New(cfg);
  app->Get("/", [](Ctx& c) { return c.SendString("in"); });
  Served s(app);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawClient>(s.Port()));
    auto r = held.back()->Roundtrip(Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(app->stats().open, 40u);
  EXPECT_EQ(app->stats().accepted, 40u);
  EXPECT_EQ(app->stats().refused, 0u);
  RawClient over(s.Port());
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kConcurrencyLimitText);
  EXPECT_FALSE(refused->Header("date").empty());
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(app->stats().refused, 1u);
  EXPECT_EQ(app->stats().accepted, 40u);
  // The held connections are still served; once one leaves, a newcomer gets in.
  auto again = held[0]->Roundtrip(Get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  held.pop_back();
  ASSERT_TRUE(WaitFor([&] { return app->stats().open == 39; }));
  RawClient next(s.Port());
  auto r = next.Roundtrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EngineStats after = app->stats();
  EXPECT_EQ(after.open, 40u);
  EXPECT_EQ(after.accepted, 41u);
  EXPECT_EQ(after.refused, 1u);
}

TEST(Engine, AnswersAreCountedByStatusClass) {
  auto app = App::New(Config{});
  app->Get("/ok", [](Ctx& c) { return c.SendString("in"); });
  app->Get("/gone", [](Ctx&) -> Status { return HttpError(404); });
  app->Get("/fail", [](Ctx&) -> Status { return HttpError(503); });
  Served s(app);
  RawClient client(s.Port());
  // One keep-alive connection: every answer on it counts, a refusal at the limit would not.
  const char* targets[] = {"/ok", "/ok", "/ok", "/gone", "/nowhere", "/fail"};
  for (const char* t : targets) {
    auto r = client.Roundtrip(Get(t));
    ASSERT_TRUE(r) << t;
  }
  const std::array<uint64_t, 5> want = {0, 3, 0, 2, 1};
  EXPECT_EQ(app->stats().answers, want);
}

// Sends `request` on a fresh connection and returns every byte that comes back until the
// server closes it.
std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 20, .tv_usec = 0};  // only keeps a broken build from hanging
  std::string got;
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// Answers count under the route class their handler named (an error answer and a deferred one
// keep it), the rest under "other"; the bytes sent are exactly the bytes the clients took.
TEST(Engine, AnswersAreCountedByRouteClassAndBytesSent) {
  auto app = App::New();
  app->SetRouteClasses({"pages", "feeds"});
  auto chunk = std::make_shared<std::string>(200 * 1024, 'c');
  app->Get("/page", [](Ctx& c) {
    c.SetRouteClass(0);
    return c.SendString("a page");
  });
  app->Get("/stream", [chunk](Ctx& c) {
    c.SetRouteClass(0);
    auto left = std::make_shared<int>(3);
    return c.SendStream([chunk, left]() -> Result<std::optional<Chunk>> {
      if ((*left)-- <= 0) return std::optional<Chunk>();
      Chunk out;
      out.buffers.emplace_back(reinterpret_cast<const uint8_t*>(chunk->data()), chunk->size());
      out.owner = chunk;
      return std::optional<Chunk>(std::move(out));
    });
  });
  app->Get("/feed/broken", [](Ctx& c) -> Status {
    c.SetRouteClass(1);
    return HttpError(503);
  });
  app->Get("/feed/later", [](Ctx& c) {
    c.SetRouteClass(1);
    return c.Defer([](Ctx& w) { return w.SendString("later"); });
  });
  app->Get("/unnamed", [](Ctx& c) { return c.SendString("x"); });
  app->Get("/beyond", [](Ctx& c) {
    c.SetRouteClass(7);  // not a class the application named
    return c.SendString("y");
  });
  Served s(app);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /page HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /feed/broken HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 503},
      {"GET /feed/later HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /unnamed HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /beyond HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  uint64_t received = 0;
  for (const Case& c : cases) {
    const std::string raw = RawExchange(s.Port(), c.request);
    auto r = testing::ParseResponse(raw);
    ASSERT_TRUE(r) << c.request << raw;
    EXPECT_EQ(r->status, c.status) << c.request;
    received += raw.size();
  }
  EngineStats st = app->stats();
  ASSERT_EQ(st.routes.size(), 3u);
  EXPECT_EQ(st.routes[0].name, "pages");
  EXPECT_EQ(st.routes[1].name, "feeds");
  EXPECT_EQ(st.routes[2].name, "other");
  using Classes = std::array<uint64_t, 5>;
  EXPECT_EQ(st.routes[0].answers, (Classes{0, 2, 0, 0, 0}));
  EXPECT_EQ(st.routes[1].answers, (Classes{0, 1, 0, 0, 1}));
  EXPECT_EQ(st.routes[2].answers, (Classes{0, 2, 0, 2, 0}));
  EXPECT_GT(received, 3 * chunk->size());
  EXPECT_EQ(st.sent, received);
}

// The production figure: the default limit holds 5,000 idle keep-alive connections and refuses
// the next one with the 503 text.
TEST(Engine, DefaultLimitHoldsFiveThousandKeepAliveConnections) {
  constexpr size_t kLimit = 5000;
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * kLimit + 200;  // both ends of every connection live in this process
  if (lim.rlim_cur < need) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
      GTEST_SKIP() << "open-file limit too low: " << lim.rlim_max;
    struct rlimit raised = lim;
    raised.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Config cfg;
  ASSERT_EQ(cfg.concurrency, kLimit);
  cfg.idle_timeout = std::chrono::minutes(5);  // idle, but not cut while the test fills up
  auto app = App::New(cfg);
  app->Get("/", [](Ctx& c) { return c.SendString("in"); });
  Served s(app);
  std::vector<std::unique_ptr<RawClient>> held;
  held.reserve(kLimit);
  for (size_t i = 0; i < kLimit; ++i) {
    held.push_back(std::make_unique<RawClient>(s.Port()));
    auto r = held.back()->Roundtrip(Get("/"));
    ASSERT_TRUE(r) << "connection " << i;
    ASSERT_EQ(r->status, 200) << "connection " << i;
  }
  EXPECT_EQ(app->stats().open, kLimit);
  RawClient over(s.Port());
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kConcurrencyLimitText);
  // The first connection is still open and served after all that.
  auto again = held.front()->Roundtrip(Get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Engine, SlowAndIdleClientsAreCut) {
  // Each limit is short only where the test waits for it to cut: a slow machine never makes a
  // request that should pass run out of time.
  Config cfg;
  cfg.read_timeout = 300ms;
  cfg.idle_timeout = 30s;
  auto app = App::New(cfg);
  app->Get("/", [](Ctx& c) { return c.SendString("ok"); });
  Served s(app);
  Config idle_cfg;
  idle_cfg.read_timeout = 30s;
  idle_cfg.idle_timeout = 300ms;
  auto idle_app = App::New(idle_cfg);
  idle_app->Get("/", [](Ctx& c) { return c.SendString("ok"); });
  Served idle_s(idle_app);

  // A client that dribbles its header one byte at a time never completes a request.
  RawClient slow(s.Port());
  std::string request = Get("/", "X-Long: " + std::string(200, 'z') + "\r\n");
  bool cut = false;
  for (size_t i = 0; i < request.size() && !cut; ++i) {
    if (!slow.Send(request.substr(i, 1))) {
      cut = true;
      break;
    }
    cut = slow.WaitClosed(50ms);
  }
  EXPECT_TRUE(cut || slow.WaitClosed(5s));
  EXPECT_FALSE(slow.Read(false, 100ms).has_value());

  // A client that connects and sends nothing is cut too.
  RawClient silent(s.Port());
  EXPECT_TRUE(silent.WaitClosed(5s));

  // A kept-alive connection is closed after its idle limit.
  RawClient idle(idle_s.Port());
  auto r = idle.Roundtrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return app->stats().open == 0; }));
  EXPECT_TRUE(WaitFor([&] { return idle_app->stats().open == 0; }));
}

TEST(Engine, GracefulShutdownLetsRequestsFinish) {
  auto app = App::New();
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  app->Get("/slow", [&entered, release_f](Ctx& c) {
    entered.set_value();
    release_f.wait();
    return c.SendString("finished");
  });
  app->Get("/", [](Ctx& c) { return c.SendString("ok"); });
  auto ln = OpenLocal();
  ASSERT_TRUE(app->Start(*ln).ok());
  uint16_t port = ln->Port();

  RawClient idle(port);
  ASSERT_TRUE(idle.Roundtrip(Get("/")));
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  entered.get_future().wait();

  ASSERT_TRUE(ln->Close().ok());
  auto shutdown = std::async(std::launch::async, [&] { return app->Shutdown(10s); });
  // The idle keep-alive connection is closed at once; new connections are refused.
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_FALSE(RawClient(port).Connected());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);  // still waiting for /slow

  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  auto st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().Text();
  // A shut down application does not serve again.
  auto ln2 = OpenLocal();
  EXPECT_FALSE(app->Start(*ln2).ok());
}

// A connection taken in just before a shutdown has not sent its request yet, or the request is
// on its way: closing it would reset the request. Its first request is answered, with the close.
TEST(Engine, ShutdownAnswersTheFirstRequestOfANewConnection) {
  auto app = App::New();
  app->Get("/", [](Ctx& c) { return c.SendString("ok"); });
  auto ln = OpenLocal();
  ASSERT_TRUE(app->Start(*ln).ok());
  const uint16_t port = ln->Port();
  RawClient idle(port);
  ASSERT_TRUE(idle.Roundtrip(Get("/")));
  RawClient fresh(port);
  ASSERT_TRUE(fresh.Connected());
  ASSERT_TRUE(WaitFor([&] { return app->stats().open == 2; }));

  auto shutdown = std::async(std::launch::async, [&] { return app->Shutdown(10s); });
  // The kept-alive connection is closed as the shutdown tells the connections; the new one,
  // told at the same time, stays.
  EXPECT_TRUE(idle.WaitClosed(5s));
  std::this_thread::sleep_for(100ms);
  auto r = fresh.Roundtrip(Get("/"));
  ASSERT_TRUE(r) << "the first request of a new connection went unanswered";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(fresh.EndsCleanly());
  auto st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().Text();
}

TEST(Engine, ShutdownPastGracePeriodCutsAndReports) {
  auto app = App::New();
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  app->Get("/stuck", [&entered, release_f](Ctx& c) {
    entered.set_value();
    release_f.wait();
    return c.SendString("late");
  });
  auto ln = OpenLocal();
  ASSERT_TRUE(app->Start(*ln).ok());
  RawClient busy(ln->Port());
  ASSERT_TRUE(busy.Send(Get("/stuck")));
  entered.get_future().wait();
  std::promise<std::chrono::steady_clock::time_point> shutting;
  auto shutdown = std::async(std::launch::async, [&] {
    shutting.set_value(std::chrono::steady_clock::now());
    return app->Shutdown(100ms);
  });
  // The grace period passes while the handler is stuck (counted from when the shutdown began,
  // however late its thread ran); once the handler returns, the connection is cut.
  std::this_thread::sleep_until(shutting.get_future().get() + 300ms);
  release.set_value();
  auto st = shutdown.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(busy.WaitClosed());
}

TEST(Engine, SwapApplicationOnOpenListener) {
  auto one = App::New();
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  one->Get("/", [](Ctx& c) { return c.SendString("one"); });
  one->Get("/slow", [&entered, release_f](Ctx& c) {
    entered.set_value();
    release_f.wait();
    return c.SendString("one finished");
  });
  auto two = App::New();
  two->Get("/", [](Ctx& c) { return c.SendString("two"); });

  auto ln = OpenLocal();
  ASSERT_TRUE(one->Start(*ln).ok());
  RawClient busy(ln->Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  entered.get_future().wait();

  ASSERT_TRUE(two->Start(*ln).ok());
  auto old_down = std::async(std::launch::async, [&] { return one->Shutdown(10s); });
  for (int i = 0; i < 3; ++i) {
    RawClient fresh(ln->Port());
    auto r = fresh.Roundtrip(Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "two");
  }
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one finished");
  EXPECT_TRUE(old_down.get().ok());
  RawClient after(ln->Port());
  auto again = after.Roundtrip(Get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "two");
  (void)ln->Close();
  EXPECT_TRUE(two->Shutdown(2s).ok());
}

TEST(Engine, ListenerReopensOnSamePortAfterClose) {
  auto app = App::New();
  app->Get("/", [](Ctx& c) { return c.SendString("first"); });
  auto ln = OpenLocal();
  ASSERT_TRUE(app->Start(*ln).ok());
  std::string addr = ln->Addr();
  ASSERT_TRUE(ln->Close().ok());
  EXPECT_TRUE(ln->Close().ok());  // a second close does nothing
  auto again = Listener::Open(addr);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto next = App::New();
  next->Get("/", [](Ctx& c) { return c.SendString("second"); });
  ASSERT_TRUE(next->Start(**again).ok());
  RawClient c((*again)->Port());
  auto r = c.Roundtrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");
  EXPECT_TRUE(app->Shutdown(2s).ok());
  (void)(*again)->Close();
  EXPECT_TRUE(next->Shutdown(2s).ok());

  // Bad addresses and a taken port fail with a readable error.
  auto held = OpenLocal();
  for (std::string bad :
       std::vector<std::string>{"127.0.0.1", "127.0.0.1:70000", "256.1.1.1:80", held->Addr()}) {
    auto r2 = Listener::Open(bad);
    ASSERT_FALSE(r2.ok()) << bad;
    EXPECT_NE(r2.error().Text().find(bad), std::string::npos) << r2.error().Text();
  }
}

TEST(Engine, StreamedBodyFromSharedBuffers) {
  auto app = App::New();
  auto blocks = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{std::string(385024, 'a'), "", std::string(1000, 'b'), "tail"});
  std::atomic<int> done_calls{0};
  app->Get("/seg.ts", [&](Ctx& c) {
    c.Set("Content-Type", "video/mp2t");
    auto index = std::make_shared<size_t>(0);
    return c.SendStream(
        [blocks, index]() -> Result<std::optional<Chunk>> {
          if (*index >= blocks->size()) return std::optional<Chunk>();
          const std::string& b = (*blocks)[(*index)++];
          Chunk chunk;
          chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
          chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size() / 2);
          chunk.owner = blocks;
          return std::optional<Chunk>(std::move(chunk));
        },
        [&done_calls] { ++done_calls; });
  });
  app->Get("/broken", [&](Ctx& c) {
    auto n = std::make_shared<int>(0);
    return c.SendStream(
        [n]() -> Result<std::optional<Chunk>> {
          static const std::string first = "first part";
          if ((*n)++ == 0) {
            Chunk chunk;
            chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(first.data()), first.size());
            return std::optional<Chunk>(std::move(chunk));
          }
          return Error("archive read failed");
        },
        [&done_calls] { ++done_calls; });
  });
  Served s(app);
  std::string expected;
  for (const auto& b : *blocks) expected += b + b.substr(0, b.size() / 2);

  RawClient c(s.Port());
  auto r = c.Roundtrip(Get("/seg.ts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->chunked);
  EXPECT_TRUE(r->Header("content-length").empty());
  EXPECT_EQ(r->Header("content-type"), "video/mp2t");
  EXPECT_EQ(r->body.size(), expected.size());
  EXPECT_TRUE(r->body == expected);
  // The connection stays usable after a streamed answer.
  auto h = c.Roundtrip("HEAD /seg.ts HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  ASSERT_TRUE(WaitFor([&] { return done_calls == 2; }));

  // A producer failure cuts the connection: the client cannot take a short body for a whole one.
  RawClient b(s.Port());
  ASSERT_TRUE(b.Send(Get("/broken")));
  EXPECT_FALSE(b.Read().has_value());
  ASSERT_TRUE(WaitFor([&] { return done_calls == 3; }));
  // Every copy of the buffers' owner is released once the streams are over.
  EXPECT_TRUE(WaitFor([&] { return blocks.use_count() == 1; }));
}

struct CurlAnswer {
  long status = 0;
  std::string body;
  std::string error;
};

CurlAnswer CurlGet(const std::string& url, const std::string& ca = "", const std::string& resolve = "") {
  CurlAnswer a;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* res = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (res) curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = err;
  }
  curl_slist_free_all(res);
  curl_easy_cleanup(h);
  return a;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vexa-web-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool MakeCert(const TempDir& dir, const std::string& name) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout " +
      dir / (name + ".key") + " -out " + dir / (name + ".crt") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(Engine, TlsFromPemFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeCert(dir, "a"));
  ASSERT_TRUE(MakeCert(dir, "b"));
  TlsFiles files{dir / "a.crt", dir / "a.key"};
  ASSERT_TRUE(CheckCertificate(files).ok());

  auto app = App::New();
  app->Get("/", [](Ctx& c) { return c.SendString(c.Secure() ? "secure " + c.Protocol() : "plain"); });
  Served s(app, &files);
  ASSERT_TRUE(s.ln->Tls());
  std::string port = std::to_string(s.Port());
  auto ok = CurlGet("https://localhost:" + port + "/", dir / "a.crt", "localhost:" + port + ":127.0.0.1");
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "secure https");
  // The certificate really is the one loaded: a client trusting only another one refuses it.
  auto other = CurlGet("https://localhost:" + port + "/", dir / "b.crt", "localhost:" + port + ":127.0.0.1");
  EXPECT_EQ(other.status, 0);
  // Plain HTTP on the TLS port gets no answer, and the server keeps serving.
  RawClient plain(s.Port());
  EXPECT_FALSE(plain.Roundtrip(Get("/")).has_value());
  auto again = CurlGet("https://localhost:" + port + "/", dir / "a.crt", "localhost:" + port + ":127.0.0.1");
  EXPECT_EQ(again.status, 200) << again.error;

  struct Bad {
    TlsFiles files;
    std::string mentions;
  } bad[] = {
      {{dir / "missing.crt", dir / "a.key"}, "missing.crt"},
      {{dir / "a.crt", dir / "missing.key"}, "missing.key"},
      {{dir / "a.crt", dir / "b.key"}, "b.key"},  // a key of another certificate
      {{dir / "a.key", dir / "a.key"}, "a.key"},
  };
  for (const auto& b : bad) {
    auto st = CheckCertificate(b.files);
    ASSERT_FALSE(st.ok()) << b.mentions;
    EXPECT_NE(st.error().Text().find(b.mentions), std::string::npos) << st.error().Text();
    auto ln = Listener::Open("127.0.0.1:0", &b.files);
    EXPECT_FALSE(ln.ok());
  }
}

TEST(Engine, ForwardsToAnotherServer) {
  auto backend = App::New();
  backend->All("*", [](Ctx& c) {
    c.Set("X-Backend", "yes");
    c.SetStatus(c.Path() == "/missing" ? 404 : 201);
    return c.Send(c.Method() + " " + c.OriginalUrl() + " " + std::string(c.Get("X-Token")) + " " + c.Body(),
                  "text/x-echo");
  });
  Served b(backend);
  std::string base = "http://127.0.0.1:" + std::to_string(b.Port());

  auto front = App::New();
  front->Get("/api/own", [](Ctx& c) { return c.SendString("own"); });
  front->Use(ForwardTo(base));
  Served f(front);
  RawClient c(f.Port());
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Get("/app/page?x=1%202&y", "X-Token: t1\r\n"), 201, "GET /app/page?x=1%202&y t1 "},
      {"POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ndata", 201, "POST /submit  data"},
      {Get("/missing"), 404, "GET /missing  "},
      {Get("/api/own"), 200, "own"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto r = c.Roundtrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status != 200) {
      EXPECT_EQ(r->Header("x-backend"), "yes");
      EXPECT_EQ(r->Header("content-type"), "text/x-echo");
    }
  }

  // An unreachable server: 500 with the failure's text.
  auto closed = OpenLocal();
  std::string dead = "http://127.0.0.1:" + std::to_string(closed->Port());
  (void)closed->Close();
  auto lost = App::New();
  lost->Use(ForwardTo(dead, 2s));
  Served l(lost);
  RawClient lc(l.Port());
  auto r = lc.Roundtrip(Get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "forward: Couldn't connect to server");
}

}  // namespace
}  // namespace vexa::core::server::web

namespace vexa::core::server::web {
namespace {

// A handler that defers waits on a worker thread: with a single engine thread, other requests
// are served meanwhile, the deferred answer keeps the headers set before Defer, and a shutdown
// waits for it.
TEST(Engine, DeferredAnswerLeavesConnectionThreadsFree) {
  Config cfg;
  cfg.threads = 1;
  auto app = App::New(cfg);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  app->Use([](Ctx& c) {
    c.Set("X-Before", "kept");
    return c.Next();
  });
  app->Get("/slow", [&entered, release_f](Ctx& c) {
    return c.Defer([&entered, release_f](Ctx& w) -> Status {
      entered.set_value();
      release_f.wait();
      if (w.Query("fail") == "1") return HttpError(403);
      return w.SendString("late " + std::string(w.Path()));
    });
  });
  app->Get("/fast", [](Ctx& c) { return c.SendString("fast"); });
  Served s(app);

  RawClient slow(s.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  entered.get_future().wait();
  RawClient fast(s.Port());
  auto f = fast.Roundtrip(Get("/fast"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "fast");

  release.set_value();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "late /slow");
  EXPECT_EQ(r->Header("x-before"), "kept");
  // The connection stays usable for the next request.
  auto again = slow.Roundtrip(Get("/fast"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "fast");
}

TEST(Engine, DeferredErrorGoesThroughTheErrorHandler) {
  auto app = App::New();
  app->Get("/deny", [](Ctx& c) { return c.Defer([](Ctx&) -> Status { return HttpError(403); }); });
  // Without a socket the deferred work runs in place.
  RequestData req;
  req.method = "GET";
  req.target = "/deny";
  ResponseData res = app->Handle(req);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Forbidden");
  EXPECT_FALSE(res.deferred);
}

}  // namespace
}  // namespace vexa::core::server::web

namespace vexa::core::server::web {
namespace {

// Chunks whose bytes are also in a file go out with sendfile: the client receives exactly the
// file's bytes (not the memory view, which the test makes differ), framed as chunks, also when
// the socket fills up and the connection must wait; a client that stops reading is cut after
// the write time limit and the body is released.
TEST(Engine, FileBackedChunksAreSentFromTheFile) {
  constexpr size_t kPiece = 4 << 20;  // several socket buffers' worth
  char path[] = "/tmp/vexa-engine-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string content(2 * kPiece, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  // The second chunk is the last and says the body's end follows it in the file.
  std::string file = content + "\r\n0\r\n\r\n";
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  // The memory view holds other bytes of the same length: only a sendfile gives the file's.
  auto decoy = std::make_shared<std::string>(kPiece, 'x');

  std::atomic<int> done_calls{0};
  // The write limit is short only on the server whose client never reads; the one whose
  // clients read may take as long as a loaded machine needs.
  auto make = [&](std::chrono::milliseconds write_limit) {
    Config cfg;
    cfg.write_timeout = write_limit;
    auto app = App::New(cfg);
    app->Get("/file", [&](Ctx& c) {
      auto index = std::make_shared<int>(0);
      return c.SendStream(
          [decoy, index, fd]() -> Result<std::optional<Chunk>> {
            if (*index >= 2) return std::optional<Chunk>();
            Chunk chunk;
            chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(decoy->data()), decoy->size());
            chunk.fd = fd;
            chunk.offset = static_cast<int64_t>(kPiece) * (*index)++;
            chunk.end_in_file = *index == 2;
            return std::optional<Chunk>(std::move(chunk));
          },
          [&done_calls] { ++done_calls; });
    });
    return app;
  };
  Served s(make(30s));
  // A write to a connection the peer has reset (sendfile cannot say MSG_NOSIGNAL) must fail
  // with EPIPE rather than kill the process: serving ignores SIGPIPE.
  struct sigaction pipe_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

  RawClient c(s.Port());
  ASSERT_TRUE(c.Send(Get("/file")));
  // Let the socket fill up before reading: the server has to wait for room.
  ASSERT_TRUE(WaitFor([&] { return c.Pending() >= 64 * 1024; }));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), content.size());
  EXPECT_TRUE(r->body == content);
  ASSERT_TRUE(WaitFor([&] { return done_calls == 1; }));
  // The body ended exactly once: the connection goes on with the next request.
  auto again = c.Roundtrip(Get("/missing"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);

  // A client that resets the connection halfway through a file-backed body: the failed
  // sendfile ends that answer only, and the server goes on serving.
  {
    RawClient quitter(s.Port());
    ASSERT_TRUE(quitter.Send(Get("/file")));
    quitter.ResetAfterReading(64 * 1024);
  }
  ASSERT_TRUE(WaitFor([&] { return done_calls == 2; }));
  RawClient after(s.Port());
  auto next = after.Roundtrip(Get("/missing"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);

  // A client that never reads: cut at the write time limit, and the body is let go.
  Served short_limit(make(500ms));
  RawClient stalled(short_limit.Port());
  ASSERT_TRUE(stalled.Send(Get("/file")));
  EXPECT_TRUE(WaitFor([&] { return done_calls == 3; }));
  ::close(fd);
}

// A raw client socket to 127.0.0.1:port with a small receive buffer, so that what the server
// sends piles up in its own send buffer.
int SmallWindowClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 64 * 1024;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 20, .tv_usec = 0};  // only keeps a broken build from hanging
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The write limit cuts a viewer that takes nothing for that long, not one that reads slowly but
// steadily: the socket may report room only after a good part of a large send buffer drained,
// so a single wait for room can last longer than the limit while every read takes bytes. A
// viewer that reads part of the body and then stops is still cut, and the body let go.
TEST(Engine, WriteLimitCutsAStalledReaderButNotASteadySlowOne) {
  constexpr size_t kPiece = 512 * 1024;
  constexpr int kPieces = 12;  // more than the socket buffers hold
  const std::string kEnd = "\r\n0\r\n\r\n";
  auto piece = std::make_shared<std::string>(kPiece, 'v');
  std::atomic<int> finished{0};
  Config cfg;
  cfg.write_timeout = 800ms;
  auto app = App::New(cfg);
  app->Get("/long", [&](Ctx& c) {
    auto index = std::make_shared<int>(0);
    return c.SendStream(
        [piece, index]() -> Result<std::optional<Chunk>> {
          if ((*index)++ >= kPieces) return std::optional<Chunk>();
          Chunk chunk;
          chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(piece->data()), piece->size());
          chunk.owner = piece;
          return std::optional<Chunk>(std::move(chunk));
        },
        [&finished] { ++finished; });
  });
  Served s(app);
  const std::string request = Get("/long");

  // Steady: at most 64 kB every 25 ms, far less than the limit apart. The whole answer takes
  // about three limits, and single waits of the server for room last longer than one.
  {
    int fd = SmallWindowClient(s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      if (got.ends_with(kEnd)) break;
      std::this_thread::sleep_for(25ms);
    }
    ::close(fd);
    ASSERT_TRUE(got.ends_with(kEnd)) << "cut after " << got.size() << " bytes";
    auto parsed = testing::ParseResponse(got);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->body.size(), kPiece * kPieces);
    ASSERT_TRUE(WaitFor([&] { return finished == 1; }));
  }

  // Stalled: reads 1 MB the same way, then nothing. The server cuts it and lets the body go;
  // what is left to read ends before the body does.
  {
    int fd = SmallWindowClient(s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    std::vector<char> buf(64 * 1024);
    while (got.size() < 1024 * 1024) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(WaitFor([&] { return finished == 2; }));
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_FALSE(got.ends_with(kEnd));
    EXPECT_LT(got.size(), kPiece * kPieces);
  }
}

// A file that ends before the bytes a chunk names (an archive file cut short after it was
// opened): the connection is cut before the body's end, so the client cannot take what came
// for the whole body, a log line says why, and the server goes on serving.
TEST(Engine, FileBackedChunkThatEndsEarlyCutsTheConnection) {
  char path[] = "/tmp/vexa-engine-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string present(1000, 'f');
  ASSERT_EQ(::write(fd, present.data(), present.size()), static_cast<ssize_t>(present.size()));
  // The chunk claims 4096 bytes of the file (and the body's end after them).
  auto view = std::make_shared<std::string>(4096, 'm');
  struct Case {
    const char* name;
    bool end_in_file;
  } cases[] = {{"last chunk, end in the file", true}, {"chunk followed by others", false}};
  std::atomic<int> done_calls{0};
  auto app = App::New();
  for (const Case& c : cases) {
    app->Get(std::string("/") + (c.end_in_file ? "last" : "middle"), [&, c](Ctx& ctx) {
      auto step = std::make_shared<int>(0);
      return ctx.SendStream(
          [view, step, fd, c]() -> Result<std::optional<Chunk>> {
            if ((*step)++ > 1) return std::optional<Chunk>();
            Chunk chunk;
            chunk.buffers.emplace_back(reinterpret_cast<const uint8_t*>(view->data()), view->size());
            chunk.fd = fd;
            chunk.end_in_file = c.end_in_file;
            return std::optional<Chunk>(std::move(chunk));
          },
          [&done_calls] { ++done_calls; });
    });
  }
  app->Get("/ok", [](Ctx& ctx) { return ctx.SendString("ok"); });
  Served s(app);
  base::testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CurlGet(fmt::format("http://127.0.0.1:{}/{}", s.Port(), c.end_in_file ? "last" : "middle"));
    EXPECT_FALSE(a.error.empty()) << "a body cut short passed for whole: " << a.body.size() << " bytes";
    EXPECT_EQ(a.body, present) << "what the file had, and nothing that is not in it";
  }
  // Both bodies were let go.
  EXPECT_TRUE(WaitFor([&] { return done_calls == 2; }));
  EXPECT_TRUE(WaitFor([&] { return logs.Has("cut: file ended early"); })) << logs.All();
  auto ok = CurlGet(fmt::format("http://127.0.0.1:{}/ok", s.Port()));
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "ok");
  ::close(fd);
}

}  // namespace
}  // namespace vexa::core::server::web

namespace vexa::core::server::web {
namespace {

// A route may take larger bodies than the rest of the application: the limit is chosen from the
// request's method and path once its header is read, for declared lengths and chunked bodies.
TEST(Engine, BodyLimitsFollowTheRoute) {
  Config cfg;
  cfg.body_limit = 64 * 1024;
  cfg.route_body_limits = {{"PUT", "/api/config", 4 * 1024 * 1024}};
  auto app = App::New(cfg);
  app->All("*", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  Served s(app);
  // A body over its limit is refused once the header has been read: it is not sent.
  auto sized = [](std::string_view method, std::string_view target, size_t n, bool refused = false) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", method, target, n) +
           std::string(refused ? 0 : n, 'b');
  };
  auto chunked = [](std::string_view target, size_t n) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", target,
                       n) +
           std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"small body elsewhere", sized("POST", "/api/login", 64 * 1024), 200},
      {"over the default", sized("POST", "/api/login", 64 * 1024 + 1, true), 413},
      {"chunked over the default", chunked("/api/login", 64 * 1024 + 1), 413},
      {"the route's large body", sized("PUT", "/api/config", 1024 * 1024), 200},
      {"the route, another spelling", sized("PUT", "/API/Config/?x=1", 1024 * 1024), 200},
      {"the route in absolute form", sized("PUT", "http://t/api/config", 1024 * 1024), 200},
      {"over the route's limit", sized("PUT", "/api/config", 4 * 1024 * 1024 + 1, true), 413},
      {"another method on the path", sized("POST", "/api/config", 1024 * 1024, true), 413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.Port());
    auto r = c.Roundtrip(tc.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 413) {
      EXPECT_TRUE(c.WaitClosed());
    }
    // The engine without a socket decides the same.
    auto raw = testing::ParseResponse(app->HandleRaw(tc.bytes));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, tc.status);
  }
}

// A body whose length the framing does not give must not be read as empty: what follows it
// would be taken for the next request.
TEST(Engine, TransferEncodingMustEndInChunked) {
  auto app = App::New();
  app->All("*", [](Ctx& c) { return c.SendString(fmt::format("{} {}", c.Path(), c.Body())); });
  Served s(app);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string coding;
    int status;
  } cases[] = {
      {"gzip", 400}, {"chunked, gzip", 400}, {"identity", 400}, {"gzip, chunked", 200}, {"chunked", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.coding);
    std::string body = fmt::format("{:x}\r\n", smuggled.size()) + smuggled + "\r\n0\r\n\r\n";
    std::string req =
        "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + tc.coding + "\r\n\r\n" + body;
    RawClient c(s.Port());
    auto r = c.Roundtrip(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 400) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      EXPECT_EQ(r->body, "/upload " + smuggled);
    }
    auto raw = testing::ParseResponse(app->HandleRaw(req));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, tc.status);
  }
}

// A TLS connection over the limit is closed at once: it gets no handshake, so it holds neither
// a descriptor nor the read time limit.
TEST(Engine, RefusedTlsConnectionsCloseAtOnce) {
  TempDir dir;
  ASSERT_TRUE(MakeCert(dir, "a"));
  TlsFiles files{dir / "a.crt", dir / "a.key"};
  Config cfg;
  cfg.concurrency = 1;
  cfg.read_timeout = std::chrono::minutes(2);
  auto app = App::New(cfg);
  app->Get("/", [](Ctx& c) { return c.SendString("in"); });
  Served s(app, &files);
  RawClient held(s.Port());  // silent: a handshake that never starts
  ASSERT_TRUE(held.Connected());
  ASSERT_TRUE(WaitFor([&] { return app->stats().open == 1; }));
  RawClient over(s.Port());
  ASSERT_TRUE(over.Connected());
  EXPECT_TRUE(over.WaitClosed(20s));
  EXPECT_EQ(app->stats().open, 1u);
}

// The monitor page measures at most once a second of its clock; the figures in between are
// the last ones, however many clients ask.
TEST(Engine, MonitorMeasuresAtMostOncePerSecond) {
  std::atomic<int64_t> ms{0};
  auto clock = [&ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  auto app = App::New();
  app->Get("/hwinfo", Monitor("Vexa Hardware Monitor", clock));
  app->Get("/x", [](Ctx& c) { return c.SendString("x"); });
  Served s(app);
  const std::string ask = Get("/hwinfo", "Accept: application/json\r\n");
  auto conns = [&](RawClient& c) -> int {
    auto r = c.Roundtrip(ask);
    if (!r || r->status != 200) return -1;
    auto pos = r->body.find("\"conns\":");
    return pos == std::string::npos ? -1 : std::stoi(r->body.substr(pos + 8));
  };
  RawClient a(s.Port());
  ASSERT_EQ(conns(a), 1);
  RawClient b(s.Port()), c(s.Port());
  ASSERT_TRUE(b.Roundtrip(Get("/x")));
  ASSERT_TRUE(c.Roundtrip(Get("/x")));
  ASSERT_EQ(app->stats().open, 3u);
  ms = 999;
  EXPECT_EQ(conns(a), 1);
  EXPECT_EQ(conns(b), 1);
  ms = 1000;
  EXPECT_EQ(conns(a), 3);
}

// Forwarding takes paths only: a target that would name another server ("@host", "//host", an
// absolute URL) is refused and reaches no server; the failure text names no server either.
TEST(Engine, ForwardingReachesOnlyItsOwnServer) {
  std::atomic<int> upstream_hits{0}, other_hits{0};
  auto upstream = App::New();
  upstream->All("*", [&](Ctx& c) {
    ++upstream_hits;
    return c.SendString("upstream " + c.OriginalUrl());
  });
  Served up(upstream);
  auto other = App::New();
  other->All("*", [&](Ctx& c) {
    ++other_hits;
    return c.SendString("secret of another server");
  });
  Served o(other);
  const std::string other_addr = "127.0.0.1:" + std::to_string(o.Port());

  auto front = App::New();
  front->Use(ForwardTo("http://127.0.0.1:" + std::to_string(up.Port())));
  Served f(front);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"@" + other_addr + "/x?y=://z/", 400, "Bad Request"},
      {"@" + other_addr + "/x", 400, "Bad Request"},
      {"//" + other_addr + "/x", 400, "Bad Request"},
      {"http://" + other_addr + "/x", 400, "Bad Request"},
      {"." + other_addr + "/x", 400, "Bad Request"},
      {"/page?x=1&y=@" + other_addr + "/", 200, "upstream /page?x=1&y=@" + other_addr + "/"},
      {"/", 200, "upstream /"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    RawClient c(f.Port());
    auto r = c.Roundtrip("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
  EXPECT_EQ(other_hits.load(), 0);
  EXPECT_EQ(upstream_hits.load(), 2);

  // A server that cannot be reached: 500 with the kind of failure, and no address.
  auto closed = OpenLocal();
  const std::string dead_port = std::to_string(closed->Port());
  (void)closed->Close();
  for (const std::string& base : {"http://127.0.0.1:" + dead_port, "ftp://127.0.0.1:" + dead_port}) {
    SCOPED_TRACE(base);
    auto lost = App::New();
    lost->Use(ForwardTo(base, 2s));
    Served l(lost);
    RawClient lc(l.Port());
    auto r = lc.Roundtrip(Get("/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.find("127.0.0.1"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(dead_port), std::string::npos) << r->body;
    EXPECT_TRUE(r->body.starts_with("forward: ")) << r->body;
  }
}

// While the other server takes its time, the front's only engine thread serves other requests.
TEST(Engine, ForwardingLeavesEngineThreadsFree) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> released{false};
  auto let_go = [&] {
    if (!released.exchange(true)) release.set_value();
  };
  auto upstream = App::New();
  upstream->Get("/slow", [&entered, release_f](Ctx& c) {
    entered.set_value();
    release_f.wait();
    return c.SendString("slow answer");
  });
  Served up(upstream);
  Config cfg;
  cfg.threads = 1;
  auto front = App::New(cfg);
  front->Get("/own", [](Ctx& c) { return c.SendString("own"); });
  front->Use(ForwardTo("http://127.0.0.1:" + std::to_string(up.Port()), 30s));
  Served f(front);
  // Whatever fails below, the upstream's handler is let go before the servers shut down.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } guard{let_go};

  RawClient slow(f.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  RawClient own(f.Port());
  auto r = own.Roundtrip(Get("/own"));
  let_go();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "own");
  auto late = slow.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "slow answer");
}

// A handler that asks another server on the connection's own thread is refused before anything
// is sent; the same request deferred to a worker goes out.
TEST(Engine, OutgoingRequestsRunOnlyOnWorkers) {
  std::atomic<int> upstream_hits{0};
  auto upstream = App::New();
  upstream->Get("/x", [&](Ctx& c) {
    ++upstream_hits;
    return c.SendString("upstream");
  });
  Served up(upstream);
  const std::string url = "http://127.0.0.1:" + std::to_string(up.Port()) + "/x";
  transport::http::Client client;
  auto ask = [&client, url](Ctx& c) -> Status {
    transport::http::Request req;
    req.url = url;
    req.direct = true;
    auto r = client.Fetch(req);
    if (!r.ok()) {
      bool refused = transport::http::FailureOf(r.error()) == transport::http::Failure::kEngineThread;
      return c.SendString(refused ? "refused" : "failed: " + r.error().Text());
    }
    return c.SendString("fetched " + r->body);
  };
  auto front = App::New();
  front->Get("/direct", ask);
  front->Get("/deferred", [ask](Ctx& c) { return c.Defer(ask); });
  Served f(front);
  RawClient c(f.Port());
  auto direct = c.Roundtrip(Get("/direct"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "refused");
  EXPECT_EQ(upstream_hits.load(), 0);
  auto deferred = c.Roundtrip(Get("/deferred"));
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->body, "fetched upstream");
  EXPECT_EQ(upstream_hits.load(), 1);
}

}  // namespace
}  // namespace vexa::core::server::web
