// The client against a scripted RTSP peer: a loopback TCP server thread that reads the client's
// requests and answers each as the test says (and, for UDP, sends datagrams to the ports the
// client set up).
#include "rtsp/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::rtsp {
namespace {

using namespace std::chrono_literals;

// Get returns "" for a missing header, which tests compare against to check that a header was not
// sent.
struct PeerRequest {
  std::string method, uri;
  std::map<std::string, std::string> header;  // names in lower case
  int cseq = 0;
  std::string Get(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() ? "" : it->second;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One accepted connection of the peer.
class PeerConn {
 public:
  PeerConn(int fd, std::string baseUrl) : fd_(fd), baseUrl_(std::move(baseUrl)) {}
  ~PeerConn() { ::close(fd_); }
  int Fd() const { return fd_; }
  // The presentation URL without credentials.
  const std::string& BaseUrl() const { return baseUrl_; }

  // The next request, or nullopt when the client closed the connection (or nothing came for 5 s).
  std::optional<PeerRequest> ReadRequest() {
    for (;;) {
      // Only the head up to the first blank line is consumed; bytes after it stay in buf_ for the
      // next call.
      if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        PeerRequest req;
        size_t pos = head.find("\r\n");
        std::string line = head.substr(0, pos);
        const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // pos sits on the CRLF before each header line; the last line runs to the end of head.
        while (pos != std::string::npos) {
          const size_t next = head.find("\r\n", pos + 2);
          std::string h =
              head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          // Names go through Lower, so lookups do not depend on the client's capitalization.
          if (size_t colon = h.find(": "); colon != std::string::npos)
            req.header[Lower(h.substr(0, colon))] = h.substr(colon + 2);
          pos = next;
        }
        req.cseq = std::stoi(req.Get("cseq"));
        return req;
      }
      pollfd p{fd_, POLLIN, 0};
      // Five seconds of silence or a closed connection both end the peer's loop in Run.
      if (poll(&p, 1, 5000) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE, so the
      // endless writers in StartFailures stop once the client closes.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // "RTSP/1.0 <status>" with the request's CSeq, the extra lines and the body.
  static std::string Answer(const PeerRequest& req, std::string_view status, std::string_view extra = "",
                            std::string_view body = "") {
    std::string out = fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\n{}", status, req.cseq, extra);
    // Content-Length is added only with a body, so an answer without one ends at the blank line.
    if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    return out;
  }

 private:
  int fd_;
  std::string baseUrl_;
  std::string buf_;
};

// A loopback RTSP server thread. The script is called for every request and answers it
// through the connection; the requests are recorded.
class Peer {
 public:
  using Script = std::function<void(PeerConn&, const PeerRequest&)>;

  explicit Peer(Script script) : script_(std::move(script)) {
    // Binding port 0 lets the kernel choose a port; getsockname then reads the chosen port back
    // for Url.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }
  ~Peer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  uint16_t Port() const { return port_; }
  std::string Url(std::string_view userinfo = "") const {
    return fmt::format("rtsp://{}127.0.0.1:{}/live", userinfo, port_);
  }
  std::vector<PeerRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const PeerRequest& r : Requests()) out.push_back(r.method);
    return out;
  }
  size_t Count(const std::string& method) {
    size_t n = 0;
    for (const PeerRequest& r : Requests()) n += r.method == method;
    return n;
  }
  // Waits (up to 5 s) for a request with the method.
  bool WaitMethod(const std::string& method) {
    return WaitFor([&](auto& reqs) {
      return std::any_of(reqs.begin(), reqs.end(), [&](auto& r) { return r.method == method; });
    });
  }
  // Waits (up to 5 s) until pred holds over the requests so far.
  bool WaitFor(const std::function<bool(const std::vector<PeerRequest>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return pred(requests_); });
  }

 private:
  // Serves exactly one accepted connection, waiting at most 10 s for it.
  void Run() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    PeerConn conn(fd, Url());
    while (auto req = conn.ReadRequest()) {
      {
        // The request is recorded and waiters are woken before the script runs, so WaitFor also
        // sees requests the script never answers.
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
        cv_.notify_all();
      }
      script_(conn, *req);
    }
  }

  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerRequest> requests_;
};

// Two media under a session-level control of *, each with a relative control, so their URLs
// resolve to the presentation URL plus /trackID=1 and /trackID=2.
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=control:trackID=2\r\n";

// Answers every method with 200 (DESCRIBE with the description, SETUP with a session).
void AnswerOk(PeerConn& c, const PeerRequest& r,
              std::string_view session = "Session: 12345678;timeout=60\r\n",
              std::string_view playExtra = "") {
  if (r.method == "DESCRIBE")
    c.Send(PeerConn::Answer(r, "200 OK", "Content-Type: application/sdp\r\n", kSdp));
  else if (r.method == "SETUP")
    c.Send(PeerConn::Answer(r, "200 OK", session));
  else if (r.method == "PLAY")
    c.Send(PeerConn::Answer(r, "200 OK", playExtra));
  else
    c.Send(PeerConn::Answer(r, "200 OK"));
}

// An interleaved frame is '$', the channel byte, a two-byte big-endian length, then the payload;
// "p1" on channel 0 gives '$', 0, 0, 2, 'p', '1'.
std::string Frame(int channel, std::string_view payload) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xff);
  f += payload;
  return f;
}

