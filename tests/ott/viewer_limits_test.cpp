// Runs the vexa binary with file receivers and drives its ott server the way a hostile client
// on the loopback would: a flood of master requests from one address over keep-alive
// connections, and a session of one channel group used on another. The service must refuse
// what it should, stay up, and keep playing for everybody else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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
using support::Lower;
using support::ReadFile;
using support::Response;
using vexa::core::server::web::testing::RawClient;

// An HTTP/1.1 client on one keep-alive connection from a chosen loopback address; it connects
// again when the server closes the connection. Every wait is bounded.
class Client {
 public:
  Client(uint16_t port, std::string from) : port_(port), from_(std::move(from)) {}

  std::optional<Response> Get(const std::string& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) {
        conn_ = std::make_unique<RawClient>(port_, from_);
        reused_ = 0;
        if (!conn_->Connected()) {
          conn_.reset();
          return std::nullopt;
        }
      }
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nUser-Agent: vexa-viewer-test/1\r\n\r\n";
      if (!conn_->Send(req)) {
        conn_.reset();
        continue;
      }
      std::optional<Response> r = conn_->Read(false, 30s);
      if (!r) {
        // A connection the server had already closed: one more try on a fresh one.
        bool fresh = reused_ == 0;
        conn_.reset();
        if (fresh) return std::nullopt;
        continue;
      }
      ++reused_;
      if (Lower(r->Header("connection")) == "close") conn_.reset();
      return r;
    }
    return std::nullopt;
  }

 private:
  uint16_t port_;
  std::string from_;
  std::unique_ptr<RawClient> conn_;
  int reused_ = 0;
};

json FileReceiver(const std::string& id) {
  return {{"enable", true},
          {"name", "File " + id},
          {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"},
          {"ReceiverID", id}};
}

class ViewerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-viewer-");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    service_.reset();
    tmp_.reset();
  }

  // Channels demo/hd and news/hd, each on a file receiver of its own, no archive.
  void Start() {
    json ott = {
        {"channels",
         {{"demo/hd", {{"enable", true}, {"name", "Demo"}, {"receiver", "demo-file"}}},
          {"news/hd", {{"enable", true}, {"name", "News"}, {"receiver", "news-file"}}}}},
        {"receivers", {{"demo-file", FileReceiver("demo-file")}, {"news-file", FileReceiver("news-file")}}},
        {"hlsaccess",
         {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}}};
    json cfg = {
        {"service_name", "vexa-viewer-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    ott_port_ = support::ListeningPort(*service_, "ott");
    Client probe(ott_port_, "127.0.0.1");
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = probe.Get("/hwinfo");
          return r && r->status == 200;
        },
        20s))
        << Err();
  }

  // The master of a group from an address once the channel is past its warm-up (a master
  // refused as too early opens no session).
  std::optional<Response> ReadyMaster(Client& c, const std::string& group) {
    std::optional<Response> r;
    Eventually(
        [&] {
          r = c.Get("/" + group + "/index.m3u8");
          return r && r->status != 425;
        },
        60s);
    return r;
  }

  bool Alive() const { return service_ && service_->Alive(); }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  // Plays one viewer through: master, media playlist and its newest segment, which must be a
  // transport stream that ffprobe reads.
  void ExpectViewerPlays(const std::string& from) {
    SCOPED_TRACE("viewer from " + from);
    Client c(ott_port_, from);
    auto master = ReadyMaster(c, "demo");
    ASSERT_TRUE(master);
    ASSERT_NO_FATAL_FAILURE(ExpectMasterPlays(c, *master));
  }

  // The session that `master` opened plays: its media playlist lists segments, and the newest
  // is whole MPEG-TS with H.264 in it.
  void ExpectMasterPlays(Client& c, const Response& master) {
    ASSERT_EQ(master.status, 200) << master.body;
    auto uris = support::PlaylistUris(master.body);
    ASSERT_EQ(uris.size(), 1u) << master.body;
    auto media = c.Get(support::UriPath(uris[0]));
    ASSERT_TRUE(media);
    ASSERT_EQ(media->status, 200) << media->body;
    auto segs = support::PlaylistUris(media->body);
    ASSERT_FALSE(segs.empty()) << media->body;
    auto seg = c.Get(support::UriPath(segs.back()));
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->status, 200);
    EXPECT_EQ(seg->Header("content-type"), "video/mp2t");
    ASSERT_GT(seg->body.size(), 188u) << "a stand-in packet instead of the segment";
    ASSERT_EQ(seg->body.size() % 188, 0u);
    for (size_t i = 0; i < seg->body.size(); i += 188) ASSERT_EQ(seg->body[i], '\x47') << i / 188;
    std::ofstream(dir_ / "segment.ts", std::ios::binary) << seg->body;
    std::string cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                      (dir_ / "segment.ts").string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
  }

  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> service_;
  fs::path dir_;
  uint16_t ott_port_ = 0;
};

