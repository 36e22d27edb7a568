#include "receiver/http/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "receiver/http/pool/pool.h"
#include "receiver/testing/fakes.h"

namespace vexa::receiver::http {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using base::testing::WaitFor;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The proxy variables libcurl reads: requests to the test's own servers go direct.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
  }
};
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

TEST(IsHLS, AnswerKinds) {
  struct Case {
    bool option;
    const char* url;
    const char* content_type;
    const char* head;
    bool hls;
  } cases[] = {
      {false, "http://h/live.ts", "video/mp2t", "\x47\x40\x00\x10", false},
      {false, "http://h/live", "", "", false},
      {true, "http://h/live.ts", "video/mp2t", "\x47", true},
      {false, "http://h/live/index.m3u8", "video/mp2t", "", true},
      {false, "http://h/live/index.m3u8?token=1", "", "", true},
      {false, "http://h/live/index.M3U8", "", "", false},
      {false, "http://h/live/index.m3u8.ts", "", "", false},
      {false, "http://h/get?file=index.m3u8", "", "", false},
      {false, "http://h/live", "application/vnd.apple.mpegurl", "", true},
      {false, "http://h/live", "Application/VND.Apple.MpegURL; charset=utf-8", "", true},
      {false, "http://h/live", "  application/x-mpegurl ;charset=UTF-8", "", true},
      {false, "http://h/live", "application/x-mpegURL", "", true},
      {false, "http://h/live", "application/vnd.apple.mpegurl.extra", "", false},
      {false, "http://h/live", "text/plain", "#EXTM3U\n#EXT-X-VERSION:3\n", true},
      {false, "http://h/live", "application/octet-stream", "#EXTM3U", true},
      {false, "http://h/live", "", "#EXTM3", false},
      {false, "http://h/live", "", " #EXTM3U", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHLS(c.option, c.url, c.content_type, c.head), c.hls)
        << c.option << " " << c.url << " [" << c.content_type << "] [" << c.head << "]";
  }
}

