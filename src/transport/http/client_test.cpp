/*
 * Tests the HTTP client against servers started in the test process. Each TestServer listens on
 * loopback, reads each request's head and its Content-Length body, records what it saw, and
 * answers with a Script that the test's handler builds: byte pieces with pauses, then an optional
 * hold or close. Tests compare what the client returned with what the server recorded, and use the
 * count of accepted connections to tell a reused connection from a new one. Proxy variables are
 * cleared once before any test runs. FullListener makes connects hang, TestProxy and ScopedEnv
 * drive proxy selection, and Patient options push the phase time-outs far out so only the limit
 * under test can fire.
 */
#include "transport/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"

namespace vexa::transport::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The proxy variables libcurl reads; every test starts without them.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Registered as a gtest global environment, so SetUp runs once before the tests. Both the
// lower-case and upper-case names are cleared, so a proxy set in the shell cannot route loopback
// requests elsewhere; the proxy test sets its own through ScopedEnv.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : kProxyVars) unsetenv(v);
  }
};
// Runs at static initialization; gtest takes ownership of the environment object, and the pointer
// is kept only so the call can stand at namespace scope.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// The zeroed address leaves sin_port at 0, so the kernel picks a free port, which PortOf reads
// back. The backlog is a parameter so that FullListener can ask for 0. Failures are reported with
// EXPECT, so the calling test goes on.
int ListenLocal(int backlog = 64) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// Reads back the port the kernel assigned and converts it from network byte order.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a send to a closed peer
// into an error return instead of SIGPIPE, which would end the test process. Returns false on an
// error or a zero-byte send.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a test server saw of one request.
struct Seen {
  std::string request_line;
  // Tests look headers up by their lower-case names.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// How a test server answers a request: bytes sent in order, with a pause after each piece;
// `hold` keeps the connection open without another byte; `close` ends it after the last piece.
struct Script {
  struct Piece {
    std::string bytes;
    // Applied after the piece is sent, through Pause, so the server's shutdown cuts it short.
    std::chrono::milliseconds pause{0};
  };
  std::vector<Piece> pieces;
  // After the last piece, the connection thread waits until the server is destroyed, sending
  // nothing more and keeping the socket open.
  bool hold = false;
  // Ending Serve makes the connection thread close the socket, so the client sees the connection
  // end.
  bool close = false;
};

// One piece with a Content-Length that matches the body, and the reason phrase "Status N" so tests
// can check status_line verbatim. Each extra header must end in CRLF, because the blank line is
// appended after them. Answer(201, "ok") gives "HTTP/1.1 201 Status 201\r\nContent-Length:
// 2\r\n\r\nok", and the connection stays open for the next request.
Script Answer(int status, std::string body, std::string extra_headers = "") {
  return {{{"HTTP/1.1 " + std::to_string(status) + " Status " + std::to_string(status) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body,
            0ms}}};
}

// Chunked transfer coding with chunks of at most `piece` bytes and hex sizes. A 25-byte body with
// piece 10 gives chunks "a", "a" and "5", then the zero-size last chunk and an empty trailer. An
// empty body gives only "0\r\n\r\n".
std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view p = body.substr(i, piece);
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", p.size());
    out += line;
    out += p;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An HTTP/1.1 server on 127.0.0.1: one thread per connection, requests parsed by their
// Content-Length, each answered by the handler's script.
class TestServer {
 public:
  using Handler = std::function<Script(const Seen&)>;