// Records what the client hands over.
class Recorder : public MediaHandler {
 public:
  // onPacket runs after the packet is recorded and outside mu_, so it may call Packets or close
  // the client.
  std::function<void(Recorder&)> onPacket;
  std::function<void()> onPlay;
  void OnRTCP(int mediaId, std::span<const uint8_t> packet) override { Add("rtcp", mediaId, packet); }
  void OnRTP(int mediaId, std::span<const uint8_t> packet) override { Add("rtp", mediaId, packet); }
  void OnPlay(const std::vector<RtpInfo>& info) override {
    std::lock_guard lock(mu_);
    playInfo = info;
    played = true;
    if (onPlay) onPlay();
  }
  std::vector<std::string> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::vector<RtpInfo> playInfo;
  bool played = false;

 private:
  void Add(const char* kind, int id, std::span<const uint8_t> p) {
    {
      std::lock_guard lock(mu_);
      // Each packet is kept as "<kind> <media id> <payload>", for example "rtp 0 p1".
      packets_.push_back(fmt::format("{} {} {}", kind, id, std::string(p.begin(), p.end())));
    }
    if (onPacket) onPacket(*this);
  }
  std::mutex mu_;
  std::vector<std::string> packets_;
};

std::unique_ptr<Client> NewClient(const std::string& url, bool tcp) {
  auto c = std::make_unique<Client>();
  c->URL = *boost::urls::parse_uri(url);
  c->UseTCP = tcp;
  c->UserAgent = "vexa-test";
  // One-second timeouts keep failing cases short.
  c->RequestTimeout = 1s;
  c->ConnectTimeout = 1s;
  return c;
}

Status StartAndSetup(Client& c) {
  if (Status st = c.Start({}); !st) return st;
  // Each SDP media is set up with its index as the media id, so the first track is media 0.
  for (size_t i = 0; i < c.GetSDP().size(); ++i)
    if (Status st = c.Setup({}, static_cast<int>(i), c.GetSDP()[i].URL); !st) return st;
  return Ok();
}

std::string Md5(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// The parameters of a Digest Authorization value.
std::map<std::string, std::string> DigestParams(const std::string& value) {
  std::map<std::string, std::string> out;
  // A value is either quoted, and taken without the quotes, or bare up to a comma or space:
  // qop=auth and qop="auth" both give auth.
  static const std::regex kParam(R"re((\w+)=("([^"]*)"|[^,\s]+))re");
  for (auto it = std::sregex_iterator(value.begin(), value.end(), kParam); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  return out;
}

TEST(Client, StartSendsOptionsThenDescribeAndParsesTheDescription) {
  Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r); });
  auto c = NewClient(peer.Url(), true);
  ASSERT_TRUE(c->Start({}).ok());
  ASSERT_EQ(c->GetSDP().size(), 2u);
  // The trackID=1 control resolves against the presentation URL because the answer has no
  // Content-Base.
  EXPECT_EQ(c->GetSDP()[0].URL.buffer(), peer.Url() + "/trackID=1");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "OPTIONS");
  EXPECT_EQ(reqs[0].uri, peer.Url());
  EXPECT_EQ(reqs[0].cseq, 1);
  EXPECT_EQ(reqs[0].Get("user-agent"), "vexa-test");
  EXPECT_EQ(reqs[1].method, "DESCRIBE");
  EXPECT_EQ(reqs[1].Get("accept"), "application/sdp");
  EXPECT_EQ(reqs[1].cseq, 2);
}

