#include "receiver/udp/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "base/timer.h"
#include "receiver/testing/fakes.h"

namespace vexa::receiver::udp {
namespace {

using namespace std::chrono_literals;
using testing::DemuxLog;
using ::testing::HasSubstr;

std::string V4Text(const Address& a) {
  auto v4 = a.V4();
  if (!v4) return "v6";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &*v4, buf, sizeof buf);
  return buf;
}

TEST(ParseAddress, AcceptedForms) {
  struct Case {
    const char* source;
    const char* ip;  // "v6" for an IPv6 address
    int port;
    const char* ifi;  // "" for none
    bool multicast;
  } cases[] = {
      {"udp://239.1.1.1", "239.1.1.1", 1234, "", true},
      {"udp://lo@239.1.1.1:5000", "239.1.1.1", 5000, "lo", true},
      {"udp://@239.1.1.1:1234", "239.1.1.1", 1234, "", true},
      {"udp://:5000", "0.0.0.0", 5000, "", false},
      {"udp://0:5000", "0.0.0.0", 5000, "", false},
      {"udp://", "0.0.0.0", 1234, "", false},
      {"udp://10.0.0.7:6000/path?x=1#frag", "10.0.0.7", 6000, "", false},
      {"udp://[::]:5000", "v6", 5000, "", false},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.source);
    ASSERT_TRUE(a.ok()) << c.source << ": " << a.error().Text();
    EXPECT_EQ(V4Text(*a), c.ip) << c.source;
    EXPECT_EQ(a->port, c.port) << c.source;
    EXPECT_EQ(a->ifi ? a->ifi->name : "", c.ifi) << c.source;
    if (a->ifi) {
      EXPECT_EQ(a->ifi->index, static_cast<int>(if_nametoindex(c.ifi))) << c.source;
    }
    EXPECT_EQ(a->IsMulticast(), c.multicast) << c.source;
  }
}

TEST(ParseAddress, RejectedForms) {
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"udp://[::1", "udp receiver: address format: invalid address format"},
      {"udp://[zz]:5000", "udp receiver: address format: "},
      {"udp://example.com:5000", "udp receiver: address format: invalid address format"},
      {"udp://239.1.1:5000", "udp receiver: address format: invalid address format"},
      {"udp://239.1.1.1:99999", "udp receiver: address format: port out of range"},
      {"udp://nosuchif0@239.1.1.1:5000",
       "udp receiver: address format: route ip+net: no such network interface"},
      {"udp://239.1.1.1:5x", "udp receiver: address format: invalid address format"},
      {"udp://a b", "udp receiver: address format: parse"},
  };
  for (const auto& c : cases) {
    auto client = Client::Open("id", c.source, "n", std::make_shared<stream::OutputWriter>(),
                               testing::FakeDemuxerFactory(std::make_shared<DemuxLog>()));
    ASSERT_FALSE(client.ok()) << c.source;
    EXPECT_THAT(client.error().Text(), ::testing::StartsWith(c.error)) << c.source;
  }
}

// Its log lines include the bare standard-output ones.
struct LogCapture : base::testing::LogCapture {
  LogCapture() : base::testing::LogCapture(/*with_stdout=*/true) {}
};

using base::testing::WaitFor;

// Silence checks the test releases one at a time in place of the watchdog's period, so that
// silence is what the test says it is, however slowly a loaded machine runs the sender.
class ManualWatchdog {
 public:
  std::function<void(std::stop_token)> Wait() {
    return [this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return released_ > taken_; });
      if (released_ > taken_) ++taken_;
      cv_.notify_all();
    };
  }
  // Releases one check and waits until a watchdog took it and made it: the check runs after the
  // wait returns, and is over once a watchdog waits again (of the same step, or of the next one
  // when the check ended the step).
  bool Check() {
    std::unique_lock lock(mu_);
    ++released_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return taken_ == released_ && entered_ > taken_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int released_ = 0;  // guarded by mu_
  int taken_ = 0;     // guarded by mu_
  int entered_ = 0;   // waits begun; guarded by mu_
};

