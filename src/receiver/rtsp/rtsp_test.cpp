#include "receiver/rtsp/rtsp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "receiver/testing/fakes.h"

namespace vexa::receiver::rtsp {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using base::testing::WaitFor;
using ::testing::HasSubstr;
using testing::RecordingSink;
using Clock = std::chrono::steady_clock;

TEST(Open, AddressesAndOptions) {
  struct Case {
    const char* source;
    const char* error;  // prefix; "" when accepted
    const char* url;
    bool tcp;
    std::chrono::nanoseconds timeout;
    const char* log;  // "" for none
  } cases[] = {
      {"rtsp://cam:554/live", "", "rtsp://cam:554/live", false, 0s, ""},
      {"rtsp://cam:554/live#tcp", "", "rtsp://cam:554/live", true, 0s, ""},
      {"rtsp://cam:554/live#tcp=0", "", "rtsp://cam:554/live", true, 0s, ""},
      {"rtsp://cam:554/live#timeout=10", "", "rtsp://cam:554/live", false, 10s, ""},
      {"rtsp://admin:p%40ss@cam/live?ch=1#tcp&timeout=3", "", "rtsp://admin:p%40ss@cam/live?ch=1", true, 3s,
       ""},
      {"rtsp://cam/live#timeout=", "", "rtsp://cam/live", false, 0s, ""},
      {"rtsp://cam/live#timeout=x", "", "rtsp://cam/live", false, 0s,
       "rtsp receiver: address options: timeout: not a whole number of seconds: \"x\""},
      {"rtsp://cam/live#timeout=-5", "", "rtsp://cam/live", false, 0s,
       "rtsp receiver: address options: timeout: "},
      {"rtsp://cam/live#other", "", "rtsp://cam/live", false, 0s, ""},
      {"rtsp://cam/a b", "rtsp receiver: address format: ", "", false, 0s, ""},
      {"rtsp://[::1/live", "rtsp receiver: address format: ", "", false, 0s, ""},
      {"rtsp://cam/live#tcp;timeout=3",
       "rtsp receiver: address options: invalid semicolon separator in query", "", false, 0s, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto client = Client::Open("rid", c.source, "name", std::make_shared<stream::OutputWriter>());
    if (*c.error) {
      ASSERT_FALSE(client.ok()) << c.source;
      EXPECT_THAT(client.error().Text(), ::testing::StartsWith(c.error)) << c.source;
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.source << ": " << client.error().Text();
    EXPECT_EQ((*client)->sourceURL().buffer(), c.url) << c.source;
    EXPECT_EQ((*client)->useTCP(), c.tcp) << c.source;
    EXPECT_EQ((*client)->timeout(), c.timeout) << c.source;
    if (*c.log) {
      EXPECT_THAT(logs.All(), HasSubstr(c.log)) << c.source;
    } else {
      EXPECT_EQ(logs.All(), "") << c.source;
    }
  }
}

TEST(ToTrack, KindsTheDemuxerServes) {
  ::vexa::rtsp::MediaH264 h264{90000, 1, {0x42, 0xc0, 0x1e}, {0x67, 1}, {0x68, 2}};
  auto t = toTrack(h264);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->codec, rtp::TrackCodec::kH264);
  EXPECT_EQ(t->clockRate, 90000);
  EXPECT_EQ(t->parameterSets, (std::vector<std::vector<uint8_t>>{{0x67, 1}, {0x68, 2}}));

  ::vexa::rtsp::MediaH265 h265{90000, 93, {0x40, 1}, {}, {0x44, 1}};
  t = toTrack(h265);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->codec, rtp::TrackCodec::kH265);
  EXPECT_EQ(t->parameterSets, (std::vector<std::vector<uint8_t>>{{0x40, 1}, {0x44, 1}}))
      << "absent sets left out";

  for (const char* mode : {"AAC-hbr", "aac-HBR", "aac-hbr"}) {
    ::vexa::rtsp::MediaMPEG4 aac{48000, mode, 1, {0x11, 0x90}};
    t = toTrack(aac);
    ASSERT_TRUE(t) << mode;
    EXPECT_EQ(t->codec, rtp::TrackCodec::kAAC);
    EXPECT_EQ(t->clockRate, 48000);
    EXPECT_EQ(t->aacConfig, (std::vector<uint8_t>{0x11, 0x90}));
  }
  for (const char* mode : {"AAC-lbr", "CELP-cbr", ""}) {
    EXPECT_FALSE(toTrack(::vexa::rtsp::MediaMPEG4{48000, mode, 1, {0x11, 0x90}})) << mode;
  }
}

// ---- The receiver's sessions against real and scripted servers ----

// The counter the client takes for receiver "rid"; any other id gets a counter of its own.
std::shared_ptr<input::ByteCounter> g_counter = std::make_shared<input::ByteCounter>();
std::shared_ptr<input::ByteCounter> CounterOfRid(const std::string& receiver_id) {
  return receiver_id == "rid" ? g_counter : std::make_shared<input::ByteCounter>();
}

// The GStreamer RTSP server of the whole-service tests, as a child process.
class TestServer {
 public:
  // nullptr when the server cannot run here (no system Python with GStreamer).
  static std::unique_ptr<TestServer> Start(std::vector<std::string> args) {
    const std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/support/rtsp_server.py";
    if (access("/usr/bin/python3", X_OK) != 0 || access(script.c_str(), R_OK) != 0) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    args.insert(args.begin(), {"/usr/bin/python3", script});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::unique_ptr<TestServer> s(new TestServer(pid));
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!line.starts_with("READY ")) return nullptr;
    s->port = static_cast<uint16_t>(std::stoi(line.substr(6)));
    return s;
  }
  ~TestServer() {
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a paused server takes its SIGTERM only once it runs again
    waitpid(pid_, nullptr, 0);
  }
  // Holds the server where it is, and lets it go on: it neither sends nor answers meanwhile.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  uint16_t port = 0;