  // Listens before the acceptor starts, so port() and url() are valid as soon as construction
  // ends.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ListenLocal();
    port_ = PortOf(fd_);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  // Stops and joins the acceptor first, so that conns_ cannot grow while each connection thread is
  // asked to stop. A stop request also ends any Pause waiting on that thread's token. Clearing
  // conns_ destroys the jthreads, which joins them, and only then is the listening socket closed.
  ~TestServer() {
    acceptor_.request_stop();
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (auto& t : conns_) t.request_stop();
    }
    cv_.notify_all();
    conns_.clear();  // joins
    close(fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Incremented on the acceptor thread, hence atomic. Tests compare it to see whether the client
  // opened a new connection.
  int accepted() const { return accepted_; }
  // Returns a copy taken under mu_, because connection threads may still be appending.
  std::vector<Seen> requests() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // The 20 ms poll lets the loop re-check the stop token instead of blocking in accept. Each
  // connection gets its own jthread with its own stop token, and its socket is closed when Serve
  // returns.
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c](std::stop_token cst) {
        Serve(c, cst);
        close(c);
      });
    }
  }

  // Waits for `d` or the server's end; false at the end.
  bool Pause(std::stop_token st, std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return !cv_.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
  }

  // Serves requests one after another on one connection, so that keep-alive reuse can be observed.
  // The head is read with 20 ms polls that re-check the stop token, then exactly Content-Length
  // body bytes are read. Bytes past that stay in buf for the next request.
  void Serve(int c, std::stop_token st) {
    std::string buf;
    while (!st.stop_requested()) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char tmp[65536];
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      // end + 4 takes in the blank line that closes the head.
      Seen s = Parse(buf.substr(0, end + 4));
      size_t length = 0;
      // Without a Content-Length, as with GET and HEAD here, the body is taken as empty.
      if (auto it = s.headers.find("content-length"); it != s.headers.end()) length = std::stoul(it->second);
      while (buf.size() < end + 4 + length && !st.stop_requested()) {
        char tmp[65536];
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      s.body = buf.substr(end + 4, length);
      // Drops the consumed request, so the next one starts at the front of buf.
      buf.erase(0, end + 4 + length);
      Script script = handler_(s);
      {
        std::lock_guard l(mu_);
        // Recorded before any byte of the answer is sent. The stop test depends on this order: it
        // sees the request arrive while the client is still waiting.
        seen_.push_back(std::move(s));
      }
      for (const auto& piece : script.pieces) {
        if (!SendAll(c, piece.bytes)) return;
        if (piece.pause.count() > 0 && !Pause(st, piece.pause)) return;
      }
      if (script.hold) {
        // Sleeps in hour-long steps until the server's stop; the return then closes the socket.
        while (Pause(st, 1h)) {
        }
        return;
      }
      if (script.close) return;
    }
  }

  // Only the head is parsed here; Serve fills in the body afterwards.
  static Seen Parse(const std::string& raw) {
    base::testing::RequestHead head = base::testing::ParseRequestHead(raw);
    return Seen{std::move(head.request_line), std::move(head.headers), {}};
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Seen> seen_;           // guarded by mu_
  // The destructor clears it without the lock, because the acceptor, the only thread that adds to
  // it, has already been joined by then.
  std::vector<std::jthread> conns_;  // guarded by mu_ while the acceptor runs
  std::jthread acceptor_;
};

// Phase time-outs far beyond any test's run, so that only the limit a test sets can fire.
Options Patient() {
  Options o;
  o.connect_timeout = 10min;
  o.tls_handshake_timeout = 10min;
  o.header_timeout = 10min;
  o.idle_timeout = 0ms;
  return o;
}