// Sends datagrams to host:port from a socket of its own.
class Sender {
 public:
  Sender(const char* host, int port, bool multicast = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &to_.sin_addr);
    if (multicast) {
      in_addr lo{};
      lo.s_addr = htonl(INADDR_LOOPBACK);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
      const unsigned char loop = 1;
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
  }
  ~Sender() { close(fd_); }
  void Send(const uint8_t* data, size_t n) {
    sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // Sends n bytes of transport packets in 1316-byte datagrams, pausing now and then so the
  // receive buffer never overflows.
  void SendPackets(size_t n) {
    std::vector<uint8_t> d(1316, 0xFF);
    for (size_t i = 0; i < 1316; i += 188) d[i] = 0x47;
    for (size_t sent = 0, k = 0; sent < n; sent += d.size(), ++k) {
      Send(d.data(), d.size());
      if (k % 20 == 19) std::this_thread::sleep_for(1ms);
    }
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

struct ClientRun {
  std::shared_ptr<DemuxLog> demux = std::make_shared<DemuxLog>();
  std::shared_ptr<stream::OutputWriter> output = std::make_shared<stream::OutputWriter>();
  std::unique_ptr<Client> client;
  std::stop_source stop;
  std::thread task;

  explicit ClientRun(const std::string& source, Timing timing = {}) {
    auto c = Client::Open("rid", source, "cam", output, testing::FakeDemuxerFactory(demux), timing);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
    client = std::move(*c);
  }
  void Start() {
    task = std::thread([this] { client->MainLoop(stop.get_token()); });
  }
  void Stop() {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  ~ClientRun() { Stop(); }
};

TEST(UdpClient, UnicastDatagramsAreFedInBatches) {
  LogCapture logs;
  const base::testing::ReservedUdpPort held;
  const int port = held.port();
  ClientRun run(fmt::format("udp://127.0.0.1:{}", port));
  auto reported = std::make_shared<input::ByteCounter>();
  input::SetCounterSource([reported](const std::string& id) {
    return id == "rid" ? reported : std::make_shared<input::ByteCounter>();
  });
  run.Start();
  Sender sender("127.0.0.1", port);
  // Wait until the socket is bound: the first datagrams may be sent before.
  ASSERT_TRUE(WaitFor([&] {
    sender.SendPackets(1316);
    return run.output->ReadTotalBytes > 0;
  }));
  const uint64_t before = run.output->ReadTotalBytes;
  // 300 datagrams, 20 at a time, each 20 sent once the client has read the ones before: a reader
  // that a loaded machine leaves waiting for its turn must not lose any to a full receive buffer.
  for (uint64_t sent = 0; sent < 300 * 1316;) {
    sender.SendPackets(20 * 1316);
    sent += 20 * 1316;
    ASSERT_TRUE(WaitFor([&] { return run.output->ReadTotalBytes >= before + sent; })) << sent << " bytes sent";
  }
  run.Stop();
  input::SetCounterSource(nullptr);
  std::lock_guard lock(run.demux->mu);
  ASSERT_FALSE(run.demux->batches.empty());
  for (size_t b : run.demux->batches) {
    EXPECT_GE(b, 32768u);
    EXPECT_LE(b, 65535u);
  }
  EXPECT_LE(run.demux->bytes.load(), run.output->ReadTotalBytes.load());
  EXPECT_GT(run.demux->bytes.load(), run.output->ReadTotalBytes.load() - 32768);
  EXPECT_EQ(static_cast<uint64_t>(reported->bytes.load()), run.output->ReadTotalBytes.load());
  EXPECT_TRUE(logs.Has("[cam] UDP MainLoop: Canceled"));
  EXPECT_TRUE(logs.Has("UPD: MainLoop DONE: Return!!!!!!"));
  EXPECT_EQ(run.demux->demuxers, 1);
}

TEST(UdpClient, SilenceTimesOutStartsThePlayBufferAndDataStopsIt) {
  using base::events::Kind;
  LogCapture logs;
  const base::testing::ReservedUdpPort held;
  const int port = held.port();
  ManualWatchdog watchdog;
  ClientRun run(fmt::format("udp://127.0.0.1:{}", port), Timing{30s, 1s, watchdog.Wait()});
  const auto events = testing::EventLog::Of(*run.output);
  run.Start();
  Sender sender("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] {
    sender.SendPackets(1316);
    return run.output->ReadTotalBytes > 0;
  }));
  // Data came since the start: the check lets the step go on, and it reads what comes next
  // (a step that ended would have lost it: the next one opens its socket a second later).
  ASSERT_TRUE(watchdog.Check());
  const uint64_t before = run.output->ReadTotalBytes;
  sender.SendPackets(4 * 1316);
  ASSERT_TRUE(WaitFor([&] { return run.output->ReadTotalBytes >= before + 4 * 1316; })) << logs.All();
  ASSERT_TRUE(watchdog.Check());
  EXPECT_FALSE(logs.Has("receiving timeout"));
  EXPECT_EQ(run.demux->play_starts, 0);
  // Silence up to the next check: the watchdog ends the step, the play buffer starts.
  ASSERT_TRUE(watchdog.Check());
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[cam] udp receiver: receiving timeout"); })) << logs.All();
  ASSERT_TRUE(WaitFor([&] { return run.demux->play_starts >= 1; }));
  EXPECT_EQ(run.demux->play_stops, 0);
  // The source is down, and stays so through the next silent step without a second report.
  ASSERT_TRUE(watchdog.Check());
  ASSERT_TRUE(WaitFor([&] { return logs.Count("[cam] udp receiver: receiving timeout") >= 2; }))
      << logs.All();
  ASSERT_EQ(events->Kinds(), std::vector<Kind>{Kind::kSourceDown});
  EXPECT_EQ(events->Entries()[0].details, "receiving timeout");
  // Data returns: the next step opens a new socket and the first datagram stops the buffer.
  const uint64_t silent = run.output->ReadTotalBytes;
  ASSERT_TRUE(WaitFor([&] {
    sender.SendPackets(1316 * 4);
    return run.demux->play_stops >= 1;
  }));
  EXPECT_GT(run.output->ReadTotalBytes.load(), silent);
  run.Stop();
  EXPECT_EQ(run.demux->demuxers, 1) << "one demuxer serves every step of a run";
  const auto entries = events->Entries();
  ASSERT_EQ(events->Kinds(), (std::vector<Kind>{Kind::kSourceDown, Kind::kSourceUp}));
  EXPECT_EQ(entries[1].details, "1316 bytes received");
}

TEST(UdpClient, WatchdogOnTheSharedTimerEndsASilentStepAfterOnePeriod) {
  LogCapture logs;
  const base::testing::ReservedUdpPort held;
  const int port = held.port();
  base::ManualClock clock;
  base::Timer timer("test-watchdog", &clock);
  auto advance = [&](std::chrono::nanoseconds d) {
    clock.Advance(d);
    timer.Settle();
  };
  ClientRun run(fmt::format("udp://127.0.0.1:{}", port), Timing{2s, 0s, nullptr, &timer});
  run.Start();
  // The step is open once its watchdog is scheduled.
  ASSERT_TRUE(WaitFor([&] { return timer.Pending() == 1; }));
  // Silence from the start: the first check that finds no byte ends the step, and no earlier.
  advance(1999ms);
  EXPECT_FALSE(logs.Has("receiving timeout"));
  advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[cam] udp receiver: receiving timeout"); })) << logs.All();
  ASSERT_TRUE(WaitFor([&] { return run.demux->play_starts == 1; }));
  // The next step (at once: no wait between steps here) has a watchdog of its own.
  ASSERT_TRUE(WaitFor([&] { return timer.Pending() == 1; }));
  Sender sender("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] {
    sender.SendPackets(1316);
    return run.output->ReadTotalBytes > 0;
  }));
  // Data since the last check: the step goes on.
  advance(2s);
  advance(1ms);
  EXPECT_EQ(logs.Count("receiving timeout"), 1u) << logs.All();
  run.Stop();
  EXPECT_TRUE(logs.Has("[cam] UDP MainLoop: Canceled"));
  EXPECT_EQ(timer.Pending(), 0u) << "a stopped step leaves no watchdog behind";
}

