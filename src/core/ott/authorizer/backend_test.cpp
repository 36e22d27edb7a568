/*
 * Tests the back-end stage against a local poll-based HTTP server that records request heads and
 * answers each with a fixed status or not at all. The cases cover the status mapping, the target
 * and headers sent, connection reuse, the response-header size limit, and use from several
 * threads. They also cover each way of getting no answer, cancellation through a stop token, the
 * stage's place in the combined order, the time-out from the environment, and how targets are
 * built.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "core/ott/authorizer/authorizer.h"

namespace vexa::core::ott::authorizer {
namespace {

using namespace std::chrono_literals;

// A one-thread HTTP server on 127.0.0.1 that records each request and answers it with a fixed
// status, or holds the connection open without answering when the status is 0.
class TestServer {
 public:
  // `pad` adds a response header of that many bytes.
  explicit TestServer(int status, size_t pad = 0) : status_(status), pad_(pad) {
    // The zero-initialised address leaves port 0, so the system picks a free port, which
    // getsockname then reads back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after fd_ and port_ are set, because Serve polls fd_.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~TestServer() {
    // Stopping and joining before close means Serve never polls a closed listening socket; Serve
    // closes its accepted connections itself on the way out.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  int connections() const { return accepted_; }

  struct Seen {
    std::string request_line;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  std::vector<Seen> requests() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Serves every connection at once, so a client that keeps one connection idle and opens
  // another is still answered.
  void Serve(std::stop_token st) {
    std::map<int, std::string> conns;  // fd -> bytes received and not yet answered
    while (!st.stop_requested()) {
      // The list is rebuilt each round, with the listening socket always at index 0 and each open
      // connection after it, so newly accepted connections are polled from the next round on.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [c, buf] : conns) fds.push_back({c, POLLIN, 0});
      // The 20 ms poll time-out bounds how long a stop request can go unnoticed.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          // operator[] inserts an empty buffer for the new connection.
          conns[c];
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int c = fds[i].fd;
        char tmp[4096];
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        // A closed or failed connection is dropped along with any partial request head it had
        // sent.
        if (n <= 0) {
          close(c);
          conns.erase(c);
          continue;
        }
        std::string& buf = conns[c];
        buf.append(tmp, static_cast<size_t>(n));
        size_t end;
        // A head ends at the first blank line, and several heads arriving in one read are each
        // recorded and answered in turn.
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
          Record(buf.substr(0, end + 4));
          buf.erase(0, end + 4);
          if (status_ == 0) continue;  // never answer: wait for the client to give up
          std::string body = "no";
          // The two-byte body has a matching Content-Length so the client can read to its end and
          // keep the connection; pad_ adds one X-Pad header of pad_ 'p' characters.
          std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                             " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                             (pad_ ? "X-Pad: " + std::string(pad_, 'p') + "\r\n" : "") + "\r\n" + body;
          send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (const auto& [c, buf] : conns) close(c);
  }

  void Record(const std::string& raw) {
    base::testing::RequestHead head = base::testing::ParseRequestHead(raw);
    Seen s{std::move(head.request_line), std::move(head.headers)};
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }

  int status_;
  size_t pad_;
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::jthread thread_;
};

// A URL that fails to parse still yields one default item, so callers can always take front().
std::vector<BackendItem> Backend(const std::string& url) {
  Result<BackendItem> b = ParseBackendItem(url);
  EXPECT_TRUE(b.ok()) << url;
  return {b.ok() ? *b : BackendItem{}};
}

Request ViewerRequest() {
  Request r;
  r.ip = *Addr::Parse("192.0.2.9");
  r.session_id = 3735928559u;
  r.path = "/sport/index.m3u8";
  r.user_agent = "Player/1.0";
  r.origin = "https://tv.example.com";
  r.query = "token=abc&x=1";
  return r;
}

// Short time-outs keep the no-answer cases quick, and the 300 ms header time-out ends the wait on
// a silent server.
BackendOptions Short() {
  BackendOptions o;
  o.connect_timeout = 500ms;
  o.tls_handshake_timeout = 500ms;
  o.response_header_timeout = 300ms;
  return o;
}

TEST(Backend, StatusDecides) {
  struct Case {
    int status;
    Action want;
  };
  // Only 200 allows: other success codes such as 204, redirects such as 302, and every error
  // status deny.
  const Case cases[] = {{200, Action::allow}, {403, Action::deny}, {204, Action::deny},
                        {302, Action::deny},  {500, Action::deny}, {401, Action::deny}};
  for (const auto& c : cases) {
    TestServer server(c.status);
    BackendClient client(Short());
    auto b = Backend("http://127.0.0.1:" + std::to_string(server.port()) + "/check");
    EXPECT_EQ(client.Do(b, ViewerRequest()), c.want) << c.status;
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST(Backend, SendsTheViewerDetails) {
  TestServer server(200);
  BackendClient client(Short());
  // The configured query and fragment must not be sent; the viewer's query takes their place.
  auto b = Backend("http://127.0.0.1:" + std::to_string(server.port()) + "/auth/check?own=1#frag");
  Request r = ViewerRequest();
  ASSERT_EQ(client.Do(b, r), Action::allow);
  r.user_agent.clear();
  r.origin.clear();
  r.query.clear();
  r.session_id = 7;
  r.ip = *Addr::Parse("2001:db8::1");
  ASSERT_EQ(client.Do(b, r), Action::allow);

  std::vector<TestServer::Seen> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Only the path and the viewer's query reach the request line, and the session id is printed as
  // a plain decimal number.
  EXPECT_EQ(seen[0].request_line, "GET /auth/check?token=abc&x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].headers["x-session-id"], "3735928559");
  EXPECT_EQ(seen[0].headers["x-real-ip"], "192.0.2.9");
  EXPECT_EQ(seen[0].headers["x-real-path"], "/sport/index.m3u8");
  EXPECT_EQ(seen[0].headers["x-real-origin"], "https://tv.example.com");
  EXPECT_EQ(seen[0].headers["x-real-ua"], "Player/1.0");

  EXPECT_EQ(seen[1].request_line, "GET /auth/check HTTP/1.1");
  EXPECT_EQ(seen[1].headers["x-session-id"], "7");
  EXPECT_EQ(seen[1].headers["x-real-ip"], "2001:db8::1");
  ASSERT_TRUE(seen[1].headers.count("x-real-origin"));  // sent, and empty
  EXPECT_EQ(seen[1].headers["x-real-origin"], "");
  EXPECT_FALSE(seen[1].headers.count("x-real-ua"));
  // The idle connection was kept and reused for the second check.
  EXPECT_EQ(server.connections(), 1);
}

TEST(Backend, OversizedResponseHeadersCountAsNoAnswer) {
  struct Case {
    size_t pad;
    Action want;
  };
  // The client's max_header_bytes of 2048 lies between the two larger pads: with 1500 the head
  // still fits and 200 allows, with 3000 it does not and the stage passes.
  const Case cases[] = {{100, Action::allow}, {1500, Action::allow}, {3000, Action::pass}};
  for (const auto& c : cases) {
    TestServer server(200, c.pad);
    BackendClient client(Short());
    EXPECT_EQ(client.Do(Backend("http://127.0.0.1:" + std::to_string(server.port()) + "/"), ViewerRequest()),
              c.want)
        << c.pad;
  }
}

TEST(Backend, SharedByManyThreads) {
  TestServer allow(200);
  TestServer deny(403);
  BackendClient client(Short());
  auto a = Backend("http://127.0.0.1:" + std::to_string(allow.port()) + "/");
  auto d = Backend("http://127.0.0.1:" + std::to_string(deny.port()) + "/");
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) {
          // The parity of i + j spreads the checks evenly over both servers, so any answer
          // delivered to the wrong caller shows up in wrong, and all 30 requests must arrive.
          bool odd = (i + j) % 2;
          if (client.Do(odd ? a : d, ViewerRequest()) != (odd ? Action::allow : Action::deny)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(allow.requests().size() + deny.requests().size(), 30u);
}

TEST(Backend, NoAnswerPasses) {
  // A port that refuses connections: bound but never listening, until the end of the test (the
  // port is nobody else's meanwhile).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int closed_port = ntohs(a.sin_port);
  // Closer releases the bound socket when the test returns.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  TestServer silent(0);
  BackendClient client(Short());
  struct Case {
    const char* name;
    std::string url;
  };
  // Every case ends without a status: a refused connect, the header time-out, and two URLs that
  // BackendTarget refuses before any request is made.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/check"},
      {"never answers", "http://127.0.0.1:" + std::to_string(silent.port()) + "/check"},
      {"relative URL", "/check"},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(silent.port()) + "/check"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.Do(Backend(c.url), ViewerRequest()), Action::pass) << c.name;
  }
  // An empty back-end list passes without sending anything.
  EXPECT_EQ(client.Do({}, ViewerRequest()), Action::pass);
  // The silent server saw the request, so the pass came from the header time-out.
  EXPECT_EQ(silent.requests().size(), 1u);

  // Header values that would split the request are never sent.
  TestServer server(200);
  Request r = ViewerRequest();
  r.user_agent = "evil\r\nX-Injected: 1";
  // A CR LF in the user agent must not reach the wire: the stage passes, and the server records no
  // request.
  EXPECT_EQ(client.Do(Backend("http://127.0.0.1:" + std::to_string(server.port()) + "/"), r), Action::pass);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Backend, StopAbandonsTheRequest) {
  TestServer silent(0);
  BackendOptions slow;
  // The ten-minute header time-out leaves the stop token as the only thing that can end the wait.
  slow.response_header_timeout = 10min;
  BackendClient client(slow);
  std::stop_source stop;
  std::jthread canceller([&] {
    while (silent.requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Do(Backend("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), ViewerRequest(),
                      stop.get_token()),
            Action::pass);
  // Bound far below the ten-minute header time-out: only the stop can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
}

TEST(Backend, DecidesInsideTheCombinedOrder) {
  TestServer deny(403);
  BackendClient client(Short());
  Auth auth;
  auth.backend = Backend("http://127.0.0.1:" + std::to_string(deny.port()) + "/");
  // A pass-all rule and a token key come first; the deny, together with the one recorded request,
  // shows that both earlier stages passed on to the back end.
  auth.ip = {*ParseNetAction("pass any")};
  auth.securetoken = "key";
  EXPECT_EQ(Do(auth, ViewerRequest(), client), Action::deny);
  EXPECT_EQ(deny.requests().size(), 1u);

  // A rule that decides keeps the back end out of it.
  auth.ip = {*ParseNetAction("allow 192.0.2.0/24")};
  EXPECT_EQ(Do(auth, ViewerRequest(), client), Action::allow);
  EXPECT_EQ(deny.requests().size(), 1u);

  // A back end that does not answer leaves the default to decide.
  TestServer silent(0);
  auth.ip.clear();
  auth.backend = Backend("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // With no IP rules and no answer from the back end, each default in turn must come through as
  // the result.
  for (Action def : {Action::allow, Action::deny}) {
    auth.default_action = def;
    EXPECT_EQ(Do(auth, ViewerRequest(), client), def);
  }
}

TEST(Backend, TimeOutFromTheEnvironment) {
  struct Case {
    const char* value;
    long long want_ms;
    bool problem;
  };
  // Only whole decimal numbers from 1 to 600000 are taken. Zero, negatives, values beyond the
  // range or beyond long long, an empty text, units, leading blanks and exponents each keep 2000
  // ms and report a problem naming the variable.
  const Case cases[] = {
      {nullptr, 2000, false},    {"2500", 2500, false}, {"1", 1, false},
      {"600000", 600000, false}, {"0", 2000, true},     {"-5", 2000, true},
      {"600001", 2000, true},    {"", 2000, true},      {"3s", 2000, true},
      {" 300", 2000, true},      {"1e3", 2000, true},   {"99999999999999999999999", 2000, true},
  };
  for (const auto& c : cases) {
    std::string problem;
    BackendOptions o = OptionsFromEnvironment(c.value, &problem);
    const std::string name = c.value ? c.value : "(unset)";
    EXPECT_EQ(o.response_header_timeout.count(), c.want_ms) << name;
    EXPECT_EQ(!problem.empty(), c.problem) << name << ": " << problem;
    if (c.problem) EXPECT_NE(problem.find(kTimeoutVariable), std::string::npos) << problem;
    // Only the response-header time-out moves.
    EXPECT_EQ(o.connect_timeout, BackendOptions{}.connect_timeout) << name;
  }
}

TEST(BackendTarget, ReplacesTheQuery) {
  struct Case {
    const char* url;
    const char* query;
    const char* want;
  };
  // The URL's own query and fragment are always dropped, and query bytes that need escaping become
  // upper-case %XX. The scheme and the rest of the URL are kept as written, including an
  // upper-case HTTP.
  const Case cases[] = {
      {"http://a.example/check?own=1", "x=1", "http://a.example/check?x=1"},
      {"http://a.example/check?own=1", "", "http://a.example/check"},
      {"https://u:p@a.example:8443/c#f", "t=a b#c", "https://u:p@a.example:8443/c?t=a%20b%23c"},
      {"HTTP://[2001:db8::1]:8080/", "q=\xc3\xa9", "HTTP://[2001:db8::1]:8080/?q=%C3%A9"},
  };
  for (const auto& c : cases) {
    Result<std::string> t = BackendTarget(Backend(c.url).front().url, c.query);
    ASSERT_TRUE(t.ok()) << c.url;
    EXPECT_EQ(*t, c.want) << c.url;
  }
  // Relative references, schemes other than http and https, and a URL without an authority are
  // each refused.
  for (const char* bad : {"/relative", "file:///etc/passwd", "http:/nohost", "mailto:a@b"}) {
    EXPECT_FALSE(BackendTarget(Backend(bad).front().url, "").ok()) << bad;
  }
}

}  // namespace
}  // namespace vexa::core::ott::authorizer
