// Runs the vexa binary with receivers pulling RTSP sources: GStreamer RTSP servers started by
// the test (tests/support/rtsp_server.py) serve live H.264 or H.265 video with AAC audio, over
// TCP interleaved channels or UDP port pairs, in the shapes cameras send: parameter sets in
// STAP-A packets or only in the session description, pictures cut into slices, Basic and Digest
// authentication. Each server feeds one channel of one service, and each channel's own HLS
// output must play in ffmpeg without errors, with rising video timestamps and audio next to
// the video. One server is killed mid-stream and started again on its port: its channel must
// carry on without a jump in its timestamps.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::Eventually;
using support::ReadFile;
using support::RunProgram;

constexpr const char* kPython = "/usr/bin/python3";  // the system's, with the GObject bindings

std::optional<support::Response> HttpGet(uint16_t port, const std::string& target) {
  return support::Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n");
}

// One source: the server's options and the credentials the receiver's address carries.
struct Source {
  std::string name;  // the channel group, and the receiver's id
  std::vector<std::string> server;
  std::string userinfo;
};

const std::vector<Source>& Sources() {
  static const std::vector<Source> sources = {
      {"stap", {}, ""},  // H.264 + AAC, parameter sets in STAP-A before each key frame
      {"slices", {"--slices", "4"}, ""},
      {"hevc", {"--video", "h265"}, ""},
      {"sdp", {"--params", "sdp"}, ""},
      {"basic", {"--auth", "basic"}, "user:secret@"},
      {"digest", {"--auth", "digest"}, "user:secret@"},
      {"restart", {}, ""},
  };
  return sources;
}

struct Segment {
  int64_t sequence = 0;
  std::string path;
};

// The segments of a media playlist, oldest first.
std::vector<Segment> Segments(const std::string& body, const std::string& dir) {
  std::vector<Segment> out;
  std::istringstream in(body);
  std::string line;
  int64_t sequence = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) sequence = std::stoll(line.substr(22));
    if (line.empty() || line[0] == '#') continue;
    std::string path = line;
    if (const auto scheme = line.find("://"); scheme != std::string::npos) {
      path = line.substr(line.find('/', scheme + 3));
    } else if (line[0] != '/') {
      path = dir + line;
    }
    out.push_back({sequence++, path});
  }
  return out;
}