TEST(UdpClient, ZeroLengthDatagramEndsTheStep) {
  LogCapture logs;
  const base::testing::ReservedUdpPort held;
  const int port = held.port();
  ClientRun run(fmt::format("udp://127.0.0.1:{}", port), Timing{5s, 200ms});
  run.Start();
  Sender sender("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] {
    sender.Send(nullptr, 0);
    return logs.Has("[cam] udp receiver: UDP: ReadFrom n < 0");
  }));
}

TEST(UdpClient, StopEndsTheLoopWhereverItIs) {
  struct Case {
    const char* what;
    bool occupy_port;  // the socket cannot be bound: the loop waits between steps
    const char* line;
  } cases[] = {
      {"while a step reads", false, "[cam] UDP MainLoop: Canceled"},
      {"while waiting between steps", true, "[cam] UDP MainLoop DONE"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The blocker takes a port without allowing reuse, so the client's bind fails.
    std::optional<base::testing::ReservedUdpPort> held;
    int blocker = -1;
    int port = 0;
    if (c.occupy_port) {
      blocker = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len), 0);
      port = ntohs(sa.sin_port);
    } else {
      port = held.emplace().port();
    }
    ClientRun run(fmt::format("udp://127.0.0.1:{}", port), Timing{30s, 30s});
    run.Start();
    if (c.occupy_port) {
      ASSERT_TRUE(WaitFor([&] { return logs.Has("[cam] udp receiver: open socket: bind"); })) << logs.All();
    } else {
      // A datagram was read: the step is in its read loop, blocked until the next datagram.
      Sender sender("127.0.0.1", port);
      ASSERT_TRUE(WaitFor([&] {
        sender.SendPackets(1316);
        return run.output->ReadTotalBytes > 0;
      }));
    }
    run.Stop();  // returns although both time limits are 30 s
    EXPECT_TRUE(logs.Has(c.line)) << c.what << "\n" << logs.All();
    EXPECT_TRUE(logs.Has("UPD: MainLoop DONE: Return!!!!!!")) << c.what;
    if (blocker >= 0) close(blocker);
  }
}

