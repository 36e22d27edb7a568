// The port helpers every whole-service test relies on: a held port keeps everybody else off
// while the program it is meant for can still listen on it, and a reported port is read from
// whole lines only.

#include "support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace support = vexa::support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP socket bound to 127.0.0.1:port (SO_REUSEADDR when asked); -1 with errno when the bind
// fails.
int BindLoopback(uint16_t port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

TEST(ReservedPort, RefusesConnectionsAndKeepsOthersOffButLetsItsProgramListen) {
  const support::ReservedPort reserved;
  const uint16_t port = reserved.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(support::ConnectLoopback(port), -1) << "nothing listens there";

  // A program that binds without SO_REUSEADDR is kept off.
  errno = 0;
  EXPECT_EQ(BindLoopback(port, false), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // One that binds with it (ffmpeg, python's servers, the service) listens there, and again
  // after a restart.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int ln = BindLoopback(port, true);
    ASSERT_GE(ln, 0) << "errno " << errno;
    ASSERT_EQ(listen(ln, 1), 0);
    const int c = support::ConnectLoopback(port);
    EXPECT_GE(c, 0);
    const int accepted = accept(ln, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
    if (c >= 0) close(c);
    close(ln);
  }
  EXPECT_EQ(support::ConnectLoopback(port), -1) << "refused again once the program is gone";
}

// A shell printing `text` (printf format) and then living on, or ending when `end` is set.
support::Child Printer(const fs::path& dir, const std::string& text, bool end) {
  return support::Child({.dir = dir,
                         .argv = {"/bin/sh", "-c", "printf '" + text + "'" + (end ? "" : "; exec sleep 30")},
                         .name = "printer"});
}

TEST(ReportedPort, ReadsThePortOfTheNthWholeLine) {
  const support::TempDir dir("vexa-support-");
  struct Case {
    const char* name;
    std::string text;
    std::string marker;
    int nth;
    uint16_t port;
  };
  const Case cases[] = {
      {"bare word", "starting\\nREADY 4321\\n", "READY ", 1, 4321},
      {"address", "2026/12/17 03:37:18 Server api listening on 127.0.0.1:35473\\n",
       "Server api listening on ", 1, 35473},
      {"IPv6 wildcard", "x Server api listening on [::]:8100\\n", "Server api listening on ", 1, 8100},
      {"the other server's line is not ours",
       "x Server ott listening on 127.0.0.1:1111\\nx Server api listening on 127.0.0.1:2222\\n",
       "Server api listening on ", 1, 2222},
      {"second start", "a listening on 127.0.0.1:1111\\nb listening on 127.0.0.1:2222\\n", "listening on ", 2,
       2222},
      {"words after the port", "Serving HTTP on 127.0.0.1 port 39305 (http://127.0.0.1:39305/) ...\\n",
       "Serving HTTP on 127.0.0.1 port ", 1, 39305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Printer(dir.path(), c.text, false);
    EXPECT_EQ(support::ReportedPort(child, support::Stream::kOut, c.marker, c.nth, 20s), c.port);
  }
}

TEST(ReportedPort, FailsWithTheOutputWhenTheLineNeverComes) {
  const support::TempDir dir("vexa-support-");
  struct Case {
    const char* name;
    std::string text;
    bool end;
    int nth;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"ended without it", "cannot listen\\n", true, 1, 60s},
      {"line never finished", "READY 4321", true, 1, 60s},
      {"only the first start", "READY 1111\\n", false, 2, 500ms},
      {"not a port", "READY 99999\\n", false, 1, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Printer(dir.path(), c.text, c.end);
    try {
      const uint16_t port = support::ReportedPort(child, support::Stream::kOut, "READY ", c.nth, c.limit);
      ADD_FAILURE() << "got port " << port;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("\"READY <port>\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.text.substr(0, 10)), std::string::npos) << "the output is shown: " << what;
    }
  }
}

}  // namespace

namespace vexa::support {
namespace {

// The readers the tests judge answers with: a fault here would hide faults everywhere.
TEST(Readers, PlaylistUrisPathsAndMetricSamples) {
  EXPECT_EQ(PlaylistUris("#EXTM3U\r\n#EXTINF:2,\r\na.ts\r\n\r\n#EXT-X-ENDLIST\nhttp://h:1/b.ts?x=1\n"),
            (std::vector<std::string>{"a.ts", "http://h:1/b.ts?x=1"}));
  EXPECT_EQ(PlaylistUris(""), std::vector<std::string>{});

  const std::pair<std::string, std::string> paths[] = {
      {"http://127.0.0.1:8100/news/hd/index.m3u8?s=1", "/news/hd/index.m3u8?s=1"},
      {"https://host", "/"},
      {"/already/a/path", "/already/a/path"},
      {"relative.ts", "relative.ts"},
  };
  for (const auto& [uri, path] : paths) EXPECT_EQ(UriPath(uri), path) << uri;

  const auto samples = MetricSamples(
      "# HELP vexa_x Help.\n# TYPE vexa_x gauge\nvexa_x 3\nvexa_y{a=\"b c\",d=\"e\"} 1.5e+06\n\nbroken\n");
  EXPECT_EQ(samples, (std::map<std::string, double>{{"vexa_x", 3}, {"vexa_y{a=\"b c\",d=\"e\"}", 1.5e6}}));
}

}  // namespace
}  // namespace vexa::support