TEST(Client, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(PeerConn&, const PeerRequest&)> describe;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not found", [](PeerConn& c, const PeerRequest& r) { c.Send(PeerConn::Answer(r, "404 Not Found")); },
       "404 Not Found"},
      {"oversized body",
       [](PeerConn& c, const PeerRequest& r) {
         // 70000 bytes is over the client's body limit, as the expected error text shows.
         c.Send(PeerConn::Answer(r, "200 OK", "Content-Length: 70000\r\n") + std::string(70000, 'v'));
       },
       "content-length too large 70000"},
      {"empty description", [](PeerConn& c, const PeerRequest& r) { c.Send(PeerConn::Answer(r, "200 OK")); },
       "invalid sdp: empty"},
      {"bad content-base",
       [](PeerConn& c, const PeerRequest& r) {
         c.Send(PeerConn::Answer(r, "200 OK", "Content-Base: ::not a url\r\n", kSdp));
       },
       "invalid content-base: "},
      {"endless headers",
       [](PeerConn& c, const PeerRequest& r) {
         // The status line and CSeq go first, then header lines until the client gives up, so the
         // header-size limit, not the timeout, ends Start.
         c.Send(fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\n", r.cseq));
         std::string chunk;
         for (int i = 0; i < 4096; ++i) chunk += "X-Filler: 0123456789abcdef\r\n";
         while (c.Send(chunk)) {
         }
       },
       "header too large"},
      {"endless header line",
       [](PeerConn& c, const PeerRequest& r) {
         // One header line that never ends exercises the line-length limit apart from the total
         // header size.
         c.Send(fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nX-Long: ", r.cseq));
         const std::string chunk(65536, 'a');
         while (c.Send(chunk)) {
         }
       },
       "header line too long"},
      {"silent", [](PeerConn&, const PeerRequest&) {}, "response timeout"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer peer([&](PeerConn& c, const PeerRequest& r) {
      if (r.method == "DESCRIBE")
        tc.describe(c, r);
      else
        AnswerOk(c, r);
    });
    auto c = NewClient(peer.Url(), true);
    // 300 ms makes the silent case fail by timeout quickly; the 2 s bound below shows no case
    // waits on anything longer.
    c->RequestTimeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    Status st = c->Start({});
    ASSERT_FALSE(st.ok());
    // Only the start of the text is compared, so "invalid content-base: " matches whatever parser
    // message follows it.
    EXPECT_EQ(st.error().Text().substr(0, tc.error.size()), tc.error) << st.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    c->Close();  // lets the peer's endless writer fail
  }
}

TEST(Client, ConnectFailureIsReturned) {
  // A port nobody listens on: bound, then closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto c = NewClient(fmt::format("rtsp://127.0.0.1:{}/live", ntohs(a.sin_port)), true);
  Status st = c->Start({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "dial tcp: connect: connection refused");
  // conn_ stays empty after the refused dial, so the second Start dials again and fails as well.
  Status again = c->Start({});
  ASSERT_FALSE(again.ok());
}

TEST(Client, StopDuringAnExchangeCancelsIt) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    if (r.method != "DESCRIBE") AnswerOk(c, r);
  });
  auto c = NewClient(peer.Url(), true);
  c->RequestTimeout = 5s;
  std::stop_source stop;
  std::jthread stopper([&] {
    // DESCRIBE is left unanswered; once both requests have arrived the stop fires, and Start must
    // return cancelled well before the 5 s request timeout.
    peer.WaitFor([](auto& reqs) { return reqs.size() == 2; });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Status st = c->Start(stop.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled)) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Client, DigestWithQopAnswersTheChallenge) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    if (r.method == "DESCRIBE" && r.Get("authorization").empty())
      c.Send(PeerConn::Answer(r, "401 Unauthorized",
                              "WWW-Authenticate: Digest realm=\"cam\", nonce=\"5e1f0a\", qop=\"auth\", "
                              "opaque=\"op9\"\r\n"));
    else
      AnswerOk(c, r);
  });
  // %3A in the password is percent-decoded, so the secret that goes into HA1 is "se:cret".
  auto c = NewClient(peer.Url("admin:se%3Acret@"), true);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  auto reqs = peer.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(peer.Methods()[0], "OPTIONS");
  // The retried DESCRIBE, and every request after it, carry a Digest answer computed here
  // from scratch: HA1 = MD5(user:realm:password), HA2 = MD5(method:uri),
  // response = MD5(HA1:nonce:nc:cnonce:auth:HA2).
  int answered = 0;
  // reqs[0] is OPTIONS and reqs[1] the refused DESCRIBE; from index 2 on, every request carries an
  // answer.
  for (size_t i = 2; i < reqs.size(); ++i) {
    const PeerRequest& r = reqs[i];
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.uri.find("admin"), std::string::npos);  // credentials never on the request line
    const std::string value = r.Get("authorization");
    ASSERT_EQ(value.rfind("Digest ", 0), 0u) << value;
    auto p = DigestParams(value.substr(7));
    EXPECT_EQ(p["username"], "admin");
    EXPECT_EQ(p["realm"], "cam");
    EXPECT_EQ(p["nonce"], "5e1f0a");
    EXPECT_EQ(p["uri"], r.uri);
    EXPECT_EQ(p["opaque"], "op9");
    EXPECT_EQ(p["qop"], "auth");
    // nc counts uses of the nonce: 00000001 for the retried DESCRIBE, then 00000002 and 00000003
    // for the two SETUPs.
    EXPECT_EQ(p["nc"], fmt::format("{:08x}", answered + 1));
    ASSERT_FALSE(p["cnonce"].empty());
    const std::string ha1 = Md5("admin:cam:se:cret");
    const std::string ha2 = Md5(r.method + ":" + r.uri);
    EXPECT_EQ(p["response"], Md5(ha1 + ":5e1f0a:" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2));
    ++answered;
  }
  EXPECT_EQ(answered, 3);  // DESCRIBE and both SETUPs
  // OPTIONS comes before any challenge, so it goes without credentials.
  EXPECT_TRUE(reqs[0].Get("authorization").empty());
}