TEST(UdpClient, StopsAndTimeoutsNeverTouchAnotherOwnersDescriptor) {
  // Clients that end steps all the time (a 1 ms watchdog, no wait between steps) and are
  // stopped in a loop, while other threads open, write, read back and close files: descriptor
  // numbers are reused at once, so a socket shut down or closed late would hit a file here.
  LogCapture logs;
  std::atomic<bool> done{false};
  std::atomic<int> file_faults{0};
  std::atomic<int> file_rounds{0};
  const std::string dir = ::testing::TempDir();
  std::vector<std::thread> files;
  for (int t = 0; t < 3; ++t) {
    files.emplace_back([&, t] {
      const std::string path = fmt::format("{}/udp_stop_{}_{}", dir, getpid(), t);
      std::vector<uint8_t> pattern(16384), back(16384);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + t);
      while (!done) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          ++file_faults;
          continue;
        }
        bool ok = write(fd, pattern.data(), pattern.size()) == static_cast<ssize_t>(pattern.size()) &&
                  pread(fd, back.data(), back.size(), 0) == static_cast<ssize_t>(back.size()) &&
                  back == pattern;
        ok = close(fd) == 0 && ok;
        if (!ok) ++file_faults;
        ++file_rounds;
      }
      unlink(path.c_str());
    });
  }
  int runs = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<ClientRun>> clients;
    std::vector<int> ports;
    std::vector<std::unique_ptr<base::testing::ReservedUdpPort>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<base::testing::ReservedUdpPort>());
      ports.push_back(held.back()->port());
      clients.push_back(
          std::make_unique<ClientRun>(fmt::format("udp://127.0.0.1:{}", ports.back()), Timing{1ms, 0ms}));
      clients.back()->Start();
      ++runs;
    }
    // Half of them get data, so that stops come in every state: reading, timing out, between
    // steps.
    for (int i = 0; i < 2; ++i) {
      Sender sender("127.0.0.1", ports[i]);
      WaitFor(
          [&] {
            sender.SendPackets(1316);
            return clients[i]->output->ReadTotalBytes > 0;
          },
          2s);
    }
    for (auto& c : clients) c->Stop();
  }
  done = true;
  for (auto& f : files) f.join();
  EXPECT_EQ(file_faults, 0) << "a file descriptor was disturbed by a receiver";
  EXPECT_GT(file_rounds, 0);
  EXPECT_EQ(static_cast<int>(logs.Count("UPD: MainLoop DONE: Return!!!!!!")), runs);
  EXPECT_GT(logs.Count("[cam] udp receiver: receiving timeout"), 0u) << "the watchdog never ended a step";
  // Ending a step, by the watchdog or by a stop, is no read error.
  EXPECT_EQ(logs.Count("UDP mainLoopStep: return error"), 0u) << logs.All();
  EXPECT_EQ(logs.Count("bad file descriptor"), 0u);
}

// Runs fn on a thread inside a fresh network namespace with multicast on the loopback device.
// Threads and sockets created from that thread stay in the namespace.
bool InNetworkNamespace(const std::function<void()>& fn, std::string& why) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // ip lives in sbin, which the PATH of a non-login shell may lack.
    if (std::system("PATH=\"$PATH:/usr/sbin:/sbin\"; "
                    "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0) {
      why = "cannot configure the loopback device in the namespace";
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

TEST(UdpClient, JoinsAMulticastGroupOnANamedInterface) {
  std::string why;
  uint64_t received = 0;
  std::string log_text;
  const bool ran = InNetworkNamespace(
      [&] {
        LogCapture logs;
        ClientRun run("udp://lo@239.7.7.7:5500", Timing{30s, 1s});
        run.Start();
        Sender sender("239.7.7.7", 5500, true);
        WaitFor([&] {
          sender.SendPackets(1316 * 30);
          return run.demux->bytes > 0;
        });
        run.Stop();
        received = run.demux->bytes;
        log_text = logs.All();
      },
      why);
  if (!ran) {
    // CI runs as root, where a namespace can always be made: there a skip would hide the only
    // multicast check, so it fails instead.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "no network namespace under CI: " << why;
    GTEST_SKIP() << "no network namespace for the multicast test: " << why;
  }
  EXPECT_GE(received, 32768u) << log_text;
}

}  // namespace
}  // namespace vexa::receiver::udp