TEST(Open, AddressesAndOptions) {
  struct Case {
    const char* source;
    const char* error;  // "" when accepted
    const char* url;
    bool hls;
  } cases[] = {
      {"http://example.com:8080/live/stream.ts", "", "http://example.com:8080/live/stream.ts", false},
      {"https://cdn.example.com/a/index.m3u8?token=x#hls", "", "https://cdn.example.com/a/index.m3u8?token=x",
       true},
      {"http://h/live#hls=1&x=2", "", "http://h/live", true},
      {"http://h/live#x=2&hls", "", "http://h/live", true},
      {"http://h/live#other", "", "http://h/live", false},
      {"http://h/live#", "", "http://h/live", false},
      {"http://h/live#%68ls", "", "http://h/live", true},
      {"http://h/a b", "http receiver: address format: ", "", false},
      {"http://[::1/live", "http receiver: address format: ", "", false},
      {"http://h/live#a%zz", "http receiver: address format: ", "", false},
      {"http://h/live#hls;x=1", "http receiver: address options: invalid semicolon separator in query", "",
       false},
      {"http://h/live#a=%252", "http receiver: address options: invalid URL escape", "", false},
  };
  for (const auto& c : cases) {
    auto client = Client::Open("rid", c.source, "name", std::make_shared<stream::OutputWriter>());
    if (*c.error) {
      ASSERT_FALSE(client.ok()) << c.source;
      EXPECT_THAT(client.error().Text(), ::testing::StartsWith(c.error)) << c.source;
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.source << ": " << client.error().Text();
    EXPECT_EQ((*client)->sourceURL(), c.url) << c.source;
    EXPECT_EQ((*client)->useHLS(), c.hls) << c.source;
  }
}

// ---- An HTTP server on 127.0.0.1 whose handler writes each answer itself ----

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One request as the server saw it, with when it came.
struct Seen {
  std::string target;
  Clock::time_point at;
};

class TestServer {
 public:
  // Answers one request on connection `fd`; the connection closes when it returns. `stop` ends
  // with the server.
  using Handler = std::function<void(const std::string& target, int fd, std::stop_token stop)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  ~TestServer() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> conns;
    {
      std::lock_guard l(mu_);
      conns = std::move(conns_);
    }
    conns.clear();  // stops and joins
    close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Seen> requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c](std::stop_token cst) {
        Serve(c, cst);
        close(c);
      });
    }
  }

  void Serve(int c, std::stop_token st) {
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (st.stop_requested()) return;
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char tmp[4096];
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    auto head = base::testing::ParseRequestHead(buf);
    // "GET /path HTTP/1.1"
    const size_t sp = head.request_line.find(' ');
    std::string target = head.request_line.substr(sp + 1, head.request_line.rfind(' ') - sp - 1);
    {
      std::lock_guard l(mu_);
      seen_.push_back({target, Clock::now()});
    }
    handler_(target, c, st);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;           // guarded by mu_
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

// Waits `d` unless the server ends first; false then.
bool Sleep(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

// A response head without a length: the body runs until the connection closes.
std::string Head(std::string_view content_type = "video/mp2t", std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

// A transport-stream-like body: sync bytes in 188-byte packets.
std::string Packets(size_t bytes) {
  std::string s(bytes, '\xff');
  for (size_t i = 0; i < bytes; i += 188) s[i] = 0x47;
  return s;
}

// Holds the connection open without sending anything until the server ends.
void Hold(std::stop_token st) {
  while (Sleep(st, 1h)) {
  }
}

std::string Fixture(const char* name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The least time from the start of one attempt to the start of the next, in the runs below.
constexpr std::chrono::milliseconds kCycle = 1s;

// Attempts that follow a failure at once would reach the server within milliseconds of each
// other. The server sees a request only after the connect and the request's bytes, whose delay
// on a loaded machine varies from one attempt to the next; half a cycle keeps the check clear of
// that and still catches attempts that are not spaced at all.
void ExpectSpacedAttempts(const std::vector<Seen>& seen, const std::string& what) {
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, kCycle / 2) << what << ": attempt " << i;
  }
}

// A client run on its own thread, with a fake demuxer unless told otherwise.
struct ClientRun {
  std::shared_ptr<testing::DemuxLog> demux = std::make_shared<testing::DemuxLog>();
  std::shared_ptr<stream::OutputWriter> output = std::make_shared<stream::OutputWriter>();
  std::unique_ptr<Client> client;
  std::jthread task;
  std::atomic<bool> returned{false};

  explicit ClientRun(const std::string& source,
                     std::optional<input::DemuxerFactory> demuxers = std::nullopt) {
    Timing timing;
    timing.min_cycle = kCycle;
    timing.hls.playlist_deadline = 2s;
    timing.hls.retry_pause = 100ms;
    auto c = Client::Open("rid", source, "cam", output,
                          demuxers ? *demuxers : testing::FakeDemuxerFactory(demux), timing);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    client = std::move(*c);
    task = std::jthread([this](std::stop_token st) {
      client->MainLoop(st);
      returned = true;
    });
  }
  ~ClientRun() { Stop(); }
  void Stop() {
    if (!task.joinable()) return;
    task.request_stop();
    task.join();
  }
  std::vector<size_t> Batches() {
    std::lock_guard l(demux->mu);
    return demux->batches;
  }
};

TEST(HttpClient, EndlessStreamAtRealTimeReachesTheOutput) {
  const std::string ts = Fixture("demo.ts");
  ASSERT_FALSE(ts.empty()) << "testdata/demo.ts missing: run scripts/make-fixtures.sh";
  // demo.ts lasts 10 s: sent in 50 pieces, one every 200 ms, over and over.
  TestServer server([&](const std::string&, int fd, std::stop_token st) {
    if (!SendAll(fd, Head())) return;
    const size_t piece = ts.size() / 50 + 1;
    for (;;) {
      for (size_t off = 0; off < ts.size(); off += piece) {
        if (!SendAll(fd, std::string_view(ts).substr(off, piece)) || !Sleep(st, 200ms)) return;
      }
    }
  });
  LogCapture logs;
  auto sink = std::make_shared<testing::RecordingSink>();
  ClientRun run(server.url("/live/stream.ts"), input::MpegtsDemuxerFactory());
  run.output->Attach(sink);
  ASSERT_TRUE(WaitFor([&] { return sink->FrameCount() > 50; }, 60s)) << logs.All();
  const uint64_t total = run.output->ReadTotalBytes.load();
  EXPECT_GE(total, 346521u) << "counted by whole blocks";
  EXPECT_EQ(server.count(), 1u) << logs.All();
  run.Stop();
  EXPECT_EQ(server.count(), 1u) << "one request served the whole run: " << logs.All();
  EXPECT_TRUE(logs.Has("http receiver Canceled: EOF")) << logs.All();
  EXPECT_FALSE(logs.Has("[cam] http receiver:")) << logs.All();
}

TEST(HttpClient, ClosedStreamsAreDeliveredWholeAndRequestedAgainAfterTheCycle) {
  // Each answer is sent at once, then the connection closes: less than one block, and several
  // blocks that arrive faster than they are read.
  for (const size_t size : {size_t{100000}, size_t{1000000}}) {
    SCOPED_TRACE(size);
    TestServer server(
        [&](const std::string&, int fd, std::stop_token) { SendAll(fd, Head() + Packets(size)); });
    LogCapture logs;
    ClientRun run(server.url("/live.ts"));
    ASSERT_TRUE(WaitFor([&] { return server.count() >= 3 && run.demux->play_stops >= 2; }, 30s))
        << logs.All();
    run.Stop();
    const auto batches = run.Batches();
    ASSERT_GE(batches.size(), 2u);
    size_t total = 0, answer = 0;
    for (size_t b : batches) {
      total += b;
      answer += b;
      if (b >= 346521) {
        EXPECT_LE(b, pool::kBlockSize);
      } else {
        EXPECT_EQ(answer, size) << "a short batch only ends an answer, which arrives whole";
        answer = 0;
      }
    }
    EXPECT_EQ(run.output->ReadTotalBytes.load(), total);
    EXPECT_TRUE(run.demux->use_delay) << "a transport stream is paced to real time";
    EXPECT_GE(logs.Count("[cam] http receiver: mpegts input: read data io.EOF"), 2u) << logs.All();
    EXPECT_EQ(logs.Count("[cam] http receiver: "), logs.Count("read data io.EOF")) << logs.All();
    // The play buffer runs after every failure and stops when data flows again.
    EXPECT_GE(run.demux->play_starts, 2);
    EXPECT_GE(run.demux->play_stops, 2);
    ExpectSpacedAttempts(server.requests(), "closed streams");
  }
}

TEST(HttpClient, FailedRequestsAreLoggedAndSpaced) {
  struct Case {
    const char* name;
    std::string answer;
    const char* log;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found",
       "[cam] http receiver: response: 404 Not Found"},
      {"header over 32 KiB",
       "HTTP/1.1 200 OK\r\nSet-Cookie: c=" + std::string(40000, 'x') + "\r\nConnection: close\r\n\r\n" +
           Packets(1880),
       "[cam] http receiver: response headers too large"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string&, int fd, std::stop_token) { SendAll(fd, c.answer); });
    LogCapture logs;
    ClientRun run(server.url("/live.ts"));
    ASSERT_TRUE(WaitFor([&] { return server.count() >= 3; }, 30s)) << c.name << logs.All();
    ASSERT_TRUE(WaitFor([&] { return logs.Count(c.log) >= 2; }, 10s)) << c.name << logs.All();
    run.Stop();
    EXPECT_EQ(run.demux->bytes, 0u) << c.name;
    EXPECT_GE(run.demux->play_starts, 1) << c.name;
    ExpectSpacedAttempts(server.requests(), c.name);
  }
}

