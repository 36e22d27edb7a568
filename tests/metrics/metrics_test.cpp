// Runs the vexa binary with two channels on file receivers, plays one of them, and scrapes
// GET /metrics on the api server before and after a known number of segment requests: the
// served counter of the played channel moves by exactly that number and the other's does not.
// promtool, when installed, must accept the text (with CI=true it must be installed).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "support.h"

namespace {

namespace support = vexa::support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::Eventually;
using support::ReadFile;
using support::Response;

json FileReceiver(const std::string& id) {
  return {{"enable", true},
          {"name", "File " + id},
          {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"},
          {"ReceiverID", id}};
}

// Sends `request` on a fresh connection to 127.0.0.1:port and returns every byte that came back
// until the server closed it (empty when the connection failed).
std::string RawExchange(uint16_t port, const std::string& request) {
  const int fd = support::ConnectLoopback(port);
  if (fd < 0) return {};
  timeval limit{.tv_sec = 20, .tv_usec = 0};  // only keeps a broken build from hanging
  std::string got;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Whether promtool is on PATH.
bool HavePromtool() {
  return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

class MetricsService : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-metrics-");
    dir_ = tmp_->path();
  }

  // Starts the service with two channels on file receivers, and `more` channels and receivers
  // ({"channels": {...}, "receivers": {...}}) beside them.
  void StartService(const json& more = json::object()) {
    json ott = {
        {"channels",
         {{"demo/hd", {{"enable", true}, {"name", "Demo"}, {"receiver", "demo-file"}}},
          {"news/hd", {{"enable", true}, {"name", "News"}, {"receiver", "news-file"}}}}},
        {"receivers", {{"demo-file", FileReceiver("demo-file")}, {"news-file", FileReceiver("news-file")}}},
        {"hlsaccess",
         {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}}};
    for (const char* part : {"channels", "receivers"}) {
      if (more.contains(part)) ott[part].update(more[part]);
    }
    json cfg = {
        {"service_name", "vexa-metrics-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"admin",
           {{"enable", true}, {"role", "admin"}, {"token", support::PasswordToken("abcdefgh", "secret")}}},
          {"watcher",
           {{"enable", true},
            {"role", "observer"},
            {"token", support::PasswordToken("hgfedcba", "secret")}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    api_port_ = support::ListeningPort(*service_, "api");
    ott_port_ = support::ListeningPort(*service_, "ott");
  }
  void TearDown() override {
    feeder_.reset();
    service_.reset();
    tmp_.reset();
  }

  std::optional<Response> Get(uint16_t port, const std::string& target, const std::string& auth = "") {
    return support::Exchange(port, support::CloseRequest("GET", target, "", auth));
  }

  std::string Scrape() {
    std::optional<Response> r = Get(api_port_, "/metrics", "Basic " + support::Base64("watcher:secret"));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r->body;
  }

  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> feeder_;  // a live source, when a test starts one
  std::unique_ptr<support::Child> service_;
  fs::path dir_;
  uint16_t api_port_ = 0, ott_port_ = 0;
};

TEST_F(MetricsService, ServedSegmentsMoveTheCounterByExactlyTheWorkAndPromtoolAcceptsTheText) {
  StartService();
  std::optional<Response> anonymous = Get(api_port_, "/metrics");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // A viewer of demo: master (once the channel is past its warm-up), then its media playlist.
  std::optional<Response> master;
  ASSERT_TRUE(Eventually(
      [&] {
        master = Get(ott_port_, "/demo/index.m3u8");
        return master && master->status != 425;
      },
      60s))
      << Err();
  ASSERT_EQ(master->status, 200) << master->body;
  std::vector<std::string> variants = support::PlaylistUris(master->body);
  ASSERT_EQ(variants.size(), 1u) << master->body;
  std::optional<Response> media = Get(ott_port_, support::UriPath(variants[0]));
  ASSERT_TRUE(media);
  ASSERT_EQ(media->status, 200) << media->body;
  std::vector<std::string> segments = support::PlaylistUris(media->body);
  ASSERT_FALSE(segments.empty()) << media->body;
  const std::string newest = support::UriPath(segments.back());

  const std::string served_demo = "vexa_channel_segments_served_total{channel=\"demo/hd\"}";
  const std::string served_news = "vexa_channel_segments_served_total{channel=\"news/hd\"}";
  std::map<std::string, double> before = support::MetricSamples(Scrape());
  ASSERT_TRUE(before.count(served_demo)) << Scrape();
  ASSERT_TRUE(before.count(served_news));

  // The newest segment stays in the ring for the whole ring's span (12 s): every request gets it.
  // Every answer of the ott server in between is read whole, its bytes counted as they came.
  double ott_bytes = 0;
  auto fetch = [&](const std::string& target) -> std::optional<Response> {
    const std::string raw = RawExchange(ott_port_, support::CloseRequest("GET", target));
    ott_bytes += double(raw.size());
    return vexa::core::server::web::testing::ParseResponse(raw);
  };
  constexpr int kRequests = 7;
  for (int i = 0; i < kRequests; ++i) {
    std::optional<Response> seg = fetch(newest);
    ASSERT_TRUE(seg);
    ASSERT_EQ(seg->status, 200);
    ASSERT_GT(seg->body.size(), 188u) << "a stand-in packet instead of the segment";
  }
  // Beside the segments: the media playlist twice, the master playlist once, and a path that is
  // no route (counted as "other").
  constexpr int kPlaylists = 2;
  for (int i = 0; i < kPlaylists; ++i) {
    std::optional<Response> again = fetch(support::UriPath(variants[0]));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200);
  }
  std::optional<Response> master_again = fetch("/demo/index.m3u8");
  ASSERT_TRUE(master_again);
  ASSERT_EQ(master_again->status, 200);
  std::optional<Response> unknown = fetch("/nowhere/at/all.ts");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->status, 404);
  // A management request the api server turns away: an api answer of class 4xx.
  std::optional<Response> refused = Get(api_port_, "/api/about");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 401);

  const std::string text = Scrape();
  std::map<std::string, double> after = support::MetricSamples(text);
  EXPECT_EQ(after[served_demo] - before[served_demo], kRequests) << text;
  EXPECT_EQ(after[served_news], before[served_news]) << text;
  // Nothing else reached the ott server in between.
  const std::string ott_ok = "vexa_server_responses_total{server=\"ott\",code=\"2xx\"}";
  EXPECT_EQ(after[ott_ok] - before[ott_ok], kRequests + kPlaylists + 1) << text;
  // The same answers by route class, and exactly the bytes the requests above took.
  auto requests = [](const char* server, const char* route, const char* status) {
    return fmt::format("vexa_server_requests_total{{server=\"{}\",route=\"{}\",status=\"{}\"}}", server,
                       route, status);
  };
  struct Moved {
    const char* server;
    const char* route;
    const char* status;
    int by;
  };
  const Moved moved[] = {
      {"ott", "segment", "2xx", kRequests},
      {"ott", "playlist", "2xx", kPlaylists},
      {"ott", "master", "2xx", 1},
      {"ott", "other", "4xx", 1},
      {"ott", "vod", "2xx", 0},
      {"ott", "segment", "4xx", 0},
      // The first scrape is counted by the second; the turned-away request as an api one.
      {"api", "metrics", "2xx", 1},
      {"api", "api", "4xx", 1},
      {"api", "console", "2xx", 0},
  };
  for (const Moved& m : moved) {
    const std::string series = requests(m.server, m.route, m.status);
    ASSERT_TRUE(after.count(series)) << series << "\n" << text;
    EXPECT_EQ(after[series] - before[series], m.by) << series;
  }
  const std::string ott_sent = "vexa_server_sent_bytes_total{server=\"ott\"}";
  ASSERT_TRUE(after.count(ott_sent)) << text;
  EXPECT_GT(ott_bytes, kRequests * 188.0);
  EXPECT_EQ(after[ott_sent] - before[ott_sent], ott_bytes);
  // Both channels run and produce segments; the demo viewer holds a session.
  for (const char* key : {"demo/hd", "news/hd"}) {
    SCOPED_TRACE(key);
    const std::string labels = std::string("{channel=\"") + key + "\"}";
    EXPECT_EQ(after["vexa_channel_running" + labels], 1);
    EXPECT_GE(after["vexa_channel_segments_total" + labels], 4);
    EXPECT_EQ(after["vexa_channel_segment_duration_seconds_count" + labels],
              after["vexa_channel_segments_total" + labels]);
  }
  // Each master playlist request opened a session: two viewers of demo.
  EXPECT_GE(after["vexa_sessions"], 2);
  EXPECT_EQ(after["vexa_channel_viewers{group=\"demo\"}"], 2) << text;
  for (const char* receiver : {"demo-file", "news-file"}) {
    EXPECT_GT(after[std::string("vexa_receiver_received_bytes_total{receiver=\"") + receiver + "\"}"], 0)
        << text;
  }
  EXPECT_GE(after["vexa_server_open_connections{server=\"api\"}"], 1);
  // One build series, named by a version, with the value 1.
  int builds = 0;
  for (const auto& [series, value] : after) {
    if (series.rfind("vexa_build_info{", 0) != 0) continue;
    ++builds;
    EXPECT_EQ(value, 1);
    EXPECT_EQ(series.find("version=\"\""), std::string::npos) << series;
  }
  EXPECT_EQ(builds, 1) << text;
  EXPECT_GT(after["vexa_process_resident_memory_bytes"], 0);
  // No session id or client address appears in any label.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);

  if (!HavePromtool()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "promtool is not installed (scripts/setup.sh installs it)";
    GTEST_SKIP() << "promtool is not installed";
  }
  std::ofstream(dir_ / "scrape.txt") << text;
  const std::string cmd = "promtool check metrics < '" + (dir_ / "scrape.txt").string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << out;
}

// A live UDP source stopped for five seconds and resumed: the receiver's up gauge goes to 0 and
// back to 1, the play buffer bridges the gap exactly once, for no longer than the gap lasted,
// the input counts at least one reconnect, and the file receivers beside it count none of this.
TEST_F(MetricsService, AStoppedSourceIsSeenDownBridgedOnceAndUpAgain) {
  const vexa::base::testing::ReservedUdpPort udp;
  const std::string port = std::to_string(udp.port());
  feeder_ = std::make_unique<support::Child>(support::Child::Options{
      .dir = dir_,
      .argv = {support::Which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
               "-stream_loop", "-1", "-i", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", "-c", "copy",
               "-f", "mpegts", "udp://127.0.0.1:" + port + "?pkt_size=1316"},
      .name = "ffmpeg"});
  StartService({{"channels", {{"live/hd", {{"enable", true}, {"name", "Live"}, {"receiver", "live-udp"}}}}},
                {"receivers",
                 {{"live-udp",
                   {{"enable", true},
                    {"name", "Live UDP"},
                    {"source", "udp://127.0.0.1:" + port},
                    {"ReceiverID", "live-udp"}}}}}});

  auto series = [](const std::string& name, const std::string& receiver) {
    return name + "{receiver=\"" + receiver + "\"}";
  };
  const std::string up = series("vexa_receiver_up", "live-udp");
  const std::string active = series("vexa_receiver_play_buffer_active", "live-udp");
  const std::string activations = series("vexa_receiver_play_buffer_activations_total", "live-udp");
  const std::string bridged = series("vexa_receiver_play_buffer_seconds_total", "live-udp");
  const std::string reconnects = series("vexa_receiver_reconnects_total", "live-udp");
  const std::string packets = series("vexa_receiver_packets_total", "live-udp");

  // Running, with segments made, so the play buffer holds a group of pictures.
  std::map<std::string, double> before;
  ASSERT_TRUE(Eventually(
      [&] {
        before = support::MetricSamples(Scrape());
        return before[up] == 1 && before["vexa_channel_segments_total{channel=\"live/hd\"}"] >= 2;
      },
      60s))
      << Err();
  EXPECT_EQ(before[active], 0);
  EXPECT_GT(before[packets], 0);

  // The source stops (the process is held, so it resumes where it was) for five seconds, and
  // at least until the receiver is seen down.
  const auto stopped = std::chrono::steady_clock::now();
  feeder_->Signal(SIGSTOP);
  std::map<std::string, double> down;
  const bool seen_down = Eventually(
      [&] {
        down = support::MetricSamples(Scrape());
        return down[up] == 0 && down[active] == 1 && std::chrono::steady_clock::now() - stopped >= 5s;
      },
      30s);
  std::map<std::string, double> mid = support::MetricSamples(Scrape());
  feeder_->Signal(SIGCONT);
  ASSERT_TRUE(seen_down) << Err();
  EXPECT_EQ(mid[activations] - before[activations], 1);
  EXPECT_GE(mid[reconnects] - before[reconnects], 1);
  // The replayed packets are not input.
  EXPECT_EQ(mid[packets], down[packets]);

  // The source is up at its first datagram back, and the replay ends there too; the packets of
  // that first batch are counted once the demuxer has taken the batch. So the input is back when
  // all three hold.
  std::map<std::string, double> after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = support::MetricSamples(Scrape());
        return after[up] == 1 && after[active] == 0 && after[packets] > mid[packets];
      },
      30s))
      << Err();
  const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  // One stretch of replay, however many times the input tried again meanwhile.
  EXPECT_EQ(after[activations] - before[activations], 1);
  const double replayed = after[bridged] - before[bridged];
  EXPECT_GT(replayed, 0);
  EXPECT_LE(replayed, gap);
  // Each failed attempt is a reconnect; the watchdog gives up on a silent socket after two to
  // four seconds, so a gap this long holds one or two of them.
  EXPECT_GE(after[reconnects] - before[reconnects], 1);
  EXPECT_LE(after[reconnects] - before[reconnects], gap / 2);
  for (const char* file : {"demo-file", "news-file"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(after[series("vexa_receiver_reconnects_total", file)],
              before[series("vexa_receiver_reconnects_total", file)]);
    EXPECT_EQ(after[series("vexa_receiver_play_buffer_activations_total", file)], 0);
    EXPECT_EQ(after[series("vexa_receiver_up", file)], 1) << Err();
  }
}

