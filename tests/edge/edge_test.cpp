// Viewers served through a caching edge: the real vexa binary behind nginx with proxy_cache,
// configured from docs/nginx-edge.conf, both on loopback. Fifty in-test HLS clients play the
// sessionless live playlist through the edge for twenty seconds, each with its own signed
// token; every segment they ask for must come back whole, while the origin's own request
// counters show each segment fetched from it only a few times. Session routes pass the edge
// without being kept, and a viewer the origin would refuse is refused at the edge.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::Eventually;
using support::ReadFile;
using support::Response;

constexpr const char* kTokenKey = "edge-k3y";
constexpr const char* kLivePath = "/demo/hd/live.m3u8";

std::string Sha1Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A viewer token as the origin's authorizer checks it: signature, salt, end, start.
std::string Token(const std::string& path, const std::string& address, const std::string& salt) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string start = std::to_string(now - 60), end = std::to_string(now + 3600);
  return fmt::format("{}-{}-{}-{}", Sha1Hex(path + address + start + end + kTokenKey + salt), salt, end,
                     start);
}

// Whole transport packets: a length that is a multiple of 188 with a sync byte at each start.
bool WholePackets(const std::string& body) {
  if (body.empty() || body.size() % 188 != 0) return false;
  for (size_t i = 0; i < body.size(); i += 188) {
    if (body[i] != '\x47') return false;
  }
  return true;
}

std::string Get(const std::string& target, uint16_t port) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: edge-test\r\nConnection: close\r\n\r\n", target,
      port);
}

class EdgeService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::Which("nginx").empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true")
        FAIL() << "nginx is not installed (scripts/setup.sh installs it)";
      GTEST_SKIP() << "nginx is not installed";
    }
    tmp_ = std::make_unique<support::TempDir>("vexa-edge-");
    dir_ = tmp_->path();
    // nginx workers started by root run as nobody: they must reach their directory.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    nginx_.reset();
    service_.reset();
    tmp_.reset();
  }

  void StartService() {
    json ott = {
        {"channels",
         {{"demo/hd",
           {{"enable", true}, {"name", "Demo"}, {"receiver", "demo-file"}, {"authorizer", "viewers"}}}}},
        {"receivers",
         {{"demo-file",
           {{"enable", true},
            {"name", "Demo file"},
            {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"},
            {"ReceiverID", "demo-file"}}}}},
        {"authorizers", {{"viewers", {{"securetoken", kTokenKey}, {"default", "deny"}}}}},
        {"hlsaccess",
         {{"media_access", "live"},
          {"vod_access", "range"},
          {"segment_duration", 2},
          {"segment_playlist_count", 6},
          {"pause_storage_duration", 30}}}};
    json cfg = {
        {"service_name", "vexa-edge-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"watcher",
           {{"enable", true},
            {"role", "observer"},
            {"token", support::PasswordToken("hgfedcba", "secret")}}}}},
        {"ott", ott},
    };
    fs::create_directories(dir_ / "origin");
    std::ofstream(dir_ / "origin" / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_ / "origin",
        .argv = {VEXA_BINARY, "vexa.conf"},
        .env = {{"TMPDIR", (dir_ / "origin").string()}, {"VEXA_TRUSTED_EDGES", "127.0.0.1"}}});
    api_port_ = support::ListeningPort(*service_, "api");
    ott_port_ = support::ListeningPort(*service_, "ott");
  }

  // nginx from the documented configuration, in front of the origin.
  void StartEdge() {
    std::string conf = ReadFile(fs::path(VEXA_SOURCE_DIR) / "docs" / "nginx-edge.conf");
    ASSERT_FALSE(conf.empty());
    const fs::path edge = dir_ / "edge";
    fs::create_directories(edge / "tmp");
    fs::permissions(edge, fs::perms::all);
    auto fill = [&](const std::string& word, const std::string& value) {
      for (size_t at; (at = conf.find(word)) != std::string::npos;) conf.replace(at, word.size(), value);
    };
    fill("@WORKERS@", "1");
    fill("@DIR@", edge.string());
    fill("@LISTEN@", fmt::format("127.0.0.1:{}", edge_port_.port()));
    fill("@ORIGINS@", fmt::format("server 127.0.0.1:{};", ott_port_));
    if (geteuid() == 0) conf = "user nobody nogroup;\n" + conf;
    support::WriteFile(edge / "nginx.conf", conf);
    nginx_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = edge,
                                .argv = {support::Which("nginx"), "-p", edge.string() + "/", "-c",
                                         (edge / "nginx.conf").string(), "-e", (edge / "error.log").string()},
                                .name = "nginx"});
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = support::Exchange(edge_port_.port(), Get("/nowhere", edge_port_.port()), 2s);
          return r.has_value();
        },
        15s))
        << ReadFile(edge / "error.log") << nginx_->Err();
  }

  std::optional<Response> ViaEdge(const std::string& target) {
    return support::Exchange(edge_port_.port(), Get(target, edge_port_.port()));
  }

  std::map<std::string, double> Scrape() {
    auto r = support::Exchange(
        api_port_,
        support::CloseRequest("GET", "/metrics", "", "Basic " + support::Base64("watcher:secret")));
    EXPECT_TRUE(r && r->status == 200);
    return r ? support::MetricSamples(r->body) : std::map<std::string, double>{};
  }

  std::string Logs() const {
    return "origin:\n" + ReadFile(dir_ / "origin" / "vexa.err") + "\nedge:\n" +
           ReadFile(dir_ / "edge" / "error.log");
  }

  std::unique_ptr<support::TempDir> tmp_;
  fs::path dir_;
  std::unique_ptr<support::Child> service_, nginx_;
  support::ReservedPort edge_port_;
  uint16_t api_port_ = 0, ott_port_ = 0;
};

