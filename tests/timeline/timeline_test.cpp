// The health timeline in the running service: a channel on a UDP receiver fed by ffmpeg over
// loopback. A source stopped and restarted, a source whose timestamps jump, and a channel
// stopped and started through the API each leave their events, in order and with rising times,
// in what the events route answers.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vexa::support::Base64;
using vexa::support::Child;
using vexa::support::Eventually;
using vexa::support::PasswordToken;
using vexa::support::ReadFile;
using vexa::support::TempDir;
using vexa::support::Which;

const std::string kChannel = "main";

class TimelineService : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("vexa-timeline-");
    dir_ = tmp_->path();
    udp_port_ = udp_held_.port();
  }
  void TearDown() override {
    StopFfmpeg();
    if (service_) service_->Stop();
  }

  // ffmpeg plays the demo in a loop to the receiver; `offset` shifts every timestamp.
  void StartFfmpeg(const std::string& offset = "") {
    std::vector<std::string> argv = {Which("ffmpeg"),
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-re",
                                     "-stream_loop",
                                     "-1",
                                     "-i",
                                     std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts",
                                     "-c",
                                     "copy"};
    if (!offset.empty()) argv.insert(argv.end(), {"-output_ts_offset", offset});
    argv.insert(argv.end(),
                {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(udp_port_) + "?pkt_size=1316"});
    ffmpeg_ = std::make_unique<Child>(Child::Options{.dir = dir_, .argv = argv, .name = "ffmpeg"});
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
        {"users",
         {{"admin", {{"enable", true}, {"role", "admin"}, {"token", PasswordToken("abcdefgh", "secret")}}},
          {"watcher",
           {{"enable", true}, {"role", "observer"}, {"token", PasswordToken("hgfedcba", "secret")}}}}},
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
    api_port_ = vexa::support::ListeningPort(*service_, "api");
  }

  std::optional<vexa::support::Response> Get(const std::string& target, const std::string& auth) const {
    return vexa::support::Exchange(api_port_, vexa::support::CloseRequest("GET", target, "", auth));
  }
  int Post(const std::string& target) const {
    auto r = vexa::support::Exchange(api_port_, vexa::support::CloseRequest("POST", target, "", admin_));
    return r ? r->status : -1;
  }

  // The channel's events as the observer reads them.
  json Events() const {
    auto r = Get("/api/ott/channel/events?id=" + kChannel, watcher_);
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    json e = Events();
    if (e.is_object() && e.contains("events"))
      for (const json& ev : e["events"]) out.push_back(ev.value("kind", ""));
    return out;
  }
  // Waits until the channel has `n` events of `kind` in all.
  bool WaitKind(const std::string& kind, int n = 1, std::chrono::milliseconds limit = 40s) const {
    return Eventually(
        [&] {
          int seen = 0;
          for (const std::string& k : Kinds()) seen += k == kind;
          return seen >= n;
        },
        limit, 200ms);
  }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  std::unique_ptr<TempDir> tmp_;
  fs::path dir_;
  // The receiver reopens its socket on its port after a silence: the port is held throughout.
  const vexa::base::testing::ReservedUdpPort udp_held_;
  int udp_port_ = 0;
  uint16_t api_port_ = 0;
  std::unique_ptr<Child> ffmpeg_;
  std::unique_ptr<Child> service_;
  const std::string admin_ = "Basic " + Base64("admin:secret");
  const std::string watcher_ = "Basic " + Base64("watcher:secret");
};

// Index of the first `kind` at or after `from` in `kinds`, or -1 (also when `from` is -1: an
// earlier event was not found).
int Find(const std::vector<std::string>& kinds, const std::string& kind, int from = 0) {
  if (from < 0) return -1;
  for (int i = from; i < static_cast<int>(kinds.size()); ++i)
    if (kinds[static_cast<size_t>(i)] == kind) return i;
  return -1;
}

