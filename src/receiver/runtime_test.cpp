/*
 * Exercises the receiver's source parsing, its run state and its rate statistics. Most tests start
 * a run on a Runtime, watch it through Running, Output, ReadStatistics and stats, and end it with
 * Stop followed by Wait. Sinks are RecordingSink fakes wrapped in an OutputWriter and attached to
 * the runtime, so a test can count resets, closes and calls made after a close. Asynchronous
 * results are awaited with WaitFor. The tick test instead drives a timer of its own on a manual
 * clock, so every tick happens at a chosen moment. Log output is read back through LogCapture.
 */
#include "receiver/runtime.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "base/timer.h"
#include "receiver/receiver.h"
#include "receiver/source.h"
#include "receiver/testing/fakes.h"

namespace vexa::receiver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingSink;

using base::testing::LogCapture;

using base::testing::WaitFor;

// Kind and path are checked only for accepted sources. The table shows that only a leading "/" or
// a scheme before "://" is accepted, so a bare address or a relative path is invalid. Scheme names
// are matched byte for byte, so "UDP" is unknown. "://x" yields an empty scheme, which leaves
// nothing after "unknown source format: ".
TEST(ParseSource, KindsAndErrors) {
  struct Case {
    const char* source;
    const char* error;  // "" when accepted
    SourceKind kind;
    const char* path;
  } cases[] = {
      {"/var/media/loop.ts", "", SourceKind::kFile, "/var/media/loop.ts"},
      {"file:///var/media/loop.ts", "", SourceKind::kFile, "/var/media/loop.ts"},
      {"udp://239.1.1.1:1234", "", SourceKind::kUdp, ""},
      {"http://host/live.ts", "", SourceKind::kHttp, ""},
      {"https://host/live.m3u8", "", SourceKind::kHttp, ""},
      {"rtsp://cam/live#tcp&timeout=10", "", SourceKind::kRtsp, ""},
      {"dummy://", "", SourceKind::kDummy, ""},
      {"dummy://anything", "", SourceKind::kDummy, ""},
      {"", "source is not defined", SourceKind::kDummy, ""},
      {"239.0.0.1:1234", "invalid source: 239.0.0.1:1234", SourceKind::kDummy, ""},
      {"relative/path.ts", "invalid source: relative/path.ts", SourceKind::kDummy, ""},
      {"srt://host:9000", "unknown source format: srt", SourceKind::kDummy, ""},
      {"UDP://239.1.1.1:1234", "unknown source format: UDP", SourceKind::kDummy, ""},
      {"://x", "unknown source format: ", SourceKind::kDummy, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSource(c.source);
    // A case counts as an error case when its first character is not the terminator, that is, when
    // its error text is non-empty.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.source;
      EXPECT_EQ(r.error().Text(), c.error) << c.source;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().Text();
    EXPECT_EQ(r->kind, c.kind) << c.source;
    EXPECT_EQ(r->path, c.path) << c.source;
  }
}

// The cases split on where the start fails. If parsing fails, no kind of input was chosen, so
// attach and detach answer "receiver is not started". If the input client rejects the address
// after parsing, a kind was chosen and attach succeeds. Empty and scheme-less sources log nothing,
// unknown schemes log the parse error, and client failures are logged with a "start input: "
// prefix.
TEST(Runtime, FailedStartsLeaveNoRun) {
  struct Case {
    const char* source;
    const char* error;
    const char* log;    // error-level log line, "" for none
    bool chose_a_kind;  // attach works afterwards
  } cases[] = {
      {"", "source is not defined", "", false},
      {"239.0.0.1:1234", "invalid source: 239.0.0.1:1234", "", false},
      {"srt://host:9000", "unknown source format: srt", "[Error] unknown source format: srt", false},
      {"UDP://239.1.1.1:1234", "unknown source format: UDP", "[Error] unknown source format: UDP", false},
      {"udp://example.com:5000", "udp receiver: address format: invalid address format",
       "[Error] start input: udp receiver: address format: invalid address format", true},
      {"http://host/live.ts#a;b", "http receiver: address options: invalid semicolon separator in query",
       "[Error] start input: http receiver: address options: invalid semicolon separator in query", true},
      {"rtsp://cam/live#tcp;timeout=3",
       "rtsp receiver: address options: invalid semicolon separator in query",
       "[Error] start input: rtsp receiver: address options: invalid semicolon separator in query", true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Each case gets a new runtime, so a kind of input chosen by an earlier case cannot make a
    // later attach succeed.
    Runtime rt;
    auto st = rt.Start("r", c.source, "id");
    ASSERT_FALSE(st.ok()) << c.source;
    EXPECT_EQ(st.error().Text(), c.error) << c.source;
    if (*c.log) {
      EXPECT_THAT(logs.All(), HasSubstr(c.log)) << c.source;
    } else {
      EXPECT_EQ(logs.All(), "") << c.source;
    }
    EXPECT_FALSE(rt.Running()) << c.source;
    // Even a failed start leaves an output holder behind.
    ASSERT_NE(rt.Output(), nullptr) << c.source;
    auto sink = std::make_shared<RecordingSink>();
    stream::OutputWriter other(sink);
    auto attach = rt.AttachOuputWriter(other);
    EXPECT_EQ(attach.ok(), c.chose_a_kind) << c.source;
    if (!c.chose_a_kind) {
      EXPECT_EQ(attach.error().Text(), "receiver is not started");
      EXPECT_EQ(rt.DetachOuputWriter().error().Text(), "receiver is not started");
    }
  }
}

TEST(Runtime, AttachAndDetachExchangeTheSink) {
  Runtime rt;
  ASSERT_TRUE(rt.Start("d", "dummy://", "id").ok());
  ASSERT_TRUE(rt.Running());
  auto sink = std::make_shared<RecordingSink>();
  stream::OutputWriter other(sink);
  ASSERT_TRUE(rt.AttachOuputWriter(other).ok());
  // Attaching resets the new sink once and makes it the sink the holder returns.
  EXPECT_EQ(sink->resets, 1);
  EXPECT_EQ(rt.Output()->Get(), sink);
  EXPECT_TRUE(rt.Output()->UpdateStreamContext()) << "the new sink is given the context first";
  ASSERT_TRUE(rt.DetachOuputWriter().ok());
  EXPECT_EQ(sink->closes, 1);
  EXPECT_NE(rt.Output()->Get(), sink);
  // The first detach has already restored the discard sink, so the repeated detach closes only
  // that and leaves the attached sink's close count at one.
  ASSERT_TRUE(rt.DetachOuputWriter().ok());
  EXPECT_EQ(sink->closes, 1) << "a second detach closes the discard sink only";
  // The end of the run closes the sink attached at that moment, once.
  auto second = std::make_shared<RecordingSink>();
  stream::OutputWriter holder(second);
  ASSERT_TRUE(rt.AttachOuputWriter(holder).ok());
  // Here the sink is still attached when the run ends. Ending the run closes it exactly once, and
  // the later detach adds no second close and makes no call on it.
  ASSERT_TRUE(rt.Stop().ok());
  EXPECT_FALSE(rt.Running());
  rt.Wait();
  EXPECT_EQ(second->closes, 1);
  ASSERT_TRUE(rt.DetachOuputWriter().ok()) << "attach and detach work while stopped";
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(second->calls_after_close, 0);
}

TEST(Runtime, StartAndStopManyTimes) {
  Runtime rt;
  auto sink = std::make_shared<RecordingSink>();
  stream::OutputWriter other(sink);
  // The sink is attached on iterations 0, 100, ..., 900, which is ten runs. Each of those runs
  // closes it when it stops, so the close count comes to 10. Every Stop forgets the rate, so
  // nothing is left to read after the loop.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(rt.Start("loop", "dummy://", "id").ok());
    if (i % 100 == 0) {
      ASSERT_TRUE(rt.AttachOuputWriter(other).ok());
    }
    ASSERT_TRUE(rt.Stop().ok());
  }
  rt.Wait();
  EXPECT_FALSE(rt.Running());
  EXPECT_EQ(sink->closes, 10);
  EXPECT_EQ(rt.ReadStatistics(), (std::pair<std::string, std::string>{"", ""}));
}

// An RTSP source runs its sessions on the input task: a refused connection is logged and
// retried, and a stop ends the run at once, in the middle of the wait between sessions.
TEST(Runtime, RtspSourceRetriesUntilStopped) {
  // The socket is bound to an ephemeral loopback port, because the zeroed address asks for port 0.
  // getsockname then reads back the port the system picked.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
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
    // The socket is closed when the test leaves this scope, including through an early return from
    // a failed assertion.
    ~Closer() { close(fd); }
  } closer{fd};

  LogCapture logs;
  Runtime rt;
  ASSERT_TRUE(rt.Start("cam", fmt::format("rtsp://127.0.0.1:{}/live#tcp", ntohs(sa.sin_port)), "id").ok());
  EXPECT_TRUE(rt.Running());
  // The stop is issued only after the first refused session has been logged, so it lands in the
  // wait between retries.
  ASSERT_TRUE(WaitFor([&] { return logs.All().find("rtsp receiver: ") != std::string::npos; }, 5s));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.Stop().ok());
  rt.Wait();
  // Stop and Wait finish well inside the retry wait, which shows that a stop cuts that wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_FALSE(rt.Running());
}