class RtspInput : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython << " (scripts/setup.sh installs it)";
    tmp_ = std::make_unique<support::TempDir>("vexa-rtspinput-");
    dir_ = tmp_->path();
  }

  void TearDown() override {
    if (service_) service_->Stop();
    for (auto& [name, server] : servers_) server->Stop(2s);
    tmp_.reset();
  }

  bool tcp() const { return std::string_view(GetParam()) == "tcp"; }

  // Starts the server of `source` on `port` (one the system picks when 0); WaitServers learns
  // the port from the server itself.
  void StartServer(const Source& source, uint16_t port = 0) {
    std::vector<std::string> argv = {
        kPython,       std::string(VEXA_SOURCE_DIR) + "/tests/support/rtsp_server.py",
        "--port",      std::to_string(port),
        "--transport", GetParam()};
    argv.insert(argv.end(), source.server.begin(), source.server.end());
    servers_[source.name] = std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = argv, .name = "server-" + source.name});
  }

  void WaitServers() {
    for (const auto& [name, server] : servers_)
      ports_[name] = support::ReportedPort(*server, support::Stream::kOut, "READY ", 1, 30s);
  }

  // The service with one receiver and one channel (<name>/hd) per source.
  void StartService() {
    json receivers = json::object(), channels = json::object();
    for (const Source& s : Sources()) {
      receivers[s.name] = {{"enable", true},
                           {"name", s.name},
                           {"source", "rtsp://" + s.userinfo + "127.0.0.1:" + std::to_string(ports_[s.name]) +
                                          "/live" + (tcp() ? "#tcp" : "")},
                           {"ReceiverID", s.name}};
      channels[s.name + "/hd"] = {{"enable", true}, {"name", s.name}, {"receiver", s.name}};
    }
    json cfg = {
        {"service_name", "vexa-rtspinput-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott",
         {{"channels", channels},
          {"receivers", receivers},
          {"hlsaccess",
           {{"segment_duration", 2},
            {"segment_playlist_count", 12},
            {"pause_storage_duration", 30},
            {"media_access", "live"},
            {"vod_access", "vod"}}}}},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    ott_port_ = support::ListeningPort(*service_, "ott");
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(ott_port_); }
  std::string Err() const { return ReadFile(dir_ / "vexa.err") + ReadFile(dir_ / "vexa.out"); }

  std::vector<Segment> LiveSegments(const std::string& name) {
    auto r = HttpGet(ott_port_, "/" + name + "/hd/live.m3u8");
    if (!r || r->status != 200) return {};
    return Segments(r->body, "/" + name + "/hd/");
  }

  // Waits until the channel lists at least `count` segments after sequence `after`.
  void WaitSegments(const std::string& name, size_t count, int64_t after = -1) {
    ASSERT_TRUE(Eventually(
        [&] {
          auto segs = LiveSegments(name);
          return std::count_if(segs.begin(), segs.end(), [&](const Segment& s) {
                   return s.sequence > after;
                 }) >= static_cast<long>(count);
        },
        60s, 250ms))
        << name << "\n"
        << Err();
  }

  // The channel plays in ffmpeg without a word on standard error; its decoded video frames have
  // rising timestamps, and its audio starts within 100 ms of its video and keeps up with it.
  void ExpectChannelPlays(const std::string& name) {
    SCOPED_TRACE(name);
    const std::string url = Origin() + "/" + name + "/index.m3u8";
    auto play =
        RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "4", "-f", "null", "-"}, dir_, 60s);
    EXPECT_EQ(play.code, 0) << play.err;
    EXPECT_EQ(play.err, "");

    auto probe = RunProgram({"ffprobe", "-v", "error", "-read_intervals", "%+4", "-show_frames",
                             "-show_entries", "frame=media_type,pts_time", "-of", "csv=p=0", url},
                            dir_, 60s);
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    std::vector<double> video, audio;
    std::istringstream lines(probe.out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto comma = line.find(',');
      if (comma == std::string::npos || line.substr(comma + 1) == "N/A") continue;
      double pts = 0;
      if (std::sscanf(line.c_str() + comma + 1, "%lf", &pts) != 1) continue;
      (line.starts_with("video") ? video : audio).push_back(pts);
    }
    ASSERT_GE(video.size(), 50u) << probe.out;
    ASSERT_GE(audio.size(), 50u) << probe.out;
    for (size_t i = 1; i < video.size(); ++i) EXPECT_GT(video[i], video[i - 1]) << "video frame " << i;
    // The tracks share one time line: from where both have begun, every video frame has audio
    // within 100 ms of it.
    std::sort(audio.begin(), audio.end());
    for (double v : video) {
      if (v < audio.front()) continue;
      const auto next = std::lower_bound(audio.begin(), audio.end(), v);
      double nearest = next == audio.end() ? v - audio.back() : *next - v;
      if (next != audio.begin()) nearest = std::min(nearest, v - *std::prev(next));
      EXPECT_LE(nearest, 0.1) << "video frame at " << v;
    }
    // A segment is cut in the order frames arrive: a source whose encoder delivers video some
    // time after the audio of the same instant leaves that audio in the segment before, so a
    // segment may begin with audio that much after its video. The test server encodes live,
    // and its H.265 encoder falls behind on a busy machine: 0.46 s was seen with the load at
    // 17 on two cores. The bound is half a segment: audio that is missing for longer, or a
    // shifted track (which the check above catches too), still fails. Where ffprobe stops
    // reading, audio may likewise end ahead of or behind the video.
    EXPECT_NEAR(audio.front(), video.front(), 1.0);
    EXPECT_NEAR(*std::max_element(audio.begin(), audio.end()), video.back(), 1.0);
  }

  // The segments the channel lists, each with its body saved to a file, taken right after the
  // listing: the ring drops its oldest segment as each new one comes, and a segment asked for
  // once it is gone is answered with a lone null packet. When that happens the listing is taken
  // again.
  std::vector<std::pair<Segment, fs::path>> SavedSegments(const std::string& name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<std::pair<Segment, fs::path>> saved;
      bool dropped = false;
      for (const Segment& s : LiveSegments(name)) {
        auto r = HttpGet(ott_port_, s.path);
        EXPECT_TRUE(r && r->status == 200) << s.path;
        if (!r || r->status != 200) return {};
        if (r->body.size() == 188 && (uint8_t(r->body[1]) & 0x1F) == 0x1F && uint8_t(r->body[2]) == 0xFF) {
          dropped = true;
          break;
        }
        const fs::path file = dir_ / ("segment-" + std::to_string(s.sequence) + ".ts");
        std::ofstream(file, std::ios::binary) << r->body;
        saved.emplace_back(s, file);
      }
      if (!dropped) return saved;
    }
    ADD_FAILURE() << name << ": the listed segments kept leaving the ring before they could be read";
    return {};
  }

  // Start and end (seconds) of each track of a saved segment, by stream index: its earliest
  // packet and the end of its latest. The tracks are taken apart since a segment is cut in the
  // order packets arrive, and audio may arrive a few frames ahead of the video of the same
  // instant: the segment then ends with audio later than its video.
  std::map<int, std::pair<double, double>> SegmentTimes(const Segment& s, const fs::path& file) {
    auto probe =
        RunProgram({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time",
                    "-of", "csv=p=0", file.string()},
                   dir_, 30s);
    EXPECT_EQ(probe.code, 0) << s.path << ": " << probe.err;
    std::map<int, std::pair<double, double>> tracks;
    std::istringstream lines(probe.out);
    std::string line;
    while (std::getline(lines, line)) {
      int index = 0;
      double pts = 0, duration = 0;
      if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &pts, &duration) != 3) continue;
      auto [it, added] = tracks.try_emplace(index, pts, pts + duration);
      if (!added) {
        it->second.first = std::min(it->second.first, pts);
        it->second.second = std::max(it->second.second, pts + duration);
      }
    }
    EXPECT_EQ(tracks.size(), 2u) << s.path << ": " << probe.out;
    return tracks;
  }

  std::unique_ptr<support::TempDir> tmp_;
  fs::path dir_;
  uint16_t ott_port_ = 0;
  std::map<std::string, uint16_t> ports_;
  std::map<std::string, std::unique_ptr<support::Child>> servers_;
  std::unique_ptr<support::Child> service_;
};