namespace vexa::receiver::udp {
namespace {

std::vector<uint8_t> ReadFixture(const char* name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UdpClient, PlayBufferBridgesASilentSourceUntilDataReturns) {
  LogCapture logs;
  const base::testing::ReservedUdpPort held;
  const int port = held.port();
  auto output = std::make_shared<stream::OutputWriter>();
  auto sink = std::make_shared<testing::RecordingSink>();
  output->Attach(sink);
  ManualWatchdog watchdog;
  auto client = Client::Open("rid", fmt::format("udp://127.0.0.1:{}", port), "live", output,
                             input::MpegtsDemuxerFactory(), Timing{30s, 1s, watchdog.Wait()});
  ASSERT_TRUE(client.ok());
  std::stop_source stop;
  std::thread task([&] { (*client)->MainLoop(stop.get_token()); });

  // A real-time sender: 6 seconds of media in 1316-byte datagrams.
  const auto ts = ReadFixture("h264_aac.ts");
  ASSERT_FALSE(ts.empty());
  const size_t datagrams = ts.size() / 1316;
  const auto gap = std::chrono::microseconds(6'000'000 / datagrams);
  Sender sender("127.0.0.1", port);
  auto send_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      sender.Send(ts.data() + i * 1316, 1316);
      std::this_thread::sleep_for(gap);
    }
  };
  // The first step is bound once a datagram is read; what went before it is lost, as from a
  // source that started before the receiver.
  size_t first = 0;
  ASSERT_TRUE(WaitFor([&] {
    send_range(first, first + 1);
    ++first;
    return output->ReadTotalBytes > 0;
  }));
  const uint64_t lost = first * 1316 - output->ReadTotalBytes;
  send_range(first, datagrams / 2);
  ASSERT_TRUE(WaitFor([&] { return output->ReadTotalBytes + lost >= datagrams / 2 * 1316; }));
  ASSERT_TRUE(WaitFor([&] { return sink->FrameCount() > 20; })) << logs.All();

  // Silence: the watchdog ends the step and the last group of pictures is replayed. The step
  // ends once its last batch is written, so what came before the timeout is live.
  ASSERT_TRUE(watchdog.Check());
  ASSERT_TRUE(watchdog.Check());
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[live] udp receiver: receiving timeout"); }));
  const size_t live = sink->FrameCount();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[live] Play KeyFrame Buffer"); })) << logs.All();
  ASSERT_TRUE(WaitFor([&] { return sink->FrameCount() >= live + 30; }));
  const size_t replayed = sink->FrameCount();

  // Data returns: the play buffer stops and the live stream resumes at a key frame.
  send_range(datagrams / 2, datagrams);
  ASSERT_TRUE(WaitFor([&] { return logs.Has("[live] Stop plaing KeyFrame"); })) << logs.All();
  ASSERT_TRUE(WaitFor([&] { return sink->FrameCount() > replayed + 20; }));
  stop.request_stop();
  task.join();

  const auto frames = sink->Frames();
  for (size_t i = live; i < replayed; ++i)
    EXPECT_TRUE(frames[i].video) << "audio is off while replaying, frame " << i;
  for (size_t i = live + 1; i < replayed; ++i) {
    if (frames[i].video && frames[i - 1].video) {
      EXPECT_GT(frames[i].dts, frames[i - 1].dts) << i;
    }
  }
  // The live source is back: audio frames again, and the first frame written after the restart
  // of the demuxer was a key frame (nothing is written before one).
  size_t first_audio = 0;
  for (size_t i = replayed; i < frames.size() && !first_audio; ++i)
    if (!frames[i].video) first_audio = i;
  ASSERT_GT(first_audio, 0u) << "no live frames after the replay";
  bool key_before_audio = false;
  for (size_t i = replayed; i < first_audio; ++i) key_before_audio |= frames[i].key;
  EXPECT_TRUE(key_before_audio);
  EXPECT_EQ(sink->calls_after_close, 0);
}

}  // namespace
}  // namespace vexa::receiver::udp