TEST(Client, SecondUnauthorizedEndsStart) {
  struct Case {
    std::string name, userinfo, challenge;
    bool authorizes;  // the second DESCRIBE carries credentials
  };
  // The peer refuses every DESCRIBE, so after its one retry Start fails with the second 401's
  // status text.
  const std::vector<Case> cases = {
      {"digest", "u:p@", "Digest realm=\"r\", nonce=\"n\"", true},
      {"basic", "u:p@", "Basic realm=\"r\"", true},
      {"no password", "u@", "Basic realm=\"r\"", false},
      {"unknown scheme", "u:p@", "Bearer realm=\"r\"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer peer([&](PeerConn& c, const PeerRequest& r) {
      if (r.method == "DESCRIBE")
        c.Send(PeerConn::Answer(r, "401 Unauthorized", "WWW-Authenticate: " + tc.challenge + "\r\n"));
      else
        AnswerOk(c, r);
    });
    auto c = NewClient(peer.Url(tc.userinfo), true);
    Status st = c->Start({});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "401 Unauthorized");
    auto reqs = peer.Requests();
    ASSERT_EQ(peer.Count("DESCRIBE"), 2u);
    // reqs[1] is the first DESCRIBE and reqs[2] the retry, which carries credentials only for a
    // known scheme and a URL with a password.
    EXPECT_TRUE(reqs[1].Get("authorization").empty());
    EXPECT_EQ(!reqs[2].Get("authorization").empty(), tc.authorizes);
    if (tc.name == "basic") {
      EXPECT_EQ(reqs[2].Get("authorization"), "Basic dTpw");  // Base64 of "u:p"
    }
  }
}