TEST_F(TimelineService, SourceStopRestartJumpAndChannelStopStartInOrder) {
  StartFfmpeg();
  StartService();
  ASSERT_TRUE(WaitKind("channel_started")) << Err();
  // Enough of the stream for the play buffer to hold key frames.
  std::this_thread::sleep_for(6s);

  StopFfmpeg();
  ASSERT_TRUE(WaitKind("source_down")) << Err();
  StartFfmpeg();
  ASSERT_TRUE(WaitKind("source_up")) << Err();
  ASSERT_TRUE(WaitKind("play_buffer_end")) << Err();

  // The same source again with its timestamps an hour on, before the receiver notices silence.
  StopFfmpeg();
  StartFfmpeg("3600");
  ASSERT_TRUE(WaitKind("timestamp_jump_repaired")) << Err() << Events().dump();

  ASSERT_EQ(Post("/api/ott/channel/stop?id=" + kChannel), 204) << Err();
  ASSERT_TRUE(WaitKind("channel_stopped"));
  ASSERT_EQ(Post("/api/ott/channel/start?id=" + kChannel), 204) << Err();
  ASSERT_TRUE(WaitKind("channel_started", 2));

  const json events = Events();
  ASSERT_TRUE(events.is_object()) << events.dump();
  EXPECT_EQ(events["id"], kChannel);
  EXPECT_EQ(events["dropped"], 0);
  std::vector<std::string> kinds;
  std::vector<std::string> times;
  for (const json& e : events["events"]) {
    kinds.push_back(e["kind"]);
    times.push_back(e["time"]);
    EXPECT_TRUE(e.contains("details"));
  }
  // RFC 3339 in UTC with milliseconds, which sort as text in time order.
  for (size_t i = 0; i < times.size(); ++i) {
    ASSERT_EQ(times[i].size(), 24u) << times[i];
    EXPECT_EQ(times[i].back(), 'Z');
    if (i > 0) {
      EXPECT_LE(times[i - 1], times[i]);
    }
  }
  const int started = Find(kinds, "channel_started");
  const int down = Find(kinds, "source_down", started);
  const int buffer_start = Find(kinds, "play_buffer_start", down);
  const int up = Find(kinds, "source_up", down);
  const int buffer_end = Find(kinds, "play_buffer_end", up);
  const int jump = Find(kinds, "timestamp_jump_repaired", buffer_end);
  const int stopped = Find(kinds, "channel_stopped", jump);
  const int restarted = Find(kinds, "channel_started", stopped);
  std::string all;
  for (const std::string& k : kinds) all += k + " ";
  EXPECT_EQ(started, 0) << all;
  EXPECT_GT(down, started) << all;
  EXPECT_GT(buffer_start, down) << all;
  EXPECT_GT(up, down) << all;
  EXPECT_GT(buffer_end, up) << all;
  EXPECT_GT(jump, buffer_end) << all;
  EXPECT_GT(stopped, jump) << all;
  EXPECT_GT(restarted, stopped) << all;
}

TEST_F(TimelineService, RouteRolesAndErrors) {
  StartService();
  ASSERT_TRUE(WaitKind("channel_started")) << Err();
  struct Case {
    std::string target;
    std::string auth;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/ott/channel/events?id=" + kChannel, "", 401},
      {"/api/ott/channel/events?id=" + kChannel, "Basic " + Base64("watcher:wrong"), 401},
      {"/api/ott/channel/events?id=" + kChannel, watcher_, 200},
      {"/api/ott/channel/events?id=" + kChannel, admin_, 200},
      {"/api/ott/channel/events", watcher_, 400},
      {"/api/ott/channel/events?id=", admin_, 400},
      {"/api/ott/channel/events?id=nope", watcher_, 404},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target, c.auth);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << " as " << c.auth << ": " << r->body;
    // Errors answer as the channel route itself does.
    if (c.status != 200) {
      auto same =
          Get("/api/ott/channel" + c.target.substr(std::string("/api/ott/channel/events").size()), c.auth);
      ASSERT_TRUE(same);
      if (same->status == c.status) {
        EXPECT_EQ(r->body, same->body) << c.target;
      }
    }
  }
}

}  // namespace