 private:
  explicit TestServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Runs a client's MainLoop on a task of its own until the object goes.
class LoopRun {
 public:
  explicit LoopRun(Client& c) : task_([&c](std::stop_token st) { c.MainLoop(st); }) {}
  // Stops the loop and answers how long it took to return.
  std::chrono::nanoseconds Stop() {
    const auto at = Clock::now();
    task_.request_stop();
    task_.join();
    return Clock::now() - at;
  }

 private:
  std::jthread task_;
};

TEST(Session, RealServerH264AndAacBecomeFrames) {
  input::SetCounterSource(CounterOfRid);
  for (const char* transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    auto server = TestServer::Start({"--transport", transport});
    if (!server) GTEST_SKIP() << "the GStreamer RTSP server is not available (scripts/setup.sh installs it)";
    g_counter->bytes = 0;
    auto sink = std::make_shared<RecordingSink>();
    auto output = std::make_shared<stream::OutputWriter>(sink);
    const std::string source = fmt::format("rtsp://127.0.0.1:{}/live{}", server->port,
                                           std::string_view(transport) == "tcp" ? "#tcp" : "");
    auto client = Client::Open("rid", source, "cam", output);
    ASSERT_TRUE(client.ok()) << client.error().Text();

    LogCapture logs;
    LoopRun run(**client);
    auto count = [&](bool video) {
      auto frames = sink->Frames();
      return std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.video == video; });
    };
    ASSERT_TRUE(WaitFor([&] { return count(true) >= 50 && count(false) >= 50; }, 30s))
        << "video " << count(true) << " audio " << count(false) << "\n"
        << logs.All();
    EXPECT_LT(run.Stop(), 2s);
    EXPECT_EQ(logs.All(), "") << "a stop ends the session without a log line";

    const auto frames = sink->Frames();
    EXPECT_GT(sink->contexts, 0);
    std::vector<RecordingSink::Frame> video, audio;
    for (const auto& f : frames) (f.video ? video : audio).push_back(f);
    EXPECT_TRUE(video.front().key) << "the output begins with a key frame";
    // A key frame every 25 pictures, none merged into its neighbours.
    const auto keys = std::count_if(video.begin(), video.end(), [](const auto& f) { return f.key; });
    EXPECT_NEAR(static_cast<double>(keys), static_cast<double>(video.size()) / 25.0, 1.5);
    for (const auto* track : {&video, &audio}) {
      for (size_t i = 1; i < track->size(); ++i) {
        EXPECT_GT((*track)[i].pts, (*track)[i - 1].pts) << i;
        EXPECT_GT((*track)[i].size, 0u);
      }
    }
    // 25 pictures a second; AAC frames of 1024 samples at 48 kHz.
    EXPECT_NEAR(
        static_cast<double>(video.back().pts - video.front().pts) / static_cast<double>(video.size() - 1),
        3600, 100);
    EXPECT_NEAR(
        static_cast<double>(audio.back().pts - audio.front().pts) / static_cast<double>(audio.size() - 1),
        1920, 60);
    // The tracks are on one time line: a frame's timestamp less its arrival time is the same
    // for video and audio, give or take the encoders' latency.
    auto offset = [&](const std::vector<RecordingSink::Frame>& track) {
      std::vector<double> d;
      for (const auto& f : track) {
        d.push_back(static_cast<double>(f.pts) / 90.0 -
                    std::chrono::duration<double, std::milli>(f.at - frames.front().at).count());
      }
      std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
      return d[d.size() / 2];
    };
    EXPECT_NEAR(offset(video), offset(audio), 150);
    EXPECT_GT(output->ReadTotalBytes.load(), 10000u);
    EXPECT_GE(g_counter->bytes.load(), static_cast<int64_t>(output->ReadTotalBytes.load()))
        << "the monitor hears of whole packets, the holder counts payloads";
  }
  input::SetCounterSource(nullptr);
}

