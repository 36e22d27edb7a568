// The segment monitor in the running service: a channel on a UDP receiver fed by ffmpeg over
// loopback. A silent source, a source of bytes that are not a transport stream, and the return
// of the real stream each give exactly the monitor's lines for the change, at its checks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vexa::support::Child;
using vexa::support::Eventually;
using vexa::support::ReadFile;
using vexa::support::TempDir;
using vexa::support::Which;

constexpr int64_t kPeriod = 10;  // seconds: the check period with 2-second segments
const std::string kChannel = "g/main";

// Datagrams of bytes that are no transport stream (no 0x47 sync byte anywhere), about 1 Mbit/s.
class NoiseSender {
 public:
  explicit NoiseSender(int port)
      : task_([port](std::stop_token stop) {
          const int fd = socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(static_cast<uint16_t>(port));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          std::mt19937 rng(7);
          std::vector<uint8_t> d(1316);
          while (!stop.stop_requested()) {
            for (auto& b : d) {
              b = static_cast<uint8_t>(rng());
              if (b == 0x47) b = 0x48;
            }
            (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(10ms);
          }
          close(fd);
        }) {}

 private:
  std::jthread task_;
};

// One monitor line of the service's log: its time (whole seconds) and text.
struct Line {
  time_t at = 0;
  std::string text;
};

std::vector<Line> MonitorLines(const std::string& log) {
  std::vector<Line> out;
  static const std::regex re(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (SegmentMonitor: .*)$)");
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, re)) continue;
    std::tm tm{};
    strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    out.push_back({mktime(&tm), m[2].str()});
  }
  return out;
}

class SegmentMonitorService : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("vexa-segmon-");
    dir_ = tmp_->path();
    udp_port_ = udp_held_.port();
  }
  void TearDown() override {
    StopFfmpeg();
    if (service_) service_->Stop();
  }

  void StartFfmpeg() {
    ffmpeg_ = std::make_unique<Child>(Child::Options{
        .dir = dir_,
        .argv = {Which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                 std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", "-c", "copy", "-f", "mpegts",
                 "udp://127.0.0.1:" + std::to_string(udp_port_) + "?pkt_size=1316"},
        .name = "ffmpeg"});
  }
  void StopFfmpeg() {
    if (ffmpeg_) ffmpeg_->Stop(2s);
    ffmpeg_.reset();
  }

  void StartService() {
    json cfg = {
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott",
         {{"channels", {{kChannel, {{"enable", true}, {"name", "Main"}, {"receiver", "udp-in"}}}}},
          {"receivers",
           {{"udp-in",
             {{"enable", true},
              {"name", "UDP in"},
              {"source", "udp://127.0.0.1:" + std::to_string(udp_port_)},
              {"ReceiverID", "udp-in"}}}}},
          {"hlsaccess",
           {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}}}},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<Child>(
        Child::Options{.dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
  }

  std::vector<Line> Lines() const { return MonitorLines(ReadFile(dir_ / "vexa.err")); }
  // Waits for a monitor line with `text` for the channel; the limit is two periods and slack
  // for a loaded machine, past which the line would be late anyway (checked by its time).
  std::optional<Line> WaitLine(const std::string& text) {
    const std::string want = "SegmentMonitor: " + text + " for channel " + kChannel;
    std::optional<Line> found;
    Eventually(
        [&] {
          for (const Line& l : Lines())
            if (l.text == want) found = l;
          return found.has_value();
        },
        std::chrono::seconds(2 * kPeriod + 15), 100ms);
    return found;
  }

  std::unique_ptr<TempDir> tmp_;
  fs::path dir_;
  // The receiver reopens its socket on its port when the source is silent: the port is held
  // for the whole test.
  const vexa::base::testing::ReservedUdpPort udp_held_;
  int udp_port_ = 0;
  std::unique_ptr<Child> ffmpeg_;
  std::unique_ptr<Child> service_;
};

TEST_F(SegmentMonitorService, SilenceAndNonTsBytesAreReportedOnceAtTheChecks) {
  StartFfmpeg();
  const time_t started = time(nullptr);
  StartService();

  // Running: segments flow, nothing to report through the first two checks.
  ASSERT_TRUE(Eventually([&] { return time(nullptr) >= started + 2 * kPeriod + 2; }, 40s, 200ms));
  ASSERT_EQ(Lines().size(), 0u) << ReadFile(dir_ / "vexa.err");

  // The source goes silent: the receiver fails. The play buffer keeps the channel's segments
  // coming meanwhile, so the segments do not fail.
  StopFfmpeg();
  const time_t silent = time(nullptr);
  std::optional<Line> failed = WaitLine("receiver failed");
  ASSERT_TRUE(failed) << ReadFile(dir_ / "vexa.err");

  // Bytes come back, but not a transport stream: the receiver is restored and the segments fail.
  auto noise = std::make_unique<NoiseSender>(udp_port_);
  const time_t noisy = time(nullptr);
  std::optional<Line> restored = WaitLine("receiver restored");
  std::optional<Line> segFailed = WaitLine("segment failed");
  ASSERT_TRUE(restored && segFailed) << ReadFile(dir_ / "vexa.err");

  // The stream returns: segments are restored.
  noise.reset();
  StartFfmpeg();
  const time_t back = time(nullptr);
  std::optional<Line> segRestored = WaitLine("segment restored");
  ASSERT_TRUE(segRestored) << ReadFile(dir_ / "vexa.err");
  // One more check with everything healthy: nothing more is reported.
  ASSERT_TRUE(Eventually([&] { return time(nullptr) >= segRestored->at + kPeriod + 2; }, 20s, 200ms));

  // A line comes at a check after its event: not before it, not later than two periods after.
  // The log has whole seconds, hence one second of slack either way.
  struct Expect {
    const char* what;
    const Line& line;
    time_t event;
  } expects[] = {
      {"receiver failed", *failed, silent},
      {"receiver restored", *restored, noisy},
      {"segment failed", *segFailed, noisy},
      {"segment restored", *segRestored, back},
  };
  for (const Expect& e : expects) {
    EXPECT_GE(e.line.at, e.event - 1) << e.what;
    EXPECT_LE(e.line.at, e.event + 2 * kPeriod + 1) << e.what;
  }

  // Exactly these four lines (the two of the noise may share a check, in either order), and all
  // of them at checks: a whole number of periods apart.
  const std::vector<Line> all = Lines();
  std::vector<std::string> texts;
  for (const Line& l : all) texts.push_back(l.text);
  std::sort(texts.begin(), texts.end());
  const std::string prefix = "SegmentMonitor: ";
  const std::string suffix = " for channel " + kChannel;
  EXPECT_EQ(texts, (std::vector<std::string>{
                       prefix + "receiver failed" + suffix, prefix + "receiver restored" + suffix,
                       prefix + "segment failed" + suffix, prefix + "segment restored" + suffix}))
      << ReadFile(dir_ / "vexa.err");
  EXPECT_LT(failed->at, restored->at);
  EXPECT_LT(segFailed->at, segRestored->at);
  for (const Line& l : all) {
    const int64_t off = (l.at - all.front().at) % kPeriod;
    EXPECT_TRUE(off <= 1 || off >= kPeriod - 1) << l.text << " comes " << off << " s off the checks";
  }
}

}  // namespace