TEST(Runtime, RestartingReplacesTheRunAndKeepsTheByteCounter) {
  Runtime rt;
  ASSERT_TRUE(rt.Start("a", "dummy://", "id").ok());
  auto holder = rt.Output();
  // The run's byte counter is raised directly. The restart must keep both this holder and its
  // count of 5000.
  holder->ReadTotalBytes += 5000;
  ASSERT_TRUE(rt.Start("a", "dummy://", "id").ok()) << "a start while running replaces the run";
  EXPECT_EQ(rt.Output(), holder);
  EXPECT_EQ(rt.Output()->ReadTotalBytes, 5000u);
}

// {1000, 2000, 3000} averages to 2000. In the twelve-sample case the two 1s fall outside the
// newest ten, which leaves 1000. 10.9 truncates to 10, and {0, 0, 1} averages to 0.33, which
// truncates to 0. samples counts every pushed sample, not just the ten averaged.
TEST(RateStatistics, AveragesTheLastTenSamples) {
  struct Case {
    std::vector<double> speeds;
    const char* speed;
  } cases[] = {
      {{1000, 2000, 3000}, "2000"},
      {{1, 1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, "1000"},
      {{10.9}, "10"},
      {{0, 0, 1}, "0"},
  };
  for (const auto& c : cases) {
    RateStatistics s;
    // A read is empty both before Begin and after Begin with no sample yet. Forget returns the
    // statistics to that empty state.
    EXPECT_EQ(s.Read(), (std::pair<std::string, std::string>{"", ""}));
    s.Begin();
    EXPECT_EQ(s.Read(), (std::pair<std::string, std::string>{"", ""})) << "no sample yet";
    EXPECT_FALSE(s.stats().sampled);
    for (double v : c.speeds) s.Push(std::make_shared<receiverStatisticItem>(receiverStatisticItem{{}, v}));
    EXPECT_EQ(s.Read(), (std::pair<std::string, std::string>{"", c.speed}));
    Stats st = s.stats();
    EXPECT_TRUE(st.sampled);
    EXPECT_EQ(std::to_string(st.speed), c.speed);
    EXPECT_EQ(st.samples, c.speeds.size());
    s.Forget();
    EXPECT_EQ(s.Read(), (std::pair<std::string, std::string>{"", ""}));
    st = s.stats();
    EXPECT_FALSE(st.sampled);
    EXPECT_EQ(st.speed, 0u);
    EXPECT_EQ(st.samples, 0u);
  }
}

// The window holds at most 3600 samples, and the 3601st push drops the oldest. Ten pushes of 100
// make the newest ten all 100. Five pushes of 1000 then leave five 100s and five 1000s, giving
// 5500 / 10 = 550.
TEST(RateStatistics, WindowHoldsOneHour) {
  RateStatistics s;
  s.Begin();
  for (int i = 0; i < 3600; ++i)
    s.Push(std::make_shared<receiverStatisticItem>(receiverStatisticItem{{}, 7}));
  EXPECT_EQ(s.WindowSize(), 3600u);
  s.Push(std::make_shared<receiverStatisticItem>(receiverStatisticItem{{}, 7}));
  EXPECT_EQ(s.WindowSize(), 3600u);
  // Past the hour the oldest samples make way: the rate is the average of the newest ten.
  for (int i = 0; i < 10; ++i) s.Push(std::make_shared<receiverStatisticItem>(receiverStatisticItem{{}, 100}));
  EXPECT_EQ(s.stats().speed, 100u);
  for (int i = 0; i < 5; ++i) s.Push(std::make_shared<receiverStatisticItem>(receiverStatisticItem{{}, 1000}));
  EXPECT_EQ(s.stats().speed, 550u);
  EXPECT_EQ(s.WindowSize(), 3600u);
}

// Without Begin there is no window, so the push is only logged and the read stays empty.
TEST(RateStatistics, PushWithoutWindowIsLogged) {
  LogCapture logs;
  RateStatistics s;
  s.Push(std::make_shared<receiverStatisticItem>());
  EXPECT_THAT(logs.All(), HasSubstr("[Error] receiverStatistics: push: nil item or receiverStatistics"));
  EXPECT_EQ(s.Read(), (std::pair<std::string, std::string>{"", ""}));
}

// The rate is the difference in bytes over the interval, scaled to a second. (3000 - 1000) bytes
// in 1000 ms gives 2000 B/s, and 500 bytes in 500 ms gives 1000 B/s. With no new bytes the rate is
// 0, whatever the interval.
TEST(RateStatistics, SampleIsBytesPerSecond) {
  EXPECT_DOUBLE_EQ(Runtime::Sample(3000, 1000, 1000, {})->speed, 2000);
  EXPECT_DOUBLE_EQ(Runtime::Sample(1500, 1000, 500, {})->speed, 1000);
  EXPECT_DOUBLE_EQ(Runtime::Sample(1000, 1000, 1002, {})->speed, 0);
}

// The fixture path is built from the source directory that the build passes in as VEXA_SOURCE_DIR.
std::filesystem::path Fixture(const char* name) {
  return std::filesystem::path(VEXA_SOURCE_DIR) / "testdata" / name;
}

TEST(Runtime, FileSourceReportsItsRateUntilStopped) {
  for (const std::string& source :
       {Fixture("h264_aac.ts").string(), "file://" + Fixture("h264_aac.ts").string()}) {
    Runtime rt;
    EXPECT_EQ(rt.stats().total_bytes, 0u);
    EXPECT_FALSE(rt.stats().sampled);
    auto demux = std::make_shared<testing::DemuxLog>();
    rt.SetDemuxerFactory(testing::FakeDemuxerFactory(demux));
    ASSERT_TRUE(rt.Start("f", source, "id").ok()) << source;
    // The fake demuxer does not pace, so the file is read over and over.
    ASSERT_TRUE(WaitFor([&] { return !rt.ReadStatistics().second.empty(); })) << source;
    EXPECT_EQ(rt.ReadStatistics().first, "");
    EXPECT_GT(std::stoull(rt.ReadStatistics().second), 0u);
    Stats running = rt.stats();
    EXPECT_TRUE(running.sampled);
    EXPECT_GT(running.speed, 0u);
    EXPECT_GE(running.samples, 1u);
    EXPECT_GT(running.total_bytes, 0u);
    // The fake demuxer records whether the file input asked for pacing.
    EXPECT_TRUE(demux->use_delay) << "a file source is paced";
    ASSERT_TRUE(rt.Stop().ok());
    rt.Wait();
    EXPECT_EQ(rt.ReadStatistics(), (std::pair<std::string, std::string>{"", ""})) << source;
    Stats stopped = rt.stats();
    EXPECT_FALSE(stopped.sampled);
    EXPECT_EQ(stopped.samples, 0u);
    // Stopping forgets the rate and the window, but the holder's byte counter outlives the run.
    EXPECT_GE(stopped.total_bytes, running.total_bytes) << "the byte counter never goes back";
  }
}

// Ticks come every 10 ms, and the after-tick hook counts them, so the test knows that sampling
// actually ran.
TEST(Runtime, DummySourceHasNoRate) {
  Runtime rt;
  std::atomic<int> ticks{0};
  rt.SetStatisticsTicks(10ms, [&] { ++ticks; });
  ASSERT_TRUE(rt.Start("d", "dummy://", "id").ok());
  // The statistics task has sampled a few times, and a source without bytes gave no rate.
  ASSERT_TRUE(WaitFor([&] { return ticks >= 3; }));
  // The dummy source's byte count never moves, so no tick has produced a sample.
  EXPECT_EQ(rt.ReadStatistics(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(rt.stats().sampled);
  EXPECT_EQ(rt.Output()->ReadTotalBytes, 0u);
  ASSERT_TRUE(rt.Stop().ok());
  rt.Wait();
}

// advance moves the manual clock and then lets the timer run whatever has come due. The starting
// run puts exactly one entry on the timer, its tick.
TEST(Runtime, StatisticsTickSamplesOncePerPeriodOnItsTimer) {
  base::ManualClock clock;
  base::Timer timer("test-ticks", &clock);
  auto advance = [&](std::chrono::nanoseconds d) {
    clock.Advance(d);
    timer.Settle();
  };
  Runtime rt(timer);
  ASSERT_TRUE(rt.Start("d", "dummy://", "id").ok());
  EXPECT_EQ(timer.Pending(), 1u) << "the run's tick";
  auto& bytes = rt.Output()->ReadTotalBytes;
  // Bytes before the first tick: the first tick only notes the count.
  bytes += 1000;
  // The tick at 1 s records 1000 as the previous count and produces no sample.
  advance(1s);
  EXPECT_FALSE(rt.stats().sampled);
  // Half a period later nothing has happened; at the period, 5,000 bytes in a second.
  bytes += 5000;
  advance(500ms);
  EXPECT_FALSE(rt.stats().sampled);
  // The tick at 2 s sees 5000 new bytes in 1000 ms and samples 5000 B/s.
  advance(500ms);
  EXPECT_EQ(rt.ReadStatistics(), (std::pair<std::string, std::string>{"", "5000"}));
  // 3,000 bytes over the next second: the last ten samples average to 4,000.
  bytes += 3000;
  // The tick at 3 s samples 3000 B/s, and the window average is (5000 + 3000) / 2 = 4000.
  advance(1s);
  EXPECT_EQ(rt.ReadStatistics().second, "4000");
  EXPECT_EQ(rt.stats().samples, 2u);
  ASSERT_TRUE(rt.Stop().ok());
  EXPECT_EQ(timer.Pending(), 0u) << "a stopped run has no tick";
  EXPECT_FALSE(rt.stats().sampled);
  bytes += 1000;
  // The tick was removed on Stop, so ten more seconds of clock time and new bytes add no sample.
  advance(10s);
  EXPECT_EQ(rt.stats().samples, 0u);
  rt.Wait();
}

// The names of the process's threads, one per thread.
std::vector<std::string> ThreadNames() {
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
  // thread's name. The "." and ".." entries are skipped.
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

// The baseline is counted only after the shared timer thread exists, so that one thread is not
// charged to the first receiver.
TEST(Runtime, ARunningUdpReceiverCostsOneThread) {
  constexpr int kReceivers = 20;
  base::Timer::Shared();  // the shared timer thread, counted in the base
  const size_t before = ThreadNames().size();
  auto demux = std::make_shared<testing::DemuxLog>();
  std::vector<std::unique_ptr<Runtime>> receivers;
  std::vector<sockaddr_in> ports;
  for (int i = 0; i < kReceivers; ++i) {
    // A port of its own, found by binding port 0 and letting it go.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    close(probe);
    auto rt = std::make_unique<Runtime>();
    rt->SetDemuxerFactory(testing::FakeDemuxerFactory(demux));
    ASSERT_TRUE(rt->Start(fmt::format("u{}", i), fmt::format("udp://127.0.0.1:{}", ntohs(sa.sin_port)),
                          fmt::format("id{}", i))
                    .ok());
    receivers.push_back(std::move(rt));
    ports.push_back(sa);
  }
  // Every receiver reads: its step, with its watchdog, is running.
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> datagram(1316, 0xFF);
  for (int i = 0; i < kReceivers; ++i) {
    // The datagram is sent again on every poll, so one that arrives before the receiver's socket
    // is open does not leave the wait hanging.
    ASSERT_TRUE(WaitFor([&] {
      sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&ports[i]),
             sizeof ports[i]);
      return receivers[i]->Output()->ReadTotalBytes > 0;
    })) << "receiver "
        << i;
  }
  close(out);
  const auto names = ThreadNames();
  // Twenty running receivers may add at most twenty threads, one per receiver.
  EXPECT_LE(names.size(), before + kReceivers) << "threads grew by more than one per running receiver";
  for (int i = 0; i < kReceivers; ++i) {
    // Each input task is named "in:" followed by the receiver's name, and exactly one thread must
    // carry that name.
    EXPECT_EQ(std::count(names.begin(), names.end(), fmt::format("in:u{}", i)), 1) << "input task of u" << i;
  }
  // Destroying the runtimes joins their stopped input tasks, so the thread count returns to the
  // baseline.
  for (auto& rt : receivers) ASSERT_TRUE(rt->Stop().ok());
  receivers.clear();
  EXPECT_EQ(ThreadNames().size(), before) << "a stopped receiver leaves no thread behind";
}

// A Receiver drives its runtime from its record's fields. Attach is refused before any start, and
// an emptied source makes the next start fail with the parser's error.
TEST(Receiver, RunsThroughItsRecord) {
  Receiver r;
  r.name = "rec";
  r.source = "dummy://";
  r.ReceiverID = "r1";
  auto sink = std::make_shared<RecordingSink>();
  stream::OutputWriter other(sink);
  EXPECT_EQ(r.AttachOuputWriter(other).error().Text(), "receiver is not started");
  ASSERT_TRUE(r.Start().ok());
  EXPECT_TRUE(r.RunState().Running());
  ASSERT_TRUE(r.AttachOuputWriter(other).ok());
  ASSERT_TRUE(r.DetachOuputWriter().ok());
  EXPECT_EQ(sink->closes, 1);
  ASSERT_TRUE(r.Stop().ok());
  EXPECT_FALSE(r.RunState().Running());
  r.source = "";
  EXPECT_EQ(r.Start().error().Text(), "source is not defined");
}

}  // namespace
}  // namespace vexa::receiver