// A source that stops sending ends its session and fails every new one until it is back; the
// source is reported down once, and up once at its first packet after that.
TEST(Session, PausedSourceIsDownOnceThenUpOnce) {
  using base::events::Kind;
  auto server = TestServer::Start({"--transport", "tcp", "--no-audio"});
  if (!server) GTEST_SKIP() << "the GStreamer RTSP server is not available (scripts/setup.sh installs it)";
  Timing timing;
  timing.min_cycle = 300ms;
  timing.no_data = 500ms;
  auto output = std::make_shared<stream::OutputWriter>();
  const auto events = testing::EventLog::Of(*output);
  auto client = Client::Open("rid", fmt::format("rtsp://127.0.0.1:{}/live#tcp&timeout=1", server->port),
                             "cam", output, timing);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  LogCapture logs;
  LoopRun run(**client);
  ASSERT_TRUE(WaitFor([&] { return output->ReadTotalBytes.load() > 10000; }, 30s)) << logs.All();
  EXPECT_TRUE(events->Entries().empty()) << "a source that was never away does not come back";

  server->Pause();
  // The playing session ends for want of data, and the sessions after it fail too.
  ASSERT_TRUE(WaitFor([&] { return logs.Count("rtsp receiver: ") >= 3; }, 30s)) << logs.All();
  EXPECT_TRUE(logs.Has("rtsp receiver: no data for 500ms")) << logs.All();
  ASSERT_EQ(events->Kinds(), std::vector<Kind>{Kind::kSourceDown}) << logs.All();
  EXPECT_EQ(events->Entries()[0].details, "no data for 500ms");

  const uint64_t before = output->ReadTotalBytes.load();
  server->Resume();
  ASSERT_TRUE(WaitFor([&] { return output->ReadTotalBytes.load() > before + 10000; }, 30s)) << logs.All();
  run.Stop();
  const auto entries = events->Entries();
  ASSERT_EQ(events->Kinds(), (std::vector<Kind>{Kind::kSourceDown, Kind::kSourceUp})) << logs.All();
  EXPECT_THAT(entries[1].details, ::testing::MatchesRegex("[1-9][0-9]* bytes received"));
}

// A scripted RTSP server on 127.0.0.1 that describes one media, answers SETUP (interleaved) and
// PLAY, and never sends a packet; it notes when each DESCRIBE came and every method it was sent.
class ScriptedServer {
 public:
  // `media`: the m= and a= lines of the description.
  explicit ScriptedServer(std::string media) : media_(std::move(media)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    task_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedServer() {
    task_.request_stop();
    task_.join();
    close(fd_);
  }
  std::vector<Clock::time_point> Describes() {
    std::lock_guard lock(mu_);
    return describes_;
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  uint16_t port = 0;

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      while (!st.stop_requested()) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0) continue;
        char buf[2048];
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos; in.erase(0, end + 4)) {
          const std::string head = in.substr(0, end);
          const std::string method = head.substr(0, head.find(' '));
          const auto cseq_at = head.find("CSeq: ");
          const std::string cseq = cseq_at == std::string::npos
                                       ? "0"
                                       : head.substr(cseq_at + 6, head.find("\r\n", cseq_at) - cseq_at - 6);
          std::string answer;
          if (method == "DESCRIBE") {
            const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n" + media_;
            answer = fmt::format(
                "RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Type: application/sdp\r\nContent-Base: "
                "rtsp://127.0.0.1:{}/live/\r\nContent-Length: {}\r\n\r\n{}",
                cseq, port, sdp.size(), sdp);
            std::lock_guard lock(mu_);
            describes_.push_back(Clock::now());
          } else if (method == "SETUP") {
            answer = fmt::format(
                "RTSP/1.0 200 OK\r\nCSeq: {}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                "Session: 12345678;timeout=60\r\n\r\n",
                cseq);
          } else {
            answer = fmt::format(
                "RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: 12345678\r\n"
                "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n",
                cseq);
          }
          {
            std::lock_guard lock(mu_);
            methods_.push_back(method);
          }
          (void)!write(c, answer.data(), answer.size());
        }
      }
      close(c);
    }
  }

  const std::string media_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Clock::time_point> describes_;  // guarded by mu_
  std::vector<std::string> methods_;          // guarded by mu_
  std::jthread task_;
};

