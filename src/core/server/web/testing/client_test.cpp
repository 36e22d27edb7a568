// The test client's framing rules, on whole answers and over real loopback sockets against a
// scripted peer: what it must accept, and every kind of broken framing it must refuse.

#include "core/server/web/testing/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vexa::core::server::web::testing {
namespace {

using namespace std::chrono_literals;

// Each case hands one whole answer to ParseResponse and checks accept or refuse first; body and
// chunked flag are compared only for accepted answers. For example, in "chunked" the sizes 5 and
// hexadecimal A (ten) give the 15-byte body, and "bytes after the length" declares 2 of its 5 body
// bytes, leaving 3 after the end.
TEST(ParseResponse, Framing) {
  struct Case {
    const char* name;
    std::string bytes;
    bool head;
    std::optional<std::string> body;  // nullopt: refused
    // Only read when the answer is accepted, so every refused case carries false here.
    bool chunked;
  };
  // "size too large" has seventeen hex digits, one past what 64 bits hold; "304 has no body"
  // declares a length of 7 yet must yield an empty body, and the HTTP/1.0 answer has no length, so
  // its body runs to the end of the bytes.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", false},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "", false},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, std::nullopt,
       false},
      {"bytes after the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, std::nullopt,
       false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA\r\n, 10 bytes\r\n0\r\n\r\n",
       false, "hello, 10 bytes", true},
      {"chunk extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", false,
       "abc", true},
      {"size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       false, std::nullopt, false},
      {"size line empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n", false,
       std::nullopt, false},
      {"size too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n0\r\n\r\n", false,
       std::nullopt, false},
      {"data not followed by CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, std::nullopt,
       false},
      {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       std::nullopt, false},
      {"end of trailers missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
       false, std::nullopt, false},
      {"bytes after the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nxyz", false, std::nullopt,
       false},
      {"body up to the close", "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\nall of it", false,
       "all of it", false},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "", false},
      {"HEAD of a chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, "", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, "", false},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false, "", false},
      {"head unfinished", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, std::nullopt, false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, std::nullopt, false},
      {"nothing", "", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the trace names the failing one.
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.bytes, c.head);
    // ASSERT leaves the test on a mismatch, so an empty result is never dereferenced below.
    ASSERT_EQ(r.has_value(), c.body.has_value());
    if (!r) continue;
    EXPECT_EQ(r->body, *c.body);
    EXPECT_EQ(r->chunked, c.chunked);
  }
}

// The two spellings of X-Twice fold into one lower-case key that keeps the later value, "b";
// Header looks names up in any case and gives "" for an absent one.
TEST(ParseResponse, StatusAndHeaders) {
  auto r = ParseResponse(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Twice: a\r\nx-twice: b\r\nContent-Length: "
      "3\r\n\r\nnot");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("content-type"), "text/plain");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "text/plain");
  // Counting on the raw map shows names are stored lowered, not only matched in any case.
  EXPECT_EQ(r->headers.count("content-type"), 1u);
  EXPECT_EQ(r->Header("X-Twice"), "b");
  EXPECT_EQ(r->Header("absent"), "");
}

// A peer on loopback that accepts one connection and runs `script` on it, then closes it.
class Peer {
 public:
  // sin_port stays zero from the value-initialization, so the kernel picks a free port, read back
  // by getsockname; binding all addresses lets a client connect from another loopback source
  // address.
  explicit Peer(std::function<void(int)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves exactly one connection: accept, record the client's address, run the
    // script, then close, which the client sees as the end of the stream.
    thread_ = std::jthread([this, script = std::move(script)] {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      int fd = ::accept(listen_, reinterpret_cast<sockaddr*>(&from), &flen);
      // A failed accept, as when the destructor shuts the listener down first, skips the script.
      if (fd < 0) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // Written by the thread; PeerAddress reads it only after join, which orders the two.
      peer_address_ = text;
      script(fd);
      ::close(fd);
    });
  }
  // Shutting the listener down first lets a thread still blocked in accept return, so the join
  // cannot hang when no client ever came.
  ~Peer() {
    ::shutdown(listen_, SHUT_RDWR);
    // The join must precede closing listen_, since the thread may still be using that descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // The client's address, once the script ran.
  std::string PeerAddress() {
    // Blocks until the script has finished, so calling this while the script still waits on the
    // client would stall.
    if (thread_.joinable()) thread_.join();
    return peer_address_;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::string peer_address_;
  std::jthread thread_;
};

// send may take fewer bytes than offered, so this loops; MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of SIGPIPE, and any error or zero just stops.
void Write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the client has sent `requests` request heads.
void AwaitRequests(int fd, int requests) {
  // Heads are recounted over the whole buffer after every recv, so a pipelined pair arriving in
  // one segment counts as two; an end or error returns early.
  std::string got;
  char tmp[4096];
  size_t heads = 0;
  while (heads < static_cast<size_t>(requests)) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    got.append(tmp, static_cast<size_t>(n));
    heads = 0;
    for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4))
      ++heads;
  }
}

