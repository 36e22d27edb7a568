// Runs the vexa binary with one channel fed by a live UDP source and backed by a second one
// carrying the same content. While ffmpeg plays the channel and the test reads every segment
// of its media playlist, the primary source is killed: the channel switches to the backup after
// its failover time, and back once the restarted primary has run cleanly for the hold. Playback
// goes on without an error, the media sequence numbers neither skip nor repeat, and the
// segments' timestamps rise without a jump across both switches. The switches show in the log,
// the channel's timeline, its status and the metrics.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

// A playlist entry's target as a path on the server: absolute as it stands, relative against
// the playlist's own path.
std::string Resolve(const std::string& playlist, const std::string& uri) {
  if (uri.find("://") != std::string::npos) return support::UriPath(uri);
  if (!uri.empty() && uri[0] == '/') return uri;
  std::string base = playlist.substr(0, playlist.find('?'));
  return base.substr(0, base.rfind('/') + 1) + uri;
}

struct MediaPlaylist {
  int64_t sequence = -1;
  std::vector<std::string> uris;
};

MediaPlaylist ParsePlaylist(const std::string& body) {
  MediaPlaylist p;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) p.sequence = std::stoll(line.substr(22));
    if (!line.empty() && line[0] != '#') p.uris.push_back(line);
  }
  return p;
}

// A live sender of the looped demo clip to a UDP port, in real time, its clock `offset` seconds
// ahead of the clip's: two head-ends rarely share a clock.
std::unique_ptr<support::Child> Sender(const fs::path& dir, int port, const std::string& name,
                                       int offset = 0) {
  return std::make_unique<support::Child>(support::Child::Options{
      .dir = dir,
      .argv = {support::Which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
               "-stream_loop", "-1", "-i", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", "-c", "copy",
               "-output_ts_offset", std::to_string(offset), "-f", "mpegts",
               "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
      .name = name});
}

json Receiver(const std::string& id, const std::string& source) {
  return {{"enable", true}, {"name", "Source " + id}, {"source", source}, {"ReceiverID", id}};
}

// The first video timestamp of a segment file and the span of its video, in seconds.
struct VideoSpan {
  double start = 0;
  double duration = 0;
};
std::optional<VideoSpan> ProbeVideo(const fs::path& file, const fs::path& dir) {
  const support::RunResult r = support::RunProgram(
      {support::Which("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=start_time,duration", "-of", "default=noprint_wrappers=1", file.string()},
      dir, 60s);
  if (r.code != 0) return std::nullopt;
  VideoSpan span;
  bool start = false, duration = false;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("start_time=", 0) == 0)
      start = (span.start = std::strtod(line.c_str() + 11, nullptr), true);
    if (line.rfind("duration=", 0) == 0)
      duration = (span.duration = std::strtod(line.c_str() + 9, nullptr), true);
  }
  if (!start || !duration) return std::nullopt;
  return span;
}