// A session with no usable track is an error: logged, and retried a cycle after its start.
TEST(Session, NoUsableTrackIsRetriedEveryCycle) {
  ScriptedServer server("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n");
  Timing timing;
  timing.min_cycle = 400ms;
  auto client = Client::Open("rid", fmt::format("rtsp://127.0.0.1:{}/live#tcp", server.port), "cam",
                             std::make_shared<stream::OutputWriter>(), timing);
  ASSERT_TRUE(client.ok());
  LogCapture logs;
  LoopRun run(**client);
  ASSERT_TRUE(WaitFor([&] { return server.Describes().size() >= 3; }, 10s));
  EXPECT_LT(run.Stop(), 1s) << "a stop ends the wait between sessions";

  const auto describes = server.Describes();
  for (size_t i = 1; i < describes.size(); ++i) {
    EXPECT_GE(describes[i] - describes[i - 1], 350ms) << i;
    EXPECT_LT(describes[i] - describes[i - 1], 1500ms) << i;
  }
  EXPECT_GE(logs.Count("rtsp receiver: no usable track in the session description"), describes.size() - 1);
  for (const auto& m : server.Methods()) {
    EXPECT_THAT(m, ::testing::AnyOf("OPTIONS", "DESCRIBE")) << "nothing is set up or played";
  }
}

// A source that answers PLAY and then sends nothing ends its session once the no-data time is
// up; the session is logged, closed with TEARDOWN, and the next one follows.
TEST(Session, SilentSourceEndsTheSessionAndReconnects) {
  ScriptedServer server(
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
      "a=control:track1\r\n");
  Timing timing;
  timing.min_cycle = 100ms;
  timing.no_data = 300ms;
  auto client = Client::Open("rid", fmt::format("rtsp://127.0.0.1:{}/live#tcp", server.port), "cam",
                             std::make_shared<stream::OutputWriter>(), timing);
  ASSERT_TRUE(client.ok());
  LogCapture logs;
  LoopRun run(**client);
  // The second session is under way once its track is set up; the stop may come at any point
  // after that, so a later session can be cut short by it.
  auto setups = [&] {
    const auto m = server.Methods();
    return std::count(m.begin(), m.end(), "SETUP");
  };
  ASSERT_TRUE(WaitFor([&] { return server.Describes().size() >= 2 && setups() >= 2; }, 10s));
  run.Stop();
  EXPECT_GE(server.Describes()[1] - server.Describes()[0], 300ms)
      << "the first session lasted its no-data time";
  EXPECT_TRUE(logs.Has("rtsp receiver: no data for 300ms")) << logs.All();
  const auto methods = server.Methods();
  const auto first_play = std::find(methods.begin(), methods.end(), "PLAY");
  ASSERT_NE(first_play, methods.end());
  // Every session but one the stop cut short sets its one track up before the next begins.
  for (auto it = std::find(methods.begin(), methods.end(), "DESCRIBE"); it != methods.end();) {
    const auto next = std::find(it + 1, methods.end(), "DESCRIBE");
    if (next != methods.end()) {
      EXPECT_EQ(std::count(it, next, "SETUP"), 1) << ::testing::PrintToString(methods);
    }
    it = next;
  }
  EXPECT_NE(std::find(first_play, methods.end(), "TEARDOWN"), methods.end())
      << ::testing::PrintToString(methods);
}

// A failing session is logged with its error, and the next one starts a whole cycle after the
// start of the last, not after its end.
TEST(Session, RefusedConnectionsAreSpacedByTheCycle) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // Bound but never listening until the end: connections are refused, and the port is nobody
  // else's meanwhile.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  Timing timing;
  timing.min_cycle = 300ms;
  auto client = Client::Open("rid", fmt::format("rtsp://127.0.0.1:{}/live", ntohs(sa.sin_port)), "cam",
                             std::make_shared<stream::OutputWriter>(), timing);
  ASSERT_TRUE(client.ok());
  LogCapture logs;
  const auto start = Clock::now();
  LoopRun run(**client);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("rtsp receiver: ") >= 3; }, 10s));
  const auto elapsed = Clock::now() - start;
  run.Stop();
  EXPECT_GE(elapsed, 600ms) << "three sessions take two whole cycles";
  EXPECT_THAT(logs.Lines().front(), HasSubstr("rtsp receiver: "));
}

}  // namespace
}  // namespace vexa::receiver::rtsp