TEST_F(ViewerLimits, AFloodOfMastersFromOneAddressIsRefusedAndViewersStillPlay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    Client warm(ott_port_, "127.0.0.3");
    auto ready = ReadyMaster(warm, "demo");
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->status, 200) << ready->body << Err();
  }

  // 20,000 masters from 127.0.0.1 over four keep-alive connections.
  constexpr int kThreads = 4, kPerThread = 5000;
  std::atomic<int> ok{0}, refused{0}, other{0}, lost{0};
  std::mutex mu;
  std::string refusal_text;
  const auto flood_start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Client c(ott_port_, "127.0.0.1");
        for (int i = 0; i < kPerThread; ++i) {
          auto r = c.Get("/demo/index.m3u8");
          if (!r) {
            // The service stopped answering: no point in going on.
            lost += kPerThread - i;
            return;
          }
          if (r->status == 200) {
            ++ok;
          } else if (r->status == 429) {
            ++refused;
            std::lock_guard lock(mu);
            refusal_text = r->body;
          } else {
            ++other;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  EXPECT_EQ(lost.load(), 0) << Err();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok + refused, kThreads * kPerThread);
  // A session lasts one live span (2 s x 6) without fetches, so the address regains places as
  // its sessions expire: at most 256 per span of the flood's length.
  const int bound = static_cast<int>(256 * (1 + elapsed / 12.0));
  EXPECT_LE(ok.load(), bound) << "in " << elapsed << " s";
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(refusal_text, "Too many viewer sessions from this address");
  std::cout << "flood: " << ok << " admitted, " << refused << " refused in " << elapsed << " s\n";

  // The refusals are reported, but not once per request.
  const std::string err = Err();
  size_t lines = 0;
  for (size_t at = err.find("127.0.0.1 holds 256 sessions"); at != std::string::npos;
       at = err.find("127.0.0.1 holds 256 sessions", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, static_cast<size_t>(2 + elapsed / 10)) << err;

  // The service is up and serves viewers from another address as before.
  ASSERT_TRUE(Alive()) << err;
  ASSERT_NO_FATAL_FAILURE(ExpectViewerPlays("127.0.0.2"));
  // Once the flood's sessions have expired, its address plays again too.
  Client again(ott_port_, "127.0.0.1");
  std::optional<Response> r;
  EXPECT_TRUE(Eventually(
      [&] {
        r = again.Get("/demo/index.m3u8");
        return r && r->status == 200;
      },
      60s))
      << (r ? r->body : "no answer");
  // The session just admitted plays. (A further master could still be refused: the flood's
  // sessions expire one by one, and each place freed is taken by the next master asked.)
  ASSERT_TRUE(r);
  ASSERT_NO_FATAL_FAILURE(ExpectMasterPlays(again, *r));
  EXPECT_TRUE(Alive());
}

TEST_F(ViewerLimits, ASessionOfOneGroupOpensNothingOfAnother) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client c(ott_port_, "127.0.0.1");
  auto news = ReadyMaster(c, "news");
  ASSERT_TRUE(news);
  ASSERT_EQ(news->status, 200) << news->body << Err();
  auto demo = ReadyMaster(c, "demo");
  ASSERT_TRUE(demo);
  ASSERT_EQ(demo->status, 200) << demo->body;
  std::smatch m;
  const std::string demo_uri = support::PlaylistUris(demo->body).at(0);
  ASSERT_TRUE(std::regex_search(demo_uri, m, std::regex("/demo/hd/([0-9a-f]{8})\\.m3u8$"))) << demo_uri;
  const std::string session = m.str(1);

  auto own = c.Get("/demo/hd/" + session + ".m3u8");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;
  auto foreign = c.Get("/news/hd/" + session + ".m3u8");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404) << foreign->body;
  EXPECT_EQ(foreign->body, "Not Found");
  EXPECT_TRUE(Alive());
}

}  // namespace