class FailoverService : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-failover-");
    dir_ = tmp_->path();
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    player_.reset();
    service_.reset();
    primary_.reset();
    backup_.reset();
    tmp_.reset();
  }

  void StartService(int primary_port, const std::string& backup_source) {
    json cfg = {
        {"service_name", "vexa-failover-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"admin",
           {{"enable", true}, {"role", "admin"}, {"token", support::PasswordToken("abcdefgh", "secret")}}}}},
        {"ott",
         {{"channels",
           {{"live/hd",
             {{"enable", true},
              {"name", "Live"},
              {"receiver", "main-udp"},
              {"backups", {"spare-udp"}},
              {"failover_after", 3},
              {"failback_after", 6}}}}},
          {"receivers",
           {{"main-udp", Receiver("main-udp", "udp://127.0.0.1:" + std::to_string(primary_port))},
            {"spare-udp", Receiver("spare-udp", backup_source)}}},
          {"hlsaccess",
           {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}}}},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    api_port_ = support::ListeningPort(*service_, "api");
    ott_port_ = support::ListeningPort(*service_, "ott");
  }

  std::optional<Response> Get(uint16_t port, const std::string& target, bool admin = false) {
    return support::Exchange(
        port,
        support::CloseRequest("GET", target, "", admin ? "Basic " + support::Base64("admin:secret") : ""));
  }
  std::string Log() const { return ReadFile(dir_ / "vexa.out") + ReadFile(dir_ / "vexa.err"); }
  std::map<std::string, double> Scrape() {
    std::optional<Response> r = Get(api_port_, "/metrics", true);
    return r && r->status == 200 ? support::MetricSamples(r->body) : std::map<std::string, double>{};
  }
  std::string ActiveReceiver() {
    std::optional<Response> r = Get(api_port_, "/api/ott/channel/status?id=live/hd", true);
    if (!r || r->status != 200) return {};
    json j = json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains("active_receiver") ? j["active_receiver"].get<std::string>() : "";
  }

  // Reads the media playlist every 400 ms and fetches every segment it lists once, keeping the
  // file under its media sequence number; notes a sequence number listed with two names.
  void ReadAlong(const std::string& media) {
    reader_ = std::thread([this, media] {
      while (!stop_) {
        std::optional<Response> r = Get(ott_port_, media);
        if (r && r->status == 200) {
          MediaPlaylist p = ParsePlaylist(r->body);
          for (size_t i = 0; p.sequence >= 0 && i < p.uris.size(); ++i) {
            const int64_t seq = p.sequence + static_cast<int64_t>(i);
            std::lock_guard lock(mu_);
            auto [it, added] = names_.emplace(seq, p.uris[i]);
            if (!added) {
              if (it->second != p.uris[i]) ++renamed_;
              continue;
            }
            std::optional<Response> seg = Get(ott_port_, Resolve(media, p.uris[i]));
            if (seg && seg->status == 200) {
              std::ofstream(dir_ / ("seg-" + std::to_string(seq) + ".ts"), std::ios::binary) << seg->body;
              fetched_.push_back(seq);
            } else {
              ++failedFetches_;
            }
          }
        }
        std::this_thread::sleep_for(400ms);
      }
    });
  }
  size_t Fetched() {
    std::lock_guard lock(mu_);
    return fetched_.size();
  }

  std::unique_ptr<support::TempDir> tmp_;
  fs::path dir_;
  std::unique_ptr<support::Child> primary_, backup_, service_, player_;
  uint16_t api_port_ = 0, ott_port_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int64_t, std::string> names_;  // guarded by mu_
  std::vector<int64_t> fetched_;          // guarded by mu_, in fetch order
  int renamed_ = 0, failedFetches_ = 0;   // guarded by mu_

  // The primary sends to a UDP port; the backup, started by the caller, is read from
  // `backup_source`. The channel is played while the primary dies and comes back.
  void PlayThroughFailover(const std::string& backup_source);
};

TEST_F(FailoverService, PlaybackSurvivesThePrimaryAndComesBackToIt) {
  const vexa::base::testing::ReservedUdpPort backup_port;
  backup_ = Sender(dir_, backup_port.port(), "backup", 1000);
  PlayThroughFailover("udp://127.0.0.1:" + std::to_string(backup_port.port()));
}

TEST_F(FailoverService, AnHttpBackupCarriesTheChannelToo) {
  // ffmpeg serves the same clip as one endless HTTP body on a port held for it.
  const support::ReservedPort port;
  backup_ = std::make_unique<support::Child>(support::Child::Options{
      .dir = dir_,
      .argv = {support::Which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
               "-stream_loop", "-1", "-i", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", "-c", "copy",
               "-output_ts_offset", "1000", "-f", "mpegts", "-listen", "1",
               "http://127.0.0.1:" + std::to_string(port.port()) + "/live.ts"},
      .name = "backup"});
  PlayThroughFailover("http://127.0.0.1:" + std::to_string(port.port()) + "/live.ts");
}