std::string Series(const char* route, const char* status) {
  return fmt::format("vexa_server_requests_total{{server=\"ott\",route=\"{}\",status=\"{}\"}}", route,
                     status);
}

TEST_F(EdgeService, FiftyViewersPlayThroughTheEdgeWhileTheOriginSeesEachSegmentAFewTimes) {
  StartService();
  StartEdge();
  const std::string live = std::string(kLivePath) + "?token=" + Token(kLivePath, "127.0.0.1", "0000abcd");

  // The channel is live (masters answer) once its ring holds more than four segments.
  std::optional<Response> first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = ViaEdge(live);
        return first && first->status == 200 && support::PlaylistUris(first->body).size() >= 5;
      },
      60s))
      << (first ? first->body : "") << Logs();
  // Kept for half the playlist's target duration, in whole seconds, at least one.
  const size_t target_at = first->body.find("#EXT-X-TARGETDURATION:");
  ASSERT_NE(target_at, std::string::npos) << first->body;
  const int target = std::atoi(first->body.c_str() + target_at + 22);
  EXPECT_EQ(first->Header("cache-control"), fmt::format("public, max-age={}", std::max(1, target / 2)));

  // Refused at the edge as the origin would refuse it: no token, another viewer's token, a bad
  // one. Cached or not, the playlist goes only to admitted viewers.
  for (const std::string& target :
       {std::string(kLivePath),
        std::string(kLivePath) + "?token=" + Token(kLivePath, "127.0.0.2", "0000abcd"),
        std::string(kLivePath) + "?token=" + Token("/demo/hd/range.m3u8", "127.0.0.1", "0000abcd")}) {
    auto r = ViaEdge(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << target;
  }
  // The decision route answers the edge alone.
  auto outside = ViaEdge("/auth");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);

  // Session routes pass through and are never kept: two master requests are two sessions, and
  // each of their answers comes from the origin.
  std::set<std::string> masters;
  for (int i = 0; i < 2; ++i) {
    auto master = ViaEdge("/demo/index.m3u8?token=" + Token("/demo/index.m3u8", "127.0.0.1", "0000abcd"));
    ASSERT_TRUE(master);
    ASSERT_EQ(master->status, 200) << master->body;
    EXPECT_EQ(master->Header("cache-control"), "private, no-cache");
    EXPECT_EQ(master->Header("x-cache-status"), "MISS");
    masters.insert(master->body);
    std::vector<std::string> media = support::PlaylistUris(master->body);
    ASSERT_EQ(media.size(), 1u) << master->body;
    for (int j = 0; j < 2; ++j) {
      auto playlist = ViaEdge(support::UriPath(media[0]));
      ASSERT_TRUE(playlist);
      ASSERT_EQ(playlist->status, 200);
      EXPECT_EQ(playlist->Header("cache-control"), "private, no-cache");
      EXPECT_EQ(playlist->Header("x-cache-status"), "MISS");
    }
  }
  EXPECT_EQ(masters.size(), 2u) << "a master answer was served from the cache";

  const std::map<std::string, double> before = Scrape();
  ASSERT_TRUE(before.count(Series("segment", "2xx"))) << Logs();

  // Fifty viewers, each polling the playlist every second like a player with 2-second segments
  // and fetching every segment it has not had yet, starting three from the end.
  constexpr int kViewers = 50;
  constexpr auto kPlay = 20s;
  struct Viewer {
    int playlists = 0;
    std::vector<std::string> segments;
    std::vector<std::string> failures;
  };
  std::vector<Viewer> viewers(kViewers);
  const auto end = std::chrono::steady_clock::now() + kPlay;
  std::vector<std::thread> threads;
  for (int v = 0; v < kViewers; ++v) {
    threads.emplace_back([&, v] {
      Viewer& me = viewers[static_cast<size_t>(v)];
      const std::string mine = std::string(kLivePath) +
                               "?token=" + Token(kLivePath, "127.0.0.1", fmt::format("{:08x}", 0x1000 + v));
      std::set<std::string> had;
      bool started = false;
      while (std::chrono::steady_clock::now() < end) {
        const auto poll = std::chrono::steady_clock::now();
        auto playlist = ViaEdge(mine);
        ++me.playlists;
        if (!playlist || playlist->status != 200) {
          me.failures.push_back(fmt::format("playlist: {}", playlist ? playlist->status : 0));
        } else {
          std::vector<std::string> uris = support::PlaylistUris(playlist->body);
          // A player starts three segments from the end; the older ones are behind it for good,
          // even when a later (cached) playlist still lists them.
          if (!started) {
            for (size_t i = 0; i + 3 < uris.size(); ++i) had.insert(support::UriPath(uris[i]));
            started = true;
          }
          for (size_t i = 0; i < uris.size(); ++i) {
            const std::string path = support::UriPath(uris[i]);
            if (!had.insert(path).second) continue;
            auto seg = ViaEdge(path);
            me.segments.push_back(path);
            if (!seg || seg->status != 200 || seg->body.size() <= 188 || !WholePackets(seg->body)) {
              me.failures.push_back(fmt::format("{}: status {}, {} bytes", path, seg ? seg->status : 0,
                                                seg ? seg->body.size() : 0));
            }
          }
        }
        std::this_thread::sleep_until(poll + 1s);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::map<std::string, double> after = Scrape();

  std::set<std::string> distinct;
  size_t fetched = 0;
  int playlists = 0;
  for (int v = 0; v < kViewers; ++v) {
    const Viewer& me = viewers[static_cast<size_t>(v)];
    EXPECT_TRUE(me.failures.empty()) << "viewer " << v << ": " << me.failures.front() << " (and "
                                     << me.failures.size() - 1 << " more)";
    // Twenty seconds of 2-second segments: every viewer kept up with the stream.
    EXPECT_GE(me.segments.size(), 8u) << "viewer " << v;
    distinct.insert(me.segments.begin(), me.segments.end());
    fetched += me.segments.size();
    playlists += me.playlists;
  }
  ASSERT_FALSE(distinct.empty());
  const double origin_segments = after.at(Series("segment", "2xx")) - before.at(Series("segment", "2xx"));
  const double origin_playlists = after.at(Series("playlist", "2xx")) - before.at(Series("playlist", "2xx"));
  // Each distinct segment reached the origin at least once and at most a few times (a lock that
  // timed out, an entry renewed), never once per viewer.
  EXPECT_GE(origin_segments, double(distinct.size()));
  EXPECT_LE(origin_segments, 3.0 * double(distinct.size()))
      << fetched << " segment fetches by the viewers, " << distinct.size() << " distinct";
  // The shared playlist is asked for about twice a second by the edge, not by every viewer.
  EXPECT_LE(origin_playlists, 3.0 * 25) << playlists << " playlist requests by the viewers";
  // The bound above means something only if the viewers did ask, about once a second each.
  EXPECT_GT(playlists, 10 * kViewers);
  // Nothing failed at the origin meanwhile.
  for (const char* route : {"segment", "playlist"}) {
    for (const char* status : {"4xx", "5xx"}) {
      EXPECT_EQ(after.at(Series(route, status)), before.at(Series(route, status))) << route << " " << status;
    }
  }
  std::cout << "edge: " << kViewers << " viewers fetched " << fetched << " segments (" << distinct.size()
            << " distinct) and " << playlists << " playlists; the origin served " << origin_segments
            << " segments and " << origin_playlists << " playlists\n";
}

}  // namespace