TEST(Client, SetupTransportsAndSession) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // The spaces around ";" in the Session value check that the id is trimmed to ABC123 and that
    // timeout=20 is still read.
    Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r, "Session: ABC123 ; timeout=20\r\n"); });
    auto c = NewClient(peer.Url("u:p@"), tcp);
    // Before SETUP there is no session timeout, so the period is the 30 s default.
    EXPECT_EQ(c->KeepAlivePeriod(), 30s);
    ASSERT_TRUE(StartAndSetup(*c).ok());
    EXPECT_EQ(c->SessionID(), "ABC123");
    EXPECT_EQ(c->KeepAlivePeriod(), 10s);  // half the session's timeout
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].uri, peer.Url() + "/trackID=1");
    EXPECT_EQ(reqs[2].Get("session"), "");
    EXPECT_EQ(reqs[3].Get("session"), "ABC123");
    if (tcp) {
      // Interleaved channels go in pairs per media: 0-1 for the first, 2-3 for the second.
      EXPECT_EQ(reqs[2].Get("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
      EXPECT_EQ(reqs[3].Get("transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    } else {
      std::smatch m;
      const std::string t = reqs[2].Get("transport");
      // Over UDP the RTP port must be even and at least 10000, and the RTCP port must be the next
      // one.
      ASSERT_TRUE(std::regex_match(t, m, std::regex(R"(RTP/AVP;unicast;client_port=(\d+)-(\d+))"))) << t;
      const int rtp = std::stoi(m[1]);
      EXPECT_EQ(rtp % 2, 0);
      EXPECT_GE(rtp, 10000);
      EXPECT_EQ(std::stoi(m[2]), rtp + 1);
    }
    // Close sends TEARDOWN with the session, once.
    c->Close();
    c->Close();
    // Five requests: the two of Start, two SETUPs and a single TEARDOWN, although Close was called
    // twice.
    ASSERT_TRUE(peer.WaitFor([](auto& r) { return r.size() == 5; }));
    reqs = peer.Requests();
    EXPECT_EQ(reqs[4].method, "TEARDOWN");
    EXPECT_EQ(reqs[4].uri, peer.Url());
    EXPECT_EQ(reqs[4].Get("session"), "ABC123");
    Status after = c->Setup({}, 0, c->GetSDP()[0].URL);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().Text(), "client closed");
  }
}

TEST(Client, SessionWithoutTimeoutKeepsTheDefaultPeriod) {
  Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r, "Session: S1\r\n"); });
  auto c = NewClient(peer.Url(), true);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  EXPECT_EQ(c->SessionID(), "S1");
  // A Session header without timeout= leaves the 30 s default.
  EXPECT_EQ(c->KeepAlivePeriod(), 30s);
}

TEST(Client, UdpPortPairBindingGivesUp) {
  // Holds an even port so that every pick fails.
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  uint16_t port = 0;
  // Finds an even port this process can bind and holds it, so every pair the picker names is
  // taken.
  for (int p = 20000; p < 30000 && port == 0; p += 2) {
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = static_cast<uint16_t>(p);
  }
  ASSERT_NE(port, 0);
  Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r); });
  auto c = NewClient(peer.Url(), false);
  int picks = 0;
  c->PickUdpPort = [&] {
    ++picks;
    return port;
  };
  ASSERT_TRUE(c->Start({}).ok());
  Status st = c->Setup({}, 0, c->GetSDP()[0].URL);
  ::close(held);
  ASSERT_FALSE(st.ok());
  // The transport gives up after 100 picks, and no SETUP reaches the server.
  EXPECT_NE(st.error().Text().find("after 100 tries"), std::string::npos) << st.error().Text();
  EXPECT_EQ(picks, 100);
  EXPECT_EQ(peer.Count("SETUP"), 0u);
}