// A plain GET with no headers, no body and the default body cap.
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Deterministic letters, so a dropped, repeated or misplaced byte changes the comparison. The i *
// 7 term steps through the alphabet, and i / 251 shifts that cycle every 251 bytes: i = 0 gives
// 'a', i = 1 gives 'h', and i = 251 gives (1757 + 1) % 26 = 16, which is 'q'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A PUT with a query, an empty header value and a body comes back as a 201 that echoes the body. A
// HEAD to the same path follows. The server's record then shows the bytes that went out.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  TestServer server([](const Seen& s) {
    if (s.request_line.starts_with("HEAD")) return Answer(200, "", "X-Kind: head\r\n");
    return Answer(201, "got " + s.body, "X-Reply: one\r\nX-Reply: two\r\nContent-Type: text/x-test\r\n");
  });
  Client client(Patient());
  Request r;
  r.method = "PUT";
  r.url = server.url("/things/7?q=a%20b");
  r.headers = {{"X-Token", "t1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  Result<Reply> reply = client.Fetch(r);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->status_line, "201 Status 201");
  EXPECT_EQ(reply->body, R"(got {"a":1})");
  EXPECT_EQ(reply->content_length, static_cast<int64_t>(reply->body.size()));
  EXPECT_EQ(reply->Get("x-reply"), "one");  // the first of a repeated header, any case
  EXPECT_EQ(reply->Get("Content-Type"), "text/x-test");
  EXPECT_EQ(reply->Get("X-Missing"), "");
  EXPECT_EQ(reply->url, r.url);

  r.method = "HEAD";
  // Cleared so that the HEAD goes out without a body; GET and HEAD send one only when it is not
  // empty.
  r.body = {};
  reply = client.Fetch(r);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->Get("X-Kind"), "head");
  EXPECT_EQ(reply->body, "");

  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "PUT /things/7?q=a%20b HTTP/1.1");
  EXPECT_EQ(seen[0].headers["x-token"], "t1");
  ASSERT_TRUE(seen[0].headers.count("x-empty"));
  EXPECT_EQ(seen[0].headers["x-empty"], "");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // No Expect header reaches the server; the body is sent with the request.
  EXPECT_FALSE(seen[0].headers.count("expect"));
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[1].request_line, "HEAD /things/7?q=a%20b HTTP/1.1");

  // Values that would split the request are refused before anything is sent.
  for (Header bad : {Header{"X-A", "v\r\nX-Injected: 1"}, Header{"X A", "v"}, Header{"", "v"}}) {
    Request q = Get(server.url());
    q.headers = {bad};
    Result<Reply> refused = client.Fetch(q);
    ASSERT_FALSE(refused.ok()) << bad.name;
    EXPECT_EQ(FailureOf(refused.error()), Failure::kBadRequest) << refused.error().Text();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// Requests alternate between two servers. Each server accepting a single connection shows that
// connections are kept per host and port, and handed back after each fully read body.
TEST(HttpClient, KeepsOneConnectionPerHost) {
  TestServer a([](const Seen& s) { return Answer(200, "a" + s.request_line); });
  TestServer b([](const Seen&) { return Answer(200, "b"); });
  Client client(Patient());
  for (const std::string& url : {a.url("/1"), b.url("/1"), a.url("/2"), b.url("/2"), a.url("/3")}) {
    Result<Reply> r = client.Fetch(Get(url));
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 1);
  EXPECT_EQ(a.requests().size(), 3u);

  // A body left half read cannot carry the next answer: that connection is not reused, and
  // the next request gets its own answer whole.
  TestServer big([](const Seen& s) {
    // Only /big gets the 1 MiB body, so the 100 bytes read leave most of it unread when the
    // response is closed.
    return Answer(200, s.request_line == "GET /big HTTP/1.1" ? Pattern(1 << 20) : "small");
  });
  Result<Response> open = client.Open(Get(big.url("/big")));
  ASSERT_TRUE(open.ok()) << open.error().Text();
  uint8_t some[100];
  ASSERT_TRUE(open->Read(some).ok());
  open->Close();
  Result<Reply> next = client.Fetch(Get(big.url("/small")));
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->body, "small");
  EXPECT_EQ(big.accepted(), 2);
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect to it never completes.
class FullListener {
 public:
  FullListener() {
    fd_ = ListenLocal(0);
    port_ = PortOf(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (i == 0) {
        pollfd p{c, POLLOUT, 0};
        poll(&p, 1, 10000);  // the first one takes the only place in the queue
      }
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Each case stalls a different phase. full never accepts the connection. silent reads the request
// and never answers anything, so neither a TLS handshake nor response headers can complete. stalls
// declares 100 bytes, sends 10, then holds. drips sends one byte every 20 ms, about 4 s for all
// 200, while the deadline is 500 ms.
TEST(HttpClient, EachTimeOutFailsWithItsOwnName) {
  FullListener full;
  TestServer silent([](const Seen&) { return Script{{}, true}; });
  TestServer stalls([](const Seen&) {
    return Script{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 0ms}}, true};
  });
  const std::string body = Pattern(200);
  TestServer drips([&](const Seen&) {
    Script s{{{"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", 0ms}}};
    for (char ch : body) s.pieces.push_back({std::string(1, ch), 20ms});
    return s;
  });
  struct Case {
    const char* name;
    std::string url;
    std::function<void(Options&, Request&)> limit;
    Failure want;
    const char* text;
  } cases[] = {
      {"connect", "http://127.0.0.1:" + std::to_string(full.port()) + "/",
       [](Options& o, Request&) { o.connect_timeout = 300ms; }, Failure::kConnectTimeout, "connect time-out"},
      {"tls handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
       [](Options& o, Request&) { o.tls_handshake_timeout = 300ms; }, Failure::kTlsTimeout,
       "TLS handshake time-out"},
      {"response headers", silent.url("/"), [](Options& o, Request&) { o.header_timeout = 300ms; },
       Failure::kHeaderTimeout, "response header time-out"},
      {"idle body", stalls.url("/"), [](Options& o, Request&) { o.idle_timeout = 300ms; },
       Failure::kIdleTimeout, "idle time-out"},
      // Every byte comes well within the idle limit; the whole takes longer than the deadline.
      {"deadline", drips.url("/"),
       [](Options& o, Request& r) {
         o.idle_timeout = 10min;
         r.deadline = 500ms;
       },
       Failure::kDeadline, "deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Patient();
    Request r = Get(c.url);
    c.limit(o, r);
    Client client(o);
    Result<Reply> reply = client.Fetch(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(FailureOf(reply.error()), c.want) << reply.error().Text();
    // All five cases are also ErrorKind::kTimeout. The text starts with the phase's name and
    // includes the address that was tried.
    EXPECT_TRUE(reply.error().Is(ErrorKind::kTimeout)) << reply.error().Text();
    EXPECT_TRUE(reply.error().Text().starts_with(c.text)) << reply.error().Text();
    EXPECT_NE(reply.error().Text().find("127.0.0.1:"), std::string::npos) << reply.error().Text();
  }
  // The idle case handed out what came before the stall.
  Client client([] {
    Options o = Patient();
    o.idle_timeout = 300ms;
    return o;
  }());
  Result<Response> open = client.Open(Get(stalls.url("/")));
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::string got;
  for (;;) {
    uint8_t buf[64];
    Result<size_t> n = open->Read(buf);
    if (!n.ok()) {
      EXPECT_EQ(FailureOf(n.error()), Failure::kIdleTimeout) << n.error().Text();
      break;
    }
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  // The ten bytes sent before the stall are handed out in full before the idle failure.
  EXPECT_EQ(got, "0123456789");
}

// For each case, a canceller thread polls the server's record until the request arrives, then
// requests a stop. The body case waits 50 ms more, so that the client has the headers and sits in
// a body read. The 90 s limits and the 60 s bound make a stop that did nothing fail the test
// instead of hanging it.
TEST(HttpClient, StopEndsARequestInFlight) {
  TestServer silent([](const Seen&) { return Script{{}, true}; });
  TestServer stalls([](const Seen&) {
    return Script{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", 0ms}}, true};
  });
  struct Case {
    const char* name;
    TestServer* server;
    bool in_body;
  } cases[] = {{"waiting for the headers", &silent, false}, {"reading the body", &stalls, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits far enough out that a stop that did nothing fails the bound below, yet the test
    // still ends by itself.
    Options o = Patient();
    o.header_timeout = 90s;
    o.idle_timeout = 90s;
    Client client(o);
    std::stop_source stop;
    size_t before = c.server->requests().size();
    std::jthread canceller([&] {
      auto until = Clock::now() + 60s;
      while (c.server->requests().size() == before && Clock::now() < until) std::this_thread::sleep_for(5ms);
      if (c.in_body) std::this_thread::sleep_for(50ms);  // let the reader settle into its wait
      stop.request_stop();
    });
    auto begin = Clock::now();
    Result<Reply> reply = client.Fetch(Get(c.server->url("/")), stop.get_token());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(FailureOf(reply.error()), Failure::kCancelled) << reply.error().Text();
    EXPECT_TRUE(reply.error().Is(ErrorKind::kCancelled));
    // Only the stop can have ended the wait this early.
    EXPECT_LT(Clock::now() - begin, 60s);
  }
  // A request whose token is already stopped goes nowhere.
  std::stop_source stopped;
  stopped.request_stop();
  int before = silent.accepted();
  Client client(Patient());
  Result<Reply> reply = client.Fetch(Get(silent.url("/")), stopped.get_token());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(FailureOf(reply.error()), Failure::kCancelled);
  EXPECT_EQ(silent.accepted(), before);
}

// Four bodies around a 64 KiB cap. A declared length one byte over the cap fails at Open, before
// any body byte. A chunked body has no declared length, so it fails while being read, after at
// most the cap has been handed out. The error text names the cap.
TEST(HttpClient, RefusesABodyBeyondTheCap) {
  const size_t cap = 64 * 1024;
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool fits;
  } cases[] = {
      {"declared, exactly the cap", cap, false, true},
      {"declared, one byte more", cap + 1, false, false},
      {"chunked, exactly the cap", cap, true, true},
      {"chunked, beyond", 3 * cap, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size);
    TestServer server([&](const Seen&) {
      if (!c.chunked) return Answer(200, body);
      return Script{{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 10000), 0ms}}};
    });
    Client client(Patient());
    Request r = Get(server.url("/"));
    r.max_body = cap;
    Result<Response> open = client.Open(r);
    // Only the over-cap body with a declared length fails at Open; every other case gets as far as
    // reading.
    if (!c.fits && !c.chunked) {
      // Refused on its declared length, before any byte of it is taken.
      ASSERT_FALSE(open.ok());
      EXPECT_EQ(FailureOf(open.error()), Failure::kBodyTooLarge) << open.error().Text();
      continue;
    }
    ASSERT_TRUE(open.ok()) << open.error().Text();
    std::string got;
    std::optional<Error> failure;
    for (;;) {
      uint8_t buf[8192];
      Result<size_t> n = open->Read(buf);
      if (!n.ok()) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_LE(got.size(), cap);
    // Whatever was handed out before the failure is an exact prefix of the body.
    EXPECT_EQ(got, body.substr(0, got.size()));
    if (c.fits) {
      EXPECT_FALSE(failure) << failure->Text();
      EXPECT_EQ(got, body);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(FailureOf(*failure), Failure::kBodyTooLarge) << failure->Text();
      EXPECT_NE(failure->Text().find(std::to_string(cap)), std::string::npos) << failure->Text();
    }
    // Fetch applies the same cap.
    Result<Reply> whole = client.Fetch(r);
    EXPECT_EQ(whole.ok(), c.fits);
  }
}

// A 307217-byte body, 300 KiB plus 17, is read through buffers from 1 byte to 1 MiB, sent both
// with a Content-Length and chunked.
TEST(HttpClient, StreamsTheBodyIntoTheCallersBuffers) {
  const std::string body = Pattern(300 * 1024 + 17);
  struct Case {
    const char* name;
    bool chunked;
    size_t buffer;
  } cases[] = {
      {"length, 1-byte buffer", false, 1},      {"length, 1000-byte buffer", false, 1000},
      {"length, 1 MiB buffer", false, 1 << 20}, {"chunked, 7-byte buffer", true, 7},
      {"chunked, 64 KiB buffer", true, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body leaves the server in uneven pieces with pauses, so reads meet partial deliveries.
    TestServer server([&](const Seen&) {
      std::string whole = c.chunked ? Chunked(body, 33333) : body;
      Script s{{{c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                 0ms}}};
      // Piece sizes grow as 1, 4, 13, 40, 121 and so on (step * 3 + 1), with 2 ms pauses, so reads
      // meet deliveries that are both smaller and larger than the buffer.
      for (size_t i = 0, step = 1; i < whole.size(); i += step, step = step * 3 + 1)
        s.pieces.push_back({whole.substr(i, step), 2ms});
      return s;
    });
    Client client(Patient());
    Request r = Get(server.url("/"));
    // 0 turns the body cap off.
    r.max_body = 0;
    Result<Response> open = client.Open(r);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    // Eight extra bytes filled with 0xEE past the span that is handed to Read act as a sentinel
    // for writes beyond it.
    std::vector<uint8_t> buf(c.buffer + 8, 0xEE);
    std::string got;
    size_t reads = 0;
    for (;;) {
      Result<size_t> n = open->Read(std::span<uint8_t>(buf.data(), c.buffer));
      ASSERT_TRUE(n.ok()) << n.error().Text();
      if (*n == 0) break;
      ASSERT_LE(*n, c.buffer);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
      ++reads;
    }
    // Nothing written past the span the caller gave.
    for (size_t i = c.buffer; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // No read can return more than the buffer holds, so there are at least ceil(size / buffer)
    // reads: (307217 + 999) / 1000 = 308 reads for the 1000-byte case.
    EXPECT_GE(reads, (body.size() + c.buffer - 1) / c.buffer);
    // The end stays the end.
    Result<size_t> again = open->Read(std::span<uint8_t>(buf.data(), c.buffer));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
  }
}

// Five URLs with other schemes, and two http redirects to ftp and file, all fail with kProtocol,
// and the target is never reached. An http redirect is then followed with up to 3 redirects
// allowed. A client that allows none gets the 302 itself.
TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
  TestServer target([](const Seen&) { return Answer(200, "reached"); });
  const std::string port = std::to_string(target.port());
  TestServer redirects([&](const Seen& s) {
    // The answer's Location depends on the path: /ftp points at ftp, /file at a file URL, and
    // anything else at the target's /landed.
    std::string to = s.request_line.starts_with("GET /ftp ")    ? "ftp://127.0.0.1:" + port + "/x"
                     : s.request_line.starts_with("GET /file ") ? "file:///etc/passwd"
                                                                : target.url("/landed");
    return Answer(302, "", "Location: " + to + "\r\n");
  });
  Options o = Patient();
  o.max_redirects = 3;
  Client client(o);
  for (const std::string& url :
       {"ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
        std::string("file:///etc/passwd"), "telnet://127.0.0.1:" + port, redirects.url("/ftp"),
        redirects.url("/file")}) {
    SCOPED_TRACE(url);
    Result<Reply> r = client.Fetch(Get(url));
    ASSERT_FALSE(r.ok()) << r->body;
    EXPECT_EQ(FailureOf(r.error()), Failure::kProtocol) << r.error().Text();
  }
  EXPECT_EQ(target.accepted(), 0);

  // An http redirect is followed, and the answer tells where it came from.
  Result<Reply> r = client.Fetch(Get(redirects.url("/go")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "reached");
  EXPECT_EQ(r->url, target.url("/landed"));
  // Without redirects allowed, the 302 itself is the answer.
  Client plain(Patient());
  r = plain.Fetch(Get(redirects.url("/go")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  // One connection only: the followed redirect reached the target, and the plain client's 302 did
  // not.
  EXPECT_EQ(target.accepted(), 1);
}

// A forward proxy on 127.0.0.1 that answers every request itself, telling what it was asked,
// and refuses tunnels.
class TestProxy {
 public:
  TestProxy()
      : server_([this](const Seen& s) {
          if (s.request_line.starts_with("CONNECT "))
            return Script{{{"HTTP/1.1 403 Forbidden\r\n\r\n", 0ms}}, false, true};
          return Answer(200, "proxied " + s.request_line);
        }) {}
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int accepted() const { return server_.accepted(); }
  std::vector<Seen> requests() { return server_.requests(); }

 private:
  TestServer server_;
};

// Sets the variables, overwriting any existing ones, and on destruction unsets them instead of
// restoring earlier values. That matches the cleared state NoProxyEnvironment leaves.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// In each case, an empty want_body means the request must fail. An empty proxy_saw means the
// proxy's count of recorded requests must not change. Otherwise the proxy recorded exactly one
// request, whose line is proxy_saw.
TEST(HttpClient, TakesTheProxyFromTheEnvironment) {
  TestServer origin([](const Seen&) { return Answer(200, "origin"); });
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool direct;
    std::string want_body;  // empty: the request fails
    std::string proxy_saw;  // empty: the proxy saw nothing
  };
  TestProxy proxy;
  const std::string p = proxy.address();
  const Case cases[] = {
      {"no proxy set", {}, origin.url("/a"), false, "origin", ""},
      {"http_proxy",
       {{"http_proxy", p}},
       origin.url("/a"),
       false,
       "proxied GET http://" + host + "/a HTTP/1.1",
       "GET http://" + host + "/a HTTP/1.1"},
      {"all_proxy",
       {{"all_proxy", p}},
       origin.url("/b"),
       false,
       "proxied GET http://" + host + "/b HTTP/1.1",
       "GET http://" + host + "/b HTTP/1.1"},
      {"no_proxy names the host",
       {{"http_proxy", p}, {"no_proxy", "127.0.0.1"}},
       origin.url("/a"),
       false,
       "origin",
       ""},
      {"no_proxy names another host",
       {{"http_proxy", p}, {"no_proxy", "example.com"}},
       origin.url("/c"),
       false,
       "proxied GET http://" + host + "/c HTTP/1.1",
       "GET http://" + host + "/c HTTP/1.1"},
      {"a direct request", {{"http_proxy", p}}, origin.url("/a"), true, "origin", ""},
      {"https_proxy tunnels",
       {{"https_proxy", p}},
       "https://" + host + "/s",
       false,
       "",
       "CONNECT " + host + " HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    size_t seen_before = proxy.requests().size();
    Client client(Patient());  // a fresh client: no connection kept from another case
    Request r = Get(c.url);
    r.direct = c.direct;
    Result<Reply> reply = client.Fetch(r);
    if (c.want_body.empty()) {
      EXPECT_FALSE(reply.ok());
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().Text();
      EXPECT_EQ(reply->body, c.want_body);
    }
    std::vector<Seen> seen = proxy.requests();
    if (c.proxy_saw.empty()) {
      EXPECT_EQ(seen.size(), seen_before);
    } else {
      ASSERT_EQ(seen.size(), seen_before + 1);
      EXPECT_EQ(seen.back().request_line, c.proxy_saw);
    }
  }
}

// While the mark lives, this thread's request fails with kEngineThread, and a request from an
// unmarked thread succeeds. The inner jthread is joined at the end of the block, before the mark
// is destroyed. The server records two requests, which shows that the refused one never went out.
TEST(HttpClient, RefusesToRunOnAnEngineThread) {
  TestServer server([](const Seen&) { return Answer(200, "ok"); });
  Client client(Patient());
  EXPECT_FALSE(OnEngineThread());
  {
    EngineThreadMark mark;
    EXPECT_TRUE(OnEngineThread());
    Result<Reply> r = client.Fetch(Get(server.url("/")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FailureOf(r.error()), Failure::kEngineThread) << r.error().Text();
    // Another thread is not marked.
    std::jthread other([&] {
      Result<Reply> o = client.Fetch(Get(server.url("/")));
      EXPECT_TRUE(o.ok()) << o.error().Text();
    });
  }
  EXPECT_FALSE(OnEngineThread());
  EXPECT_TRUE(client.Fetch(Get(server.url("/"))).ok());
  EXPECT_EQ(server.requests().size(), 2u);
}

// The target's path is appended after the base's path prefix without doubling the slash. Userinfo
// in the base, and '@' or '/' in the query, leave the server unchanged. The bases that fail have a
// non-http scheme, no scheme, no host, or nothing at all.
TEST(HttpClient, JoinsABaseAndATarget) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:3000", "/app/page?x=1%202&y", "http://127.0.0.1:3000/app/page?x=1%202&y"},
      {"http://127.0.0.1:3000/ui/", "/a", "http://127.0.0.1:3000/ui/a"},
      {"https://u:p@h.example:8443/p", "/b?c=@d/", "https://u:p@h.example:8443/p/b?c=@d/"},
      {"http://127.0.0.1:3000", "/", "http://127.0.0.1:3000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.target);
    Result<std::string> joined = JoinUrl(c.base, c.target);
    ASSERT_TRUE(joined.ok()) << joined.error().Text();
    EXPECT_EQ(*joined, c.want);
  }
  for (const char* bad : {"ftp://127.0.0.1:3000", "127.0.0.1:3000", "http://", ""}) {
    EXPECT_FALSE(CheckBaseUrl(bad).ok()) << bad;
    EXPECT_FALSE(JoinUrl(bad, "/").ok()) << bad;
  }
  EXPECT_TRUE(CheckBaseUrl("https://h.example:8443/prefix").ok());
}

}  // namespace
}  // namespace vexa::transport::http