TEST(HttpClient, LongResponseHeaderPasses) {
  // A CDN answer with 3 kB of cookies.
  std::string cookies;
  for (int i = 0; i < 30; ++i)
    cookies += "Set-Cookie: k" + std::to_string(i) + "=" + std::string(90, 'v') + "\r\n";
  ASSERT_GT(cookies.size(), 3000u);
  TestServer server([&](const std::string&, int fd, std::stop_token st) {
    if (SendAll(fd, Head("video/mp2t", cookies) + Packets(400000))) Hold(st);
  });
  LogCapture logs;
  ClientRun run(server.url("/live.ts"));
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 346521; }, 20s)) << logs.All();
  const size_t first = run.Batches().at(0);
  EXPECT_GE(first, 346521u) << "one block, handed on once nine tenths full";
  EXPECT_LE(first, pool::kBlockSize);
  EXPECT_FALSE(logs.Has("[cam] http receiver:")) << logs.All();
}

TEST(HttpClient, StopBetweenAttemptsEndsQuietly) {
  TestServer server([](const std::string&, int fd, std::stop_token) {
    SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  LogCapture logs;
  Timing timing;
  timing.min_cycle = 1h;
  auto output = std::make_shared<stream::OutputWriter>();
  auto demux = std::make_shared<testing::DemuxLog>();
  auto c =
      Client::Open("rid", server.url("/live.ts"), "cam", output, testing::FakeDemuxerFactory(demux), timing);
  ASSERT_TRUE(c.ok());
  std::jthread task([&](std::stop_token st) { (*c)->MainLoop(st); });
  ASSERT_TRUE(
      WaitFor([&] { return logs.Has("[cam] http receiver: response: 503 Service Unavailable"); }, 20s))
      << logs.All();
  task.request_stop();
  task.join();  // the hour-long wait ends at once
  EXPECT_FALSE(logs.Has("Canceled")) << logs.All();
  EXPECT_EQ(demux->play_starts, 1);
  EXPECT_EQ(demux->play_stops, 1) << "the play buffer ends with the run";
}

TEST(HttpClient, StalledStreamEndsItsAttemptAndReconnects) {
  TestServer server([](const std::string&, int fd, std::stop_token st) {
    if (SendAll(fd, Head() + Packets(200000))) Hold(st);
  });
  LogCapture logs;
  ClientRun run(server.url("/live.ts"));
  ASSERT_TRUE(WaitFor([&] { return server.count() >= 2; }, 30s)) << logs.All();
  const auto seen = server.requests();
  // About 5 s of silence end the read; the next request follows at once (the attempt lasted
  // longer than a cycle).
  EXPECT_GE(seen[1].at - seen[0].at, 4500ms);
  EXPECT_LT(seen[1].at - seen[0].at, 20s);
  EXPECT_TRUE(logs.Has("[cam] http receiver: idle time-out: no data from 127.0.0.1:")) << logs.All();
  EXPECT_GE(run.demux->play_starts, 1) << "the play buffer bridges the silence";
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 400000; }, 20s));
  EXPECT_GE(run.demux->play_stops, 1);
  auto batches = run.Batches();
  EXPECT_EQ(batches.at(0), 200000u) << "the bytes before the silence are delivered";
}