// TCP: after PLAY the peer sends frames; the keep-alive's answer comes in the middle of them.
TEST(Client, TcpKeepAliveAnswerAmongFrames) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    if (r.method == "PLAY") {
      // Channel 0 is media 0's RTP, channel 1 its RTCP and channel 2 media 1's RTP, as the
      // expected list below shows.
      c.Send(PeerConn::Answer(r, "200 OK") + Frame(0, "p1") + Frame(1, "sr") + Frame(2, "a1"));
    } else if (r.method == "GET_PARAMETER") {
      // The answer lands between frames, in the same write.
      c.Send(Frame(0, "p2") + PeerConn::Answer(r, "200 OK", "", "ok") + Frame(0, "p3") +
             Frame(0, std::string()) + Frame(2, "a2"));
    } else {
      AnswerOk(c, r);
    }
  });
  auto c = NewClient(peer.Url(), true);
  c->KeepAliveInterval = 50ms;
  ASSERT_TRUE(StartAndSetup(*c).ok());
  std::stop_source stop;
  Recorder rec;
  rec.onPacket = [&](Recorder& r) {
    // The sixth packet stops Play; later packets may still be recorded, so only the first six are
    // compared.
    if (r.Packets().size() == 6) stop.request_stop();
  };
  Status st = c->Play(stop.get_token(), rec);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  std::vector<std::string> got = rec.Packets();
  ASSERT_GE(got.size(), 6u);
  got.resize(6);
  // The empty frame on channel 0 is not among the six, and the answer's body "ok" is not taken for
  // a frame.
  EXPECT_EQ(got, (std::vector<std::string>{"rtp 0 p1", "rtcp 0 sr", "rtp 1 a1", "rtp 0 p2", "rtp 0 p3",
                                           "rtp 1 a2"}));
  ASSERT_TRUE(peer.WaitMethod("TEARDOWN"));
  EXPECT_GE(peer.Count("GET_PARAMETER"), 1u);
  EXPECT_GE(c->stats().keepAlives, 1u);
  // reqs[4] is PLAY: OPTIONS, DESCRIBE and two SETUPs come before it.
  EXPECT_EQ(peer.Requests()[4].Get("range"), "npt=0.000-");
}

// The client ports the SETUP requests named, by SETUP order.
std::vector<int> ClientPorts(const std::vector<PeerRequest>& reqs) {
  std::vector<int> out;
  static const std::regex kPorts(R"(client_port=(\d+)-\d+)");
  for (const PeerRequest& r : reqs) {
    std::smatch m;
    const std::string t = r.Get("transport");
    if (r.method == "SETUP" && std::regex_search(t, m, kPorts)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// Sends one datagram from `from` (a loopback address) to 127.0.0.1:port.
void SendUdp(const char* from, int port, std::string_view payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(payload.size()));
  ::close(fd);
}

TEST(Client, UdpTakesDatagramsOnlyFromTheServer) {
  Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r); });
  auto c = NewClient(peer.Url(), false);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  const std::vector<int> ports = ClientPorts(peer.Requests());
  ASSERT_EQ(ports.size(), 2u);
  std::stop_source stop;
  Recorder rec;
  std::jthread sender([&] {
    // Whatever happens, the play ends.
    struct StopAtEnd {
      std::stop_source& s;
      ~StopAtEnd() { s.request_stop(); }
    } stop_at_end{stop};
    ASSERT_TRUE(peer.WaitMethod("PLAY"));
    // The sockets exist since SETUP: datagrams sent now wait there for the reading tasks.
    SendUdp("127.0.0.2", ports[0], "foreign rtp");
    // ports[1] + 1 is the RTCP port of media 1.
    SendUdp("127.0.0.2", ports[1] + 1, "foreign rtcp");
    SendUdp("127.0.0.1", ports[0], "v1");
    SendUdp("127.0.0.1", ports[0] + 1, "sr");
    SendUdp("127.0.0.1", ports[1], "a1");
    // Three sockets are read by three tasks in no particular order: the play ends once every
    // datagram has been taken or dropped, not at the third packet.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           (rec.Packets().size() < 3 || c->stats().foreignDatagrams < 2))
      std::this_thread::sleep_for(5ms);
  });
  Status st = c->Play(stop.get_token(), rec);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  sender.join();
  std::vector<std::string> got = rec.Packets();
  std::sort(got.begin(), got.end());  // three sockets, three tasks: no order among them
  EXPECT_EQ(got, (std::vector<std::string>{"rtcp 0 sr", "rtp 0 v1", "rtp 1 a1"}));
  EXPECT_EQ(c->stats().foreignDatagrams, 2u);
  EXPECT_EQ(peer.Requests().back().method, "TEARDOWN");
}

