// Runs the vexa binary and attacks its HTTP front the way a client on the network could: more
// connections than the process has descriptors for, bodies too large for their route, TLS
// versions that are too old, and console forwarding aimed at another server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBusyText = "The connection cannot be served because Server.Concurrency limit exceeded";

using support::ReadFile;

int Connect(uint16_t port) {
  return support::ConnectLoopback(port);
}

using Response = vexa::core::server::web::testing::RawResponse;
using vexa::core::server::web::testing::RawClient;

std::string Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra;
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// One request on a fresh connection.
std::optional<Response> Once(uint16_t port, const std::string& bytes) {
  RawClient c(port);
  if (!c.Connected()) return std::nullopt;
  return c.Roundtrip(bytes, false, 20s);
}

// A vexa process with its own directory, configuration, open-file limit and environment.
class Service {
 public:
  struct Options {
    json config = json::object();
    std::optional<rlimit> files = std::nullopt;
    std::vector<std::pair<std::string, std::string>> env = {};
  };

  explicit Service(Options opt) : tmp_("vexa-front-") {
    dir_ = tmp_.path();
    std::ofstream(dir_ / "vexa.conf") << opt.config.dump(4) << "\n";
    child_.emplace(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = opt.env, .files = opt.files});
    api_ = support::ListeningPort(*child_, "api");
    ott_ = support::ListeningPort(*child_, "ott");
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const fs::path& Dir() const { return dir_; }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }
  bool Alive() { return child_->Alive(); }
  // The ports the servers bound, as the service logged them.
  uint16_t Api() const { return api_; }
  uint16_t Ott() const { return ott_; }

 private:
  support::TempDir tmp_;  // outlives the child, which runs in it
  fs::path dir_;
  std::optional<support::Child> child_;
  uint16_t api_ = 0, ott_ = 0;
};

// Polls until `f` holds; the bound only keeps a broken build from hanging the suite.
bool Eventually(const std::function<bool()>& f) {
  return support::Eventually(f, 20s, 50ms);
}

bool Answers(uint16_t port) {
  return Eventually([&] { return Once(port, Request("GET", "/api/about")).has_value(); });
}

json Config() {
  return {
      {"service_name", ""},
      {"servers",
       {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
        {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}, {"idle_timeout", 300}}}}},
  };
}

