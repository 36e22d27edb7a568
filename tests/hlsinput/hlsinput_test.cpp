// Runs the vexa binary with a receiver pulling an HLS source over HTTP: ffmpeg writes a live
// HLS stream of testdata/demo.ts (short segments, old ones deleted), plain or AES-128 encrypted
// (key info with and without an IV line), a local file server started by the test serves it,
// and the channel's own HLS output must play in ffmpeg without errors with rising timestamps,
// also across a restart of the source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
using support::ReadFile;
using support::RunProgram;
using support::Which;

std::optional<support::Response> HttpGet(uint16_t port, const std::string& target) {
  return support::Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n");
}

enum class Encryption { kNone, kWithIV, kSequenceIV };

class HlsInput : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-hlsinput-");
    dir_ = tmp_->path();
    web_ = dir_ / "www";
    fs::create_directories(web_ / "hi");
    const std::string python = Which("python3");
    ASSERT_FALSE(python.empty()) << "python3 not found";
    // Port 0: the server says which port it got (unbuffered, so the line comes at once).
    files_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_,
        .argv = {python, "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", web_.string()},
        .name = "files",
        .env = {{"PYTHONUNBUFFERED", "1"}}});
    web_port_ = support::ReportedPort(*files_, support::Stream::kOut, "Serving HTTP on 127.0.0.1 port ");
    ASSERT_TRUE(Eventually([&] { return HttpGet(web_port_, "/").has_value(); }, 20s))
        << ReadFile(dir_ / "files.err");
  }

  void TearDown() override {
    if (service_) service_->Stop();
    if (ffmpeg_) ffmpeg_->Stop();
    if (files_) files_->Stop();
    tmp_.reset();
  }

  // ffmpeg writes demo.ts in a loop at its own pace as live HLS into www/hi: 2-second segments,
  // six listed, older ones deleted; encrypted when asked.
  void StartSource(Encryption enc) {
    std::vector<std::string> argv = {Which("ffmpeg"),
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-re",
                                     "-stream_loop",
                                     "-1",
                                     "-i",
                                     std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts",
                                     "-c",
                                     "copy",
                                     "-f",
                                     "hls",
                                     "-hls_time",
                                     "2",
                                     "-hls_list_size",
                                     "6",
                                     "-hls_flags",
                                     "delete_segments"};
    if (enc != Encryption::kNone) {
      std::ofstream(web_ / "hi" / "stream.key", std::ios::binary) << std::string("0123456789abcdef");
      std::ofstream info(dir_ / "key.info");
      // The key's address as written into the playlist (relative), then the file ffmpeg reads.
      info << "stream.key\n" << (web_ / "hi" / "stream.key").string() << "\n";
      if (enc == Encryption::kWithIV) info << "00112233445566778899aabbccddeeff\n";
      info.close();
      argv.insert(argv.end(), {"-hls_key_info_file", (dir_ / "key.info").string()});
    }
    argv.insert(argv.end(), {"-hls_segment_filename", (web_ / "hi" / "seg%d.ts").string(),
                             (web_ / "hi" / "index.m3u8").string()});
    ffmpeg_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = argv, .name = "ffmpeg"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(web_ / "hi" / "index.m3u8"); }, 30s))
        << ReadFile(dir_ / "ffmpeg.err");
  }

  // The service with the channel demo/hd on an HTTP receiver of `path` on the file server.
  void StartService(const std::string& path) {
    json ott = {{"channels", {{"demo/hd", {{"enable", true}, {"name", "Demo"}, {"receiver", "src"}}}}},
                {"receivers",
                 {{"src",
                   {{"enable", true},
                    {"name", "HLS source"},
                    {"source", "http://127.0.0.1:" + std::to_string(web_port_) + path},
                    {"ReceiverID", "src"}}}}},
                {"hlsaccess",
                 {{"segment_duration", 2},
                  {"segment_playlist_count", 6},
                  {"pause_storage_duration", 30},
                  {"media_access", "live"},
                  {"vod_access", "vod"}}}};
    json cfg = {
        {"service_name", "vexa-hlsinput-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    ott_port_ = support::ListeningPort(*service_, "ott");
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = HttpGet(ott_port_, "/hwinfo");
          return r && r->status == 200;
        },
        20s))
        << Err();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(ott_port_); }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  // Waits until the channel serves a master playlist, then plays it for `seconds` with ffmpeg:
  // no error may be printed, and the video timestamps must rise from packet to packet.
  void ExpectChannelPlays(int seconds) {
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = HttpGet(ott_port_, "/demo/index.m3u8");
          return r && r->status == 200;
        },
        60s, 500ms))
        << Err();
    auto play = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", Origin() + "/demo/index.m3u8", "-t",
                            std::to_string(seconds), "-c", "copy", "-f", "null", "-"},
                           dir_, 120s);
    EXPECT_EQ(play.code, 0) << play.err;
    EXPECT_EQ(play.err, "");
    auto probe = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
                             "%+" + std::to_string(seconds), "-show_entries", "packet=dts", "-of", "csv=p=0",
                             Origin() + "/demo/index.m3u8"},
                            dir_, 120s);
    EXPECT_EQ(probe.code, 0) << probe.err;
    std::stringstream lines(probe.out);
    std::string line;
    int64_t previous = -1;
    int packets = 0;
    while (std::getline(lines, line)) {
      if (line.empty() || line == "N/A") continue;
      const int64_t dts = std::stoll(line);
      EXPECT_GT(dts, previous) << "packet " << packets;
      previous = dts;
      ++packets;
    }
    EXPECT_GT(packets, 5 * seconds) << probe.out;
  }

  std::unique_ptr<support::TempDir> tmp_;
  fs::path dir_, web_;
  uint16_t ott_port_ = 0, web_port_ = 0;
  std::unique_ptr<support::Child> files_, ffmpeg_, service_;
};