TEST(Client, KeepAliveFallsBackToOptions) {
  for (std::string refusal : {"405 Method Not Allowed", "501 Not Implemented"}) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(refusal + (tcp ? " tcp" : " udp"));
      Peer peer([&](PeerConn& c, const PeerRequest& r) {
        if (r.method == "GET_PARAMETER")
          c.Send(PeerConn::Answer(r, refusal));
        else
          AnswerOk(c, r);
      });
      auto c = NewClient(peer.Url(), tcp);
      c->KeepAliveInterval = 20ms;
      ASSERT_TRUE(StartAndSetup(*c).ok());
      std::stop_source stop;
      std::jthread stopper([&] {
        // Three keep-alives by OPTIONS after PLAY: the session stays up.
        peer.WaitFor([](auto& reqs) {
          // The first five requests are Start's OPTIONS and DESCRIBE, two SETUPs and PLAY; three
          // OPTIONS must follow them.
          return reqs.size() > 5 && std::count_if(reqs.begin() + 5, reqs.end(),
                                                  [](auto& r) { return r.method == "OPTIONS"; }) >= 3;
        });
        stop.request_stop();
      });
      Recorder rec;
      c->NoDataTimeout = 10s;
      Status st = c->Play(stop.get_token(), rec);
      ASSERT_TRUE(st.ok()) << st.error().Text();
      // GET_PARAMETER is tried once only, because the switch to OPTIONS sticks.
      EXPECT_EQ(peer.Count("GET_PARAMETER"), 1u);
      // At least four OPTIONS: the one from Start plus three keep-alives.
      EXPECT_GE(peer.Count("OPTIONS"), 4u);
      EXPECT_GE(c->stats().keepAlives, 2u);  // the last answer may not have been read yet
    }
  }
}

TEST(Client, FailedKeepAliveEndsPlay) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Peer peer([](PeerConn& c, const PeerRequest& r) {
      if (r.method == "GET_PARAMETER")
        c.Send(PeerConn::Answer(r, "454 Session Not Found"));
      else
        AnswerOk(c, r);
    });
    auto c = NewClient(peer.Url(), tcp);
    // With a 20 ms interval, the keep-alive fails well before the default 10 s no-data limit.
    c->KeepAliveInterval = 20ms;
    ASSERT_TRUE(StartAndSetup(*c).ok());
    Recorder rec;
    Status st = c->Play({}, rec);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "454 Session Not Found");
    // OnPlay had already run when the keep-alive failed.
    EXPECT_TRUE(rec.played);
  }
}

// The server answers PLAY, sends a little, then nothing: Play ends with the no-data error.
TEST(Client, SilentServerEndsPlay) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Peer peer([&](PeerConn& c, const PeerRequest& r) {
      if (r.method == "PLAY" && tcp)
        c.Send(PeerConn::Answer(r, "200 OK") + Frame(0, "v1") + Frame(1, "sr"));
      else
        AnswerOk(c, r);
    });
    auto c = NewClient(peer.Url(), tcp);
    // AnswerOk's timeout=60 gives a 30 s keep-alive period, so no ping runs before the 150 ms
    // limit ends Play.
    c->NoDataTimeout = 150ms;
    c->RequestTimeout = 300ms;
    ASSERT_TRUE(StartAndSetup(*c).ok());
    const std::vector<int> ports = ClientPorts(peer.Requests());
    std::jthread sender([&] {
      if (tcp) return;
      peer.WaitMethod("PLAY");
      std::this_thread::sleep_for(20ms);
      SendUdp("127.0.0.1", ports[0], "v1");
      // RTCP alone does not count as data.
      for (int i = 0; i < 5; ++i) {
        // RTCP every 40 ms for 200 ms reaches past the 150 ms limit, yet Play still ends for lack
        // of RTP.
        SendUdp("127.0.0.1", ports[0] + 1, "sr");
        std::this_thread::sleep_for(40ms);
      }
    });
    Recorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    Status st = c->Play({}, rec);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no data for 150ms");
    EXPECT_LT(took, 2s);
    sender.join();
    const std::vector<std::string> got = rec.Packets();
    EXPECT_NE(std::find(got.begin(), got.end(), "rtp 0 v1"), got.end());
    ASSERT_TRUE(peer.WaitMethod("TEARDOWN"));
  }
}

TEST(Client, InterleavedStreamOutOfStepEndsPlay) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    // An RTSP request arriving among interleaved frames after PLAY breaks the stream; the frame
    // before it is still delivered.
    if (r.method == "PLAY")
      c.Send(PeerConn::Answer(r, "200 OK") + Frame(0, "v1") + "ANNOUNCE rtsp://x RTSP/1.0\r\n\r\n");
    else
      AnswerOk(c, r);
  });
  auto c = NewClient(peer.Url(), true);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  Recorder rec;
  Status st = c->Play({}, rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid interleved header");
  EXPECT_EQ(rec.Packets(), std::vector<std::string>{"rtp 0 v1"});
}