TEST(HttpClient, PlaylistAnswersGoToTheHlsClient) {
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nseg7.ts\n";
  TestServer server([&](const std::string& target, int fd, std::stop_token) {
    if (target == "/redirect") {
      SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /live/index.m3u8\r\nContent-Length: 0\r\n\r\n");
    } else if (target == "/live/index.m3u8") {
      SendAll(fd, Head("text/plain") + playlist);
    } else if (target == "/typed") {
      SendAll(fd, Head("application/x-mpegURL; charset=utf-8") + playlist);
    } else if (target == "/sniffed") {
      SendAll(fd, Head("application/octet-stream") + playlist);
    } else if (target.ends_with("seg7.ts")) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50008\r\n\r\n" + Packets(50008));
    } else {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* path;     // asked for
    const char* segment;  // the segment's address, relative to the answer's final address
  } cases[] = {
      {"/redirect", "/live/seg7.ts"},
      {"/typed", "/seg7.ts"},
      {"/sniffed", "/seg7.ts"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ClientRun run(server.url(c.path));
    ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 50008; }, 20s)) << c.path << "\n" << logs.All();
    run.Stop();
    bool fetched = false;
    for (const auto& seen : server.requests()) fetched = fetched || seen.target == c.segment;
    EXPECT_TRUE(fetched) << c.path;
    EXPECT_TRUE(run.demux->use_delay) << c.path << ": the HLS client paces the demuxer";
    EXPECT_FALSE(logs.Has("mpegts input")) << c.path << "\n" << logs.All();
  }
}