// A small HTTP server on loopback that answers every request with its target and counts the
// connections it gets.
class Upstream {
 public:
  Upstream() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Upstream() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Hits() const { return hits_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++hits_;
      std::string in;
      char tmp[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        in.append(tmp, static_cast<size_t>(n));
      }
      auto sp1 = in.find(' ');
      auto sp2 = in.find(' ', sp1 + 1);
      std::string body =
          "upstream " + (sp2 == std::string::npos ? std::string() : in.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// With a low open-file limit the service raises it to the hard limit, says how many
// connections each server takes, and refuses the connections past that with the 503 text
// instead of running out of descriptors; the api server keeps its own share.
TEST(Front, OpenFileLimitBoundsConnections) {
  Service svc({.config = Config(), .files = rlimit{512, 1024}});
  const uint16_t api = svc.Api(), ott = svc.Ott();
  ASSERT_TRUE(Answers(api)) << svc.Err();
  const std::string err = svc.Err();
  EXPECT_NE(err.find(" Open files: limit 1024 (raised from 512), 256 kept for archives, configuration saves "
                     "and sources; each HTTP server serves at most 256 connections\n"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find(" Server ott: connlimit 5000 lowered to 256 by the open-file limit of 1024; raise the hard "
               "limit (LimitNOFILE) to serve more\n"),
      std::string::npos)
      << err;

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<RawClient>(ott));
    auto r = held.back()->Roundtrip(Request("GET", "/hwinfo"), false, 20s);
    ASSERT_TRUE(r) << "connection " << i;
    ASSERT_EQ(r->status, 200) << "connection " << i;
  }
  for (int i = 0; i < 3; ++i) {
    RawClient over(ott);
    ASSERT_TRUE(over.Connected());
    auto r = over.Read(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, kBusyText);
    EXPECT_TRUE(over.WaitClosed(20s));
  }
  // The management API is still served, and so are the held viewers.
  auto about = Once(api, Request("GET", "/api/about"));
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, 401);
  auto again = held.front()->Roundtrip(Request("GET", "/hwinfo"), false, 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // Once a viewer leaves, a newcomer gets its place.
  held.pop_back();
  EXPECT_TRUE(Eventually([&] {
    auto r = Once(ott, Request("GET", "/hwinfo"));
    return r && r->status == 200;
  }));
  EXPECT_TRUE(svc.Alive());
}

// Bodies are refused before they are read whole: management requests take 64 kB, the whole
// configuration 4 MiB, viewers' requests a few kB. An anonymous login with a deep document
// never reaches the decoder.
TEST(Front, RequestBodiesAreBoundedPerRoute) {
  Service svc({.config = Config()});
  const uint16_t api = svc.Api(), ott = svc.Ott();
  ASSERT_TRUE(Answers(api)) << svc.Err();
  const std::string deep = "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + ",\"id\":1}";
  std::string chunked_login = "POST /api/login HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked_login += "800\r\n" + std::string(2048, ' ') + "\r\n";
  chunked_login += "0\r\n\r\n";
  std::string padded_config = "{\"service_name\": \"\"" + std::string(200000, ' ') + "}";
  struct Case {
    std::string name;
    uint16_t port;
    std::string bytes;
    int status;
  } cases[] = {
      {"deep login document", api, Request("POST", "/api/login", deep), 413},
      {"login of 64 kB and a byte", api, Request("POST", "/api/login", std::string(65537, ' ')), 413},
      {"chunked login over 64 kB", api, chunked_login, 413},
      {"large configuration upload reaches the role check", api, Request("PUT", "/api/config", padded_config),
       401},
      {"small login reaches the handler", api, Request("POST", "/api/login", R"({"id":"x","password":"y"})"),
       403},
      {"viewer request with 8 kB", ott, Request("GET", "/hwinfo", std::string(8192, 'x')), 413},
      {"viewer request with a small body", ott, Request("GET", "/hwinfo", "{}"), 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Once(tc.port, tc.bytes);
    ASSERT_TRUE(r) << svc.Err();
    EXPECT_EQ(r->status, tc.status);
  }
  auto about = Once(api, Request("GET", "/api/about"));
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, 401);
  EXPECT_TRUE(svc.Alive());
}

// The result of a TLS handshake with only `version` offered, from a client that would accept
// any cipher; over TLS 1.2 and later the answer to one request comes back as well.
struct Handshake {
  bool ok = false;
  std::string answer;
};

Handshake TryTls(uint16_t port, int version) {
  Handshake h;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  int fd = Connect(port);
  if (fd < 0) return h;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  h.ok = SSL_connect(ssl.get()) == 1;
  if (h.ok) {
    std::string req = Request("GET", "/api/about", "", "Connection: close\r\n");
    SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) h.answer.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  ssl.reset();
  close(fd);
  return h;
}

// TLS 1.0 and 1.1 are refused even where the system's TLS settings would still allow them.
TEST(Front, TlsBelowVersion12IsRefused) {
  char tmpl[] = "/tmp/vexa-tls-XXXXXX";
  fs::path keys = mkdtemp(tmpl);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                    (keys / "key.pem").string() + " -out " + (keys / "chain.pem").string() +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(keys / "legacy.cnf") << "openssl_conf = init\n"
                                        "[init]\nssl_conf = ssl\n"
                                        "[ssl]\nsystem_default = sys\n"
                                        "[sys]\nMinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0\n";
  json cfg = Config();
  cfg["servers"]["api"]["crt_enable"] = true;
  cfg["servers"]["api"]["crt_chain"] = (keys / "chain.pem").string();
  cfg["servers"]["api"]["crt_key"] = (keys / "key.pem").string();
  {
    Service svc({.config = cfg, .env = {{"OPENSSL_CONF", (keys / "legacy.cnf").string()}}});
    const uint16_t api = svc.Api();
    ASSERT_TRUE(Eventually([&] { return TryTls(api, TLS1_2_VERSION).ok; })) << svc.Err();
    struct Case {
      const char* name;
      int version;
      bool ok;
    } cases[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      Handshake h = TryTls(api, tc.version);
      EXPECT_EQ(h.ok, tc.ok);
      if (tc.ok) {
        EXPECT_TRUE(h.answer.starts_with("HTTP/1.1 401 ")) << h.answer;
      }
    }
    EXPECT_TRUE(svc.Alive());
  }
  fs::remove_all(keys);
}

// Console forwarding sends paths to the console server and nowhere else: a target that would
// name another server is refused, and that server sees no connection.
TEST(Front, ConsoleForwardingReachesOnlyTheConsoleServer) {
  Upstream console, other;
  json cfg = Config();
  cfg["ui_server_addr"] = "http://127.0.0.1:" + std::to_string(console.Port());
  Service svc({.config = cfg});
  const uint16_t api = svc.Api();
  ASSERT_TRUE(Answers(api)) << svc.Err();
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.Port());
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/channels/news?tab=1", 200, "upstream /channels/news?tab=1"},
      {"@" + elsewhere + "/x?y=://z/", 400, "Bad Request"},
      {"//" + elsewhere + "/x", 400, "Bad Request"},
      {"http://" + elsewhere + "/x", 400, "Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Once(api, Request("GET", tc.target));
    ASSERT_TRUE(r) << svc.Err();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
  EXPECT_EQ(console.Hits(), 1);
  EXPECT_EQ(other.Hits(), 0);
}

}  // namespace