TEST(Client, ServerClosingTheConnectionEndsPlay) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    AnswerOk(c, r);
    // Shutting the socket right after the PLAY answer makes the TCP reading task reach end of
    // stream.
    if (r.method == "PLAY") ::shutdown(c.Fd(), SHUT_RDWR);
  });
  auto c = NewClient(peer.Url(), true);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  Recorder rec;
  Status st = c->Play({}, rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "read interleved header: EOF");
}

TEST(Client, RtpInfoGoesToOnPlay) {
  Peer peer([](PeerConn& c, const PeerRequest& r) {
    // Three entries: an absolute URL without credentials, a relative one, and one for an unknown
    // host and path.
    AnswerOk(c, r, "Session: 1\r\n",
             fmt::format("RTP-Info: url={}/trackID=1;seq=100;rtptime=90000, url=trackID=2;seq=7, "
                         "url=rtsp://elsewhere/unknown;seq=1\r\n",
                         c.BaseUrl()));
  });
  // The client URL holds u:p@ while RTP-Info does not, so the first entry matches only once
  // credentials are removed.
  auto c = NewClient(peer.Url("u:p@"), true);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  std::stop_source stop;
  Recorder rec;
  // Stopping from OnPlay ends Play without any packet.
  rec.onPlay = [&] { stop.request_stop(); };
  ASSERT_TRUE(c->Play(stop.get_token(), rec).ok());
  ASSERT_TRUE(rec.played);
  // The third entry names no set-up track and is dropped.
  ASSERT_EQ(rec.playInfo.size(), 2u);
  EXPECT_EQ(rec.playInfo[0].mediaId, 0);
  EXPECT_EQ(rec.playInfo[0].seq, 100);
  EXPECT_EQ(rec.playInfo[0].rtptime, 90000u);
  EXPECT_EQ(rec.playInfo[1].mediaId, 1);
  EXPECT_EQ(rec.playInfo[1].seq, 7);
  EXPECT_EQ(rec.playInfo[1].rtptime, std::nullopt);
}

TEST(Client, CloseFromAnotherTaskEndsPlay) {
  Peer peer([](PeerConn& c, const PeerRequest& r) { AnswerOk(c, r); });
  // UDP, and nothing is sent, so only Close ends Play.
  auto c = NewClient(peer.Url(), false);
  ASSERT_TRUE(StartAndSetup(*c).ok());
  std::jthread closer([&] {
    peer.WaitMethod("PLAY");
    std::this_thread::sleep_for(20ms);
    c->Close();
  });
  Recorder rec;
  EXPECT_TRUE(c->Play({}, rec).ok());
  closer.join();
  ASSERT_TRUE(peer.WaitMethod("TEARDOWN"));
  // After Close, a second Play fails at once.
  Status again = c->Play({}, rec);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "client closed");
}

TEST(Client, HandlerMayCloseTheClient) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Peer peer([&](PeerConn& c, const PeerRequest& r) {
      if (r.method == "PLAY" && tcp)
        c.Send(PeerConn::Answer(r, "200 OK") + Frame(0, "v1") + Frame(0, "v2"));
      else
        AnswerOk(c, r);
    });
    auto c = NewClient(peer.Url(), tcp);
    // With RequestTimeout 3 s, Close's TEARDOWN wait is min(3 s, 2 s) = 2 s.
    c->RequestTimeout = 3s;
    ASSERT_TRUE(StartAndSetup(*c).ok());
    const std::vector<int> ports = ClientPorts(peer.Requests());
    std::jthread sender([&] {
      if (tcp) return;
      peer.WaitMethod("PLAY");
      std::this_thread::sleep_for(20ms);
      SendUdp("127.0.0.1", ports[0], "v1");
    });
    Recorder rec;
    // Close runs on the transport's reading task, inside OnRTP.
    rec.onPacket = [&](Recorder&) { c->Close(); };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->Play({}, rec).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // no wait for an answer nobody reads
    EXPECT_TRUE(peer.WaitMethod("TEARDOWN"));
  }
}

}  // namespace
}  // namespace vexa::rtsp