// Both answers leave in one send: Read must stop the first at its 3-byte length and keep the
// chunked one for the second Read.
TEST(RawClient, KeepAliveAnswersInOrderFromOneWrite) {
  Peer peer([](int fd) {
    AwaitRequests(fd, 2);
    Write(fd,
          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
    // With the peer parked here, the third Read below ends by its 50 ms timeout, not by an end of
    // stream.
    char tmp[16];
    (void)::recv(fd, tmp, sizeof tmp, 0);  // holds the connection open until the client goes
  });
  RawClient c(peer.port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(Get("/1") + Get("/2")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "one");
  EXPECT_EQ(second->body, "two");
  EXPECT_TRUE(second->chunked);
  EXPECT_FALSE(c.Read(false, 50ms).has_value()) << "a third answer out of nothing";
  c.Close();
}

// One byte per send with pauses splits every line, size and CRLF across reads, so the client must
// reassemble its framing from partial data.
TEST(RawClient, AnswerInSingleBytes) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nslow\r\n5\r\n bits\r\n0\r\n\r\n";
  Peer peer([&](int fd) {
    AwaitRequests(fd, 1);
    for (char ch : answer) {
      Write(fd, std::string_view(&ch, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  RawClient c(peer.port());
  auto r = c.Roundtrip(Get("/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slow bits");
  // The peer's close after the script ends is the end of stream EndsCleanly waits for, with no
  // byte after the answer.
  EXPECT_TRUE(c.EndsCleanly());
}

TEST(RawClient, EndOfConnection) {
  struct Case {
    const char* name;
    std::string answer;
    bool reset;                       // the peer aborts instead of closing
    std::optional<std::string> body;  // nullopt: no answer
    bool clean;                       // nothing follows the answer
  };
  const Case cases[] = {
      {"body up to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", false, "until the end", true},
      {"body up to an abort", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, std::nullopt, false},
      {"length cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
       std::nullopt, false},
      {"chunks cut short by the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       false, std::nullopt, false},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nokjunk",
       false, "ok", false},
      {"closed after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false, "ok", true},
  };
  // Each case gets a fresh Peer, destroyed and joined at the end of its iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int fd) {
      AwaitRequests(fd, 1);
      Write(fd, c.answer);
      if (c.reset) {
        std::this_thread::sleep_for(20ms);  // lets the bytes go out before the reset
        // A linger of zero makes the peer's close send a reset instead of an orderly end, so a
        // body read up to the close cannot be taken as complete.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    });
    RawClient client(peer.port());
    auto r = client.Roundtrip(Get("/"));
    ASSERT_EQ(r.has_value(), c.body.has_value());
    if (!r) continue;
    EXPECT_EQ(r->body, *c.body);
    // In "bytes after the answer" the Content-Length of 2 lets Read accept "ok", while the
    // trailing "junk" makes EndsCleanly false.
    EXPECT_EQ(client.EndsCleanly(), c.clean);
  }
}

// Only 4 of 10 declared bytes arrive and the peer then waits, so the 100 ms wait expires with the
// answer incomplete.
TEST(RawClient, SilenceIsNoAnswer) {
  Peer peer([](int fd) {
    AwaitRequests(fd, 1);
    Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    char tmp[16];
    (void)::recv(fd, tmp, sizeof tmp, 0);
  });
  RawClient c(peer.port());
  EXPECT_FALSE(c.Roundtrip(Get("/"), false, 100ms).has_value());
  // Closing ends the peer's recv, so its thread can finish and be joined.
  c.Close();
}

TEST(RawClient, ConnectsFromTheGivenAddress) {
  Peer peer([](int fd) {
    AwaitRequests(fd, 1);
    Write(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  // The client binds this loopback source address before connecting; the peer records what accept
  // reported.
  RawClient c(peer.port(), "127.0.0.7");
  ASSERT_TRUE(c.Connected());
  auto r = c.Roundtrip(Get("/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(peer.PeerAddress(), "127.0.0.7");
}

}  // namespace
}  // namespace vexa::core::server::web::testing