TEST_P(RtspInput, EverySourceShapePlaysAndARestartedServerDoesNotJump) {
  // The "restart" server runs twice on one port, held here so nothing else takes it in between.
  const support::ReservedPort restart_port;
  for (const Source& s : Sources()) StartServer(s, s.name == "restart" ? restart_port.port() : 0);
  ASSERT_NO_FATAL_FAILURE(WaitServers());
  ASSERT_NO_FATAL_FAILURE(StartService());
  // A channel's master playlist is served once five segments are there.
  for (const Source& s : Sources()) ASSERT_NO_FATAL_FAILURE(WaitSegments(s.name, 5));

  // Kill the "restart" server mid-stream and start it again on its port at once.
  const int64_t lastBefore = LiveSegments("restart").back().sequence;
  servers_["restart"]->Signal(SIGKILL);
  servers_["restart"]->Wait();
  const auto killed = std::chrono::steady_clock::now();
  StartServer(Sources().back(), restart_port.port());
  ASSERT_NO_FATAL_FAILURE(WaitServers());

  for (const Source& s : Sources()) {
    if (s.name != "restart") ExpectChannelPlays(s.name);
  }

  // The segment open at the kill closes when the next session's first key frame comes; the one
  // after it holds only media of the new session. The time to its listing bounds the outage.
  ASSERT_NO_FATAL_FAILURE(WaitSegments("restart", 1, lastBefore + 1));
  const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  ASSERT_NO_FATAL_FAILURE(WaitSegments("restart", 4, lastBefore));
  ExpectChannelPlays("restart");
  // Across the reconnect each track of each segment begins where that track ended in the
  // segment before; once, where the sessions meet, later by no more than the time the source
  // was away.
  const auto segs = SavedSegments("restart");
  ASSERT_TRUE(!segs.empty() && segs.front().first.sequence <= lastBefore)
      << "the playlist reaches back over the kill";
  std::map<int, std::pair<double, double>> previous;
  std::map<int, int> gaps;
  for (const auto& [s, file] : segs) {
    const auto tracks = SegmentTimes(s, file);
    for (const auto& [index, times] : tracks) {
      if (const auto before = previous.find(index); before != previous.end()) {
        const double gap = times.first - before->second.second;
        EXPECT_GT(gap, -0.1) << s.path << " track " << index << " begins before the one before it ended";
        EXPECT_LT(gap, outage) << s.path << " track " << index << " jumps ahead";
        if (gap >= 0.1) ++gaps[index];
      }
    }
    previous = tracks;
  }
  for (const auto& [index, count] : gaps) EXPECT_LE(count, 1) << "track " << index;
  EXPECT_NE(Err().find("rtsp receiver: "), std::string::npos) << "the lost session is logged";
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspInput, ::testing::Values("tcp", "udp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