void FailoverService::PlayThroughFailover(const std::string& backup_source) {
  const vexa::base::testing::ReservedUdpPort primary_port;
  primary_ = Sender(dir_, primary_port.port(), "primary");
  StartService(primary_port.port(), backup_source);

  std::optional<Response> master;
  ASSERT_TRUE(Eventually(
      [&] {
        master = Get(ott_port_, "/live/index.m3u8");
        return master && master->status == 200;
      },
      60s))
      << Log();
  MediaPlaylist variants = ParsePlaylist(master->body);
  ASSERT_EQ(variants.uris.size(), 1u) << master->body;
  const std::string media = Resolve("/live/index.m3u8", variants.uris[0]);
  EXPECT_EQ(ActiveReceiver(), "main-udp");

  // ffmpeg plays the channel throughout, as a viewer would.
  player_ = std::make_unique<support::Child>(support::Child::Options{
      .dir = dir_,
      .argv = {support::Which("ffmpeg"), "-hide_banner", "-loglevel", "warning", "-nostdin", "-i",
               "http://127.0.0.1:" + std::to_string(ott_port_) + "/live/index.m3u8", "-c", "copy", "-f",
               "mpegts", (dir_ / "played.ts").string()},
      .name = "player"});
  ReadAlong(media);
  ASSERT_TRUE(Eventually([&] { return Fetched() >= 3; }, 60s)) << Log();

  // The primary dies.
  const auto killed = std::chrono::steady_clock::now();
  primary_->Signal(SIGKILL);
  (void)primary_->Wait();
  ASSERT_TRUE(Eventually([&] { return ActiveReceiver() == "spare-udp"; }, 30s)) << Log();
  const double to_backup = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  // Not before the failover time. The judge counts it from the last media its tick saw, which
  // can come a burst of the sender's before the kill: ffmpeg writes its UDP datagrams in bursts.
  EXPECT_GE(to_backup, 2.5);
  EXPECT_NE(Log().find("[live/hd] source switched from main-udp to spare-udp: no media for 3 s"),
            std::string::npos)
      << Log();
  std::map<std::string, double> m = Scrape();
  EXPECT_EQ(m["vexa_channel_source_switches_total{channel=\"live/hd\"}"], 1);
  EXPECT_EQ(m["vexa_channel_active_source{channel=\"live/hd\",receiver=\"spare-udp\"}"], 1);
  EXPECT_EQ(m["vexa_channel_active_source{channel=\"live/hd\",receiver=\"main-udp\"}"], 0);
  const size_t before_back = Fetched();
  ASSERT_TRUE(Eventually([&] { return Fetched() >= before_back + 3; }, 60s)) << "no segments from the backup";

  // The primary comes back; the channel returns to it only after the hold.
  const auto restarted = std::chrono::steady_clock::now();
  primary_ = Sender(dir_, primary_port.port(), "primary2");
  ASSERT_TRUE(Eventually([&] { return ActiveReceiver() == "main-udp"; }, 60s)) << Log();
  const double to_primary =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  EXPECT_GE(to_primary, 6.0);
  EXPECT_NE(Log().find("[live/hd] source switched from spare-udp to main-udp: primary back for 6 s"),
            std::string::npos)
      << Log();
  const size_t after_back = Fetched();
  ASSERT_TRUE(Eventually([&] { return Fetched() >= after_back + 3; }, 60s))
      << "no segments after the switch back";

  // The timeline tells both switches, in order.
  std::optional<Response> events = Get(api_port_, "/api/ott/channel/events?id=live/hd", true);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->status, 200);
  std::vector<std::string> switches;
  const json timeline = json::parse(events->body);
  for (const json& e : timeline["events"])
    if (e["kind"] == "source_switched") switches.push_back(e["details"]);
  EXPECT_EQ(switches, (std::vector<std::string>{"from main-udp to spare-udp: no media for 3 s",
                                                "from spare-udp to main-udp: primary back for 6 s"}));
  m = Scrape();
  EXPECT_EQ(m["vexa_channel_source_switches_total{channel=\"live/hd\"}"], 2);
  EXPECT_EQ(m["vexa_channel_active_source{channel=\"live/hd\",receiver=\"main-udp\"}"], 1);

  stop_ = true;
  reader_.join();
  ASSERT_TRUE(player_->Alive()) << player_->Err();
  player_->Signal(SIGINT);
  (void)player_->Wait();
  const std::string played = player_->Err();
  EXPECT_EQ(played.find("rror"), std::string::npos) << played;
  EXPECT_EQ(played.find("Non-monoton"), std::string::npos) << played;
  EXPECT_GT(fs::file_size(dir_ / "played.ts"), 0u);

  // Every sequence number from the first fetched to the last, each once under one name.
  std::vector<int64_t> seqs;
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(renamed_, 0);
    EXPECT_EQ(failedFetches_, 0);
    seqs = fetched_;
  }
  ASSERT_GE(seqs.size(), 9u);
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
  // The segments' video follows on: each starts where the one before ended.
  std::optional<VideoSpan> prev;
  for (int64_t seq : seqs) {
    std::optional<VideoSpan> span = ProbeVideo(dir_ / ("seg-" + std::to_string(seq) + ".ts"), dir_);
    ASSERT_TRUE(span) << "segment " << seq;
    if (prev) {
      EXPECT_GT(span->start, prev->start) << "segment " << seq;
      EXPECT_NEAR(span->start, prev->start + prev->duration, 0.25) << "segment " << seq;
    }
    prev = span;
  }
}

}  // namespace