namespace vexa::receiver {
namespace {

// Makes a short H.264/AAC transport stream with ffmpeg; empty when ffmpeg is not available.
std::string MakeShortFile(const std::filesystem::path& dir, int seconds) {
  // ffmpeg's lavfi test sources give a picture and a tone lasting `seconds`. At 25 frames a second
  // with a group of 12, a key frame comes every 0.48 s, and 4 s holds 100 frames.
  const auto path = dir / "short.ts";
  const std::string cmd = fmt::format(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t {} -c:v libx264 -preset ultrafast -g 12 "
      "-pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts {} 2>/dev/null",
      seconds, path.string());
  // Any nonzero exit, such as a missing ffmpeg, yields an empty path, which the caller takes as a
  // reason to skip.
  if (std::system(cmd.c_str()) != 0) return "";
  return path.string();
}

TEST(Runtime, FileSourceLoopsWithoutAGapAtRealTimePace) {
  LogCapture logs;
  char tmpl[] = "/tmp/vexa_loop_XXXXXX";
  // mkdtemp fills in the X's of the template in place and creates the directory.
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Longer than one segment duration (3 s): a jump back by less is not taken for a restart.
  const std::string path = MakeShortFile(dir, 4);
  if (path.empty()) GTEST_SKIP() << "ffmpeg cannot make the test stream";
  Runtime rt;
  ASSERT_TRUE(rt.Start("loop", path, "id").ok());
  auto sink = std::make_shared<RecordingSink>();
  stream::OutputWriter holder(sink);
  ASSERT_TRUE(rt.AttachOuputWriter(holder).ok());
  // About one and a half passes over the file.
  ASSERT_TRUE(WaitFor(
      [&] {
        size_t keys = 0;
        for (const auto& f : sink->Frames()) keys += f.key;
        // A 4 s file has key frames at frames 0, 12, ..., 96, which is nine per pass, so 14 is
        // about one and a half passes. Paced at real time that takes about 6 s, well inside the 25
        // s limit.
        return keys >= 14;  // a key frame every 12 frames: about 9 per pass
      },
      25s));
  ASSERT_TRUE(rt.Stop().ok());
  rt.Wait();
  std::filesystem::remove_all(dir);

  const auto frames = sink->Frames();
  int64_t prev = -1, first = -1, last = -1;
  std::chrono::steady_clock::time_point first_at, last_at;
  for (const auto& f : frames) {
    if (!f.video) continue;
    if (prev >= 0) {
      EXPECT_GT(f.dts, prev) << "video timestamps keep increasing across the restarts";
      // Timestamps run on the 90 kHz clock, where one frame at 25 frames a second is 3600 ticks. A
      // restart may therefore advance the timestamps by at most four frame intervals.
      EXPECT_LE(f.dts - prev, 4 * 3600) << "no gap at the restarts";
    } else {
      first = f.dts;
      first_at = f.at;
    }
    prev = last = f.dts;
    last_at = f.at;
  }
  // 4 * 90000 ticks is the file's 4 s, so a larger span means the writes went past the end of the
  // file.
  ASSERT_GT(last - first, 4 * 90000) << "more than one pass was written";
  EXPECT_THAT(logs.All(), HasSubstr("{ loop } Play file from the beginning"));
  EXPECT_EQ(logs.All().find("file receiver:"), std::string::npos) << "the end of the file is not logged";
  // Pacing holds the output back to real time. The frames of a group leave right after the wait
  // at its key frame, so the output runs up to two groups (0.96 s here) ahead of the wall clock;
  // read unpaced, the same frames would take a fraction of a second.
  const auto media = std::chrono::microseconds((last - first) * 100 / 9);
  EXPECT_GE(last_at - first_at, media - 1500ms);
  EXPECT_EQ(sink->calls_after_close, 0);
}

}  // namespace
}  // namespace vexa::receiver