// A file input is paced to real time, so it reads a whole group of pictures and then waits for
// it to play out. A source whose groups last six seconds reads nothing for seconds at a time; it
// is still up, and must not be reported down between its reads.
TEST_F(MetricsService, AFileWithLongGroupsOfPicturesStaysUpBetweenItsReads) {
  const fs::path media = dir_ / "long-gop.ts";
  const support::RunResult made = support::RunProgram(
      {support::Which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "18",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "150", "-keyint_min", "150", "-sc_threshold", "0",
       "-b:v", "600k", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", media.string()},
      dir_, 120s);
  ASSERT_EQ(made.code, 0) << made.err;
  StartService({{"channels", {{"slow/hd", {{"enable", true}, {"name", "Slow"}, {"receiver", "slow-file"}}}}},
                {"receivers",
                 {{"slow-file",
                   {{"enable", true},
                    {"name", "Slow file"},
                    {"source", media.string()},
                    {"ReceiverID", "slow-file"}}}}}});
  const std::string up = "vexa_receiver_up{receiver=\"slow-file\"}";
  const std::string bytes = "vexa_receiver_received_bytes_total{receiver=\"slow-file\"}";
  std::map<std::string, double> first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = support::MetricSamples(Scrape());
        return first[up] == 1;
      },
      60s))
      << Err();
  // Over two groups of pictures, scraped four times a second: up all along, while the bytes
  // came in steps.
  const auto until = std::chrono::steady_clock::now() + 14s;
  std::map<std::string, double> last = first;
  int scrapes = 0, still = 0, longest_still = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    std::map<std::string, double> now = support::MetricSamples(Scrape());
    ++scrapes;
    still = now[bytes] == last[bytes] ? still + 1 : 0;
    longest_still = std::max(longest_still, still);
    ASSERT_EQ(now[up], 1) << "scrape " << scrapes << ", " << now[bytes] << " bytes\n" << Err();
    last = std::move(now);
  }
  EXPECT_GT(last[bytes], first[bytes]);
  // The input did read nothing for more than three seconds at a stretch, or this test shows
  // nothing.
  EXPECT_GE(longest_still, 13) << scrapes << " scrapes";
}

}  // namespace