TEST_F(HlsInput, PlainLiveStreamPlaysAcrossASourceRestart) {
  ASSERT_NO_FATAL_FAILURE(StartSource(Encryption::kNone));
  ASSERT_NO_FATAL_FAILURE(StartService("/hi/index.m3u8"));
  ASSERT_NO_FATAL_FAILURE(ExpectChannelPlays(8));

  // While a player watches, ffmpeg stops (ending its playlist) and starts again, numbering its
  // segments from 0 under the same names: the attempt ends, and the next one follows the new
  // numbering from its live edge.
  const size_t servedBefore = ReadFile(dir_ / "files.err").size();
  std::thread restart([&] {
    std::this_thread::sleep_for(4s);
    ffmpeg_->Stop();
    StartSource(Encryption::kNone);
  });
  ExpectChannelPlays(24);
  restart.join();
  const std::string served = ReadFile(dir_ / "files.err").substr(servedBefore);
  EXPECT_TRUE(std::regex_search(served, std::regex(R"(GET /hi/seg[0-4]\.ts)"))) << served;
}

TEST_F(HlsInput, EncryptedWithIvLinePlays) {
  ASSERT_NO_FATAL_FAILURE(StartSource(Encryption::kWithIV));
  ASSERT_NE(ReadFile(web_ / "hi" / "index.m3u8").find("IV=0x"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(StartService("/hi/index.m3u8"));
  ASSERT_NO_FATAL_FAILURE(ExpectChannelPlays(8));
  EXPECT_EQ(Err().find("hls segment"), std::string::npos) << Err();
}

TEST_F(HlsInput, EncryptedWithSequenceIvPlays) {
  ASSERT_NO_FATAL_FAILURE(StartSource(Encryption::kSequenceIV));
  const std::string playlist = ReadFile(web_ / "hi" / "index.m3u8");
  // Without an IV line ffmpeg writes each segment's sequence number as its IV, in the tag.
  ASSERT_NE(playlist.find("METHOD=AES-128"), std::string::npos) << playlist;
  ASSERT_NE(playlist.find("IV=0x00000000000000000000000000000000"), std::string::npos) << playlist;
  ASSERT_NO_FATAL_FAILURE(StartService("/hi/index.m3u8"));
  ASSERT_NO_FATAL_FAILURE(ExpectChannelPlays(8));
  EXPECT_EQ(Err().find("hls segment"), std::string::npos) << Err();
}

TEST_F(HlsInput, MasterPlaylistPlaysItsHighestVariant) {
  // The low variant does not exist: the channel plays only if the high one is taken.
  std::ofstream(web_ / "master.m3u8") << "#EXTM3U\n"
                                         "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180\n"
                                         "lo/index.m3u8\n"
                                         "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=640x360\n"
                                         "hi/index.m3u8\n";
  ASSERT_NO_FATAL_FAILURE(StartSource(Encryption::kWithIV));
  ASSERT_NO_FATAL_FAILURE(StartService("/master.m3u8"));
  ASSERT_NO_FATAL_FAILURE(ExpectChannelPlays(8));
  const std::string served = ReadFile(dir_ / "files.err");
  EXPECT_NE(served.find("GET /hi/index.m3u8"), std::string::npos) << served;
  EXPECT_EQ(served.find("GET /lo/"), std::string::npos) << served;
}

}  // namespace