// A source the test takes away and brings back: while it is away every request is refused.
struct Flapping {
  std::atomic<bool> away{false};
  std::atomic<int> refused{0};
  // Refuses the request when the source is away; answers false then.
  bool Admit(int fd) {
    if (!away) return true;
    ++refused;
    SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  // Holds a connection open until the source goes away or the server ends.
  void HoldWhileHere(std::stop_token st) {
    while (!away && Sleep(st, 10ms)) {
    }
  }
};

TEST(HttpClient, SourceGoneAndBackIsDownOnceThenUpOnce) {
  using base::events::Kind;
  // A transport stream that stays connected while the source is here; a live playlist whose
  // window moves on at every poll.
  Flapping source;
  std::atomic<int> polls{0};
  TestServer server([&](const std::string& target, int fd, std::stop_token st) {
    if (!source.Admit(fd)) return;
    if (target == "/live.ts") {
      if (SendAll(fd, Head() + Packets(400000))) source.HoldWhileHere(st);
    } else if (target == "/index.m3u8") {
      const int first = polls++;
      std::string playlist =
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
      for (int i = first; i < first + 3; ++i) playlist += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
      SendAll(fd, Head("application/vnd.apple.mpegurl") + playlist);
    } else {
      const std::string body = Packets(18800);
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  struct Case {
    const char* path;
    uint64_t flowing;  // bytes delivered that show data flows
  } cases[] = {
      {"/live.ts", 346521},
      {"/index.m3u8", 3 * 18800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    source.away = false;
    source.refused = 0;
    LogCapture logs;
    ClientRun run(server.url(c.path));
    const auto events = testing::EventLog::Of(*run.output);
    ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= c.flowing; }, 30s)) << logs.All();
    EXPECT_TRUE(events->Entries().empty()) << "a source that was never away does not come back";

    // Away: the attempt in progress fails, then every new one; down is reported once.
    source.away = true;
    ASSERT_TRUE(WaitFor([&] { return source.refused >= 3; }, 30s)) << logs.All();
    ASSERT_TRUE(WaitFor([&] { return logs.Count("[cam] http receiver: response: 503") >= 2; }, 30s))
        << logs.All();
    ASSERT_EQ(events->Kinds(), std::vector<Kind>{Kind::kSourceDown}) << logs.All();

    // Back: up once, at the first bytes delivered.
    const uint64_t before = run.demux->bytes;
    const size_t delivered = run.Batches().size();
    source.away = false;
    ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= before + c.flowing; }, 30s)) << logs.All();
    run.Stop();
    const auto entries = events->Entries();
    ASSERT_EQ(events->Kinds(), (std::vector<Kind>{Kind::kSourceDown, Kind::kSourceUp})) << logs.All();
    EXPECT_FALSE(entries[0].details.empty());
    EXPECT_EQ(entries[1].details, std::to_string(run.Batches().at(delivered)) + " bytes received");
  }
}

TEST(HttpClient, ReadErrorDeliversThePartialBlockFirst) {
  // The answer promises more than it sends, then the connection breaks: a read error that is
  // not the end of the body.
  TestServer server([](const std::string&, int fd, std::stop_token) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 900000\r\n\r\n" +
                    Packets(500000));
  });
  LogCapture logs;
  ClientRun run(server.url("/live.ts"));
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[cam] http receiver: "); }, 20s)) << logs.All();
  run.Stop();
  auto batches = run.Batches();
  ASSERT_GE(batches.size(), 2u) << logs.All();
  EXPECT_GE(batches[0], 346521u);
  EXPECT_EQ(batches[0] + batches[1], 500000u) << "one full block, then the partial one";
  EXPECT_FALSE(logs.Has("read data io.EOF")) << logs.All();
}

}  // namespace
}  // namespace vexa::receiver::http
