// Runs the vexa binary with a receiver that pulls a transport stream over HTTP from peers the
// tests start on loopback: ffmpeg sending an endless body (and restarted mid-stream), a plain
// file server whose body ends (the receiver asks again), and an HTTPS file server with a
// self-signed certificate, refused until the service is told to trust it. In each case the
// channel's own HLS output must play in ffmpeg without errors, its timestamps rising.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

const std::string kTestdata = std::string(VEXA_SOURCE_DIR) + "/testdata";

// The service and its peers must not go through a proxy or trust what the caller's
// environment names: each test says what the service trusts.
class CleanEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      unsetenv(v);
  }
};
const auto* const kClean = ::testing::AddGlobalTestEnvironment(new CleanEnvironment);

// The full path of a program found on PATH (child processes are started without a search).
std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

std::optional<support::Response> HttpGet(uint16_t port, const std::string& target) {
  return support::Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream probe(kTestdata + "/demo.ts");
    ASSERT_TRUE(probe.good()) << "testdata/demo.ts missing: run scripts/make-fixtures.sh";
    tmp_ = std::make_unique<support::TempDir>("vexa-httpinput-");
    dir_ = tmp_->path();
  }

  void TearDown() override {
    StopService();
    peers_.clear();
    tmp_.reset();
  }

  // Starts the service with the channel demo/hd on a receiver pulling `source`; returns once
  // its ott server answers.
  void StartService(const std::string& source, std::vector<std::pair<std::string, std::string>> env = {}) {
    json ott = {
        {"channels", {{"demo/hd", {{"enable", true}, {"name", "Demo"}, {"receiver", "pull"}}}}},
        {"receivers",
         {{"pull", {{"enable", true}, {"name", "Pull"}, {"source", source}, {"ReceiverID", "pull"}}}}},
        {"hlsaccess",
         {{"segment_duration", 2},
          {"segment_playlist_count", 6},
          {"pause_storage_duration", 30},
          {"media_access", "live"},
          {"vod_access", "vod"}}}};
    json cfg = {
        {"service_name", "vexa-httpinput-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    env.emplace_back("TMPDIR", dir_.string());
    service_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = env});
    ott_port_ = support::ListeningPort(*service_, "ott");
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = HttpGet(ott_port_, "/hwinfo");
          return r && r->status == 200;
        },
        20s))
        << Err();
  }

  void StopService() {
    if (service_) service_->Stop();
    service_.reset();
  }

  // Waits until the channel's master playlist is served (its ring has filled).
  bool ChannelReady(std::chrono::seconds limit = 60s) {
    return Eventually(
        [&] {
          auto r = HttpGet(ott_port_, "/demo/index.m3u8");
          return r && r->status == 200;
        },
        limit, 500ms);
  }

  support::Child& StartPeer(const std::string& name, std::vector<std::string> argv,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    argv[0] = Program(argv[0]);
    peers_.push_back(std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = std::move(argv), .name = name, .env = std::move(env)}));
    return *peers_.back();
  }

  // A plain HTTP file server over the test fixtures, on a port the system picks; its port.
  uint16_t StartFileServer() {
    auto& files = StartPeer(
        "files", {"python3", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", kTestdata},
        {{"PYTHONUNBUFFERED", "1"}});
    return support::ReportedPort(files, support::Stream::kOut, "Serving HTTP on 127.0.0.1 port ");
  }

  // ffmpeg encoding a live test picture and tone at their own pace, sent as one endless HTTP
  // body to one client. (A looped file would bring the splice faults of the loop itself.)
  support::Child& StartFfmpegSource(uint16_t port, const std::string& name) {
    std::vector<std::string> argv = Words(
        "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=640x360:rate=25 -re -f lavfi "
        "-i sine=frequency=440:sample_rate=48000 -c:v libx264 -preset ultrafast -tune zerolatency -g 50 "
        "-pix_fmt yuv420p -c:a aac -f mpegts -listen 1");
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/live.ts");
    return StartPeer(name, std::move(argv));
  }

  struct Playback {
    int play_code = -1;
    std::string play_err;
    int probe_code = -1;
    std::string probe_err;
    std::vector<int64_t> video_dts;
  };

  // Plays the channel's HLS output in ffmpeg (decoding everything) while ffprobe lists the
  // video packets' timestamps, both for `seconds` of media; `meanwhile` runs as they start.
  Playback Play(int seconds, const std::function<void()>& meanwhile = {}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ott_port_) + "/demo/index.m3u8";
    const std::string t = std::to_string(seconds);
    support::Child player(
        {.dir = dir_,
         .argv = {Program("ffmpeg"), "-nostdin", "-v", "error", "-i", url, "-t", t, "-f", "null", "-"},
         .name = "player"});
    support::Child probe(
        {.dir = dir_,
         .argv = {Program("ffprobe"), "-v", "error", "-read_intervals", "%+" + t, "-select_streams", "v:0",
                  "-show_entries", "packet=dts", "-of", "csv=p=0", url},
         .name = "probe"});
    if (meanwhile) meanwhile();
    const auto limit = std::chrono::seconds(seconds * 3 + 60);
    Eventually([&] { return !player.Alive() && !probe.Alive(); }, limit, 500ms);
    Playback p;
    p.play_code = player.Alive() ? player.Stop() : player.Wait();
    p.probe_code = probe.Alive() ? probe.Stop() : probe.Wait();
    p.play_err = player.Err();
    p.probe_err = probe.Err();
    for (const auto& line : Lines(probe.Out())) {
      if (line != "N/A") p.video_dts.push_back(std::stoll(line));
    }
    return p;
  }

  // What every playback must show: no errors, timestamps only rising, enough of them.
  void ExpectSmooth(const Playback& p, int seconds) {
    EXPECT_EQ(p.play_code, 0) << p.play_err;
    EXPECT_EQ(p.play_err, "");
    EXPECT_EQ(p.probe_code, 0) << p.probe_err;
    EXPECT_EQ(p.probe_err, "");
    // 25 frames a second, less what a live start may skip.
    EXPECT_GE(p.video_dts.size(), static_cast<size_t>(seconds * 25 * 3 / 4));
    for (size_t i = 1; i < p.video_dts.size(); ++i) {
      ASSERT_GT(p.video_dts[i], p.video_dts[i - 1]) << "video packet " << i;
    }
  }

  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  std::unique_ptr<support::TempDir> tmp_;
  fs::path dir_;
  uint16_t ott_port_ = 0;
  std::vector<std::unique_ptr<support::Child>> peers_;
  std::unique_ptr<support::Child> service_;
};

TEST_F(HttpInput, EndlessBodyFromFfmpegRestartedMidStream) {
  // ffmpeg cannot listen on port 0 and tell the port; both of its runs listen on one held here.
  const support::ReservedPort reserved;
  const uint16_t port = reserved.port();
  StartFfmpegSource(port, "source1");
  ASSERT_NO_FATAL_FAILURE(StartService("http://127.0.0.1:" + std::to_string(port) + "/live.ts"));
  ASSERT_TRUE(ChannelReady()) << Err();
  EXPECT_EQ(Count(Err(), "[Pull] http receiver:"), 0u) << Err();

  Playback p = Play(30, [&] {
    // The source goes away and comes back on the same address while the viewers play.
    std::this_thread::sleep_for(8s);
    peers_.back()->Stop(2s);
    StartFfmpegSource(port, "source2");
  });
  ExpectSmooth(p, 30);
  // The receiver noticed the end of the first source and read the second one.
  EXPECT_GE(Count(Err(), "[Pull] http receiver:"), 1u) << Err();
  EXPECT_TRUE(peers_.back()->Alive())
      << "the second source still has its client: " << ReadFile(dir_ / "source2.err");
}

TEST_F(HttpInput, PlainFileServerIsReadAgainAfterEachEnd) {
  const uint16_t port = StartFileServer();
  ASSERT_NO_FATAL_FAILURE(StartService("http://127.0.0.1:" + std::to_string(port) + "/demo.ts"));
  ASSERT_TRUE(ChannelReady()) << Err();
  Playback p = Play(20);
  ExpectSmooth(p, 20);
  // Every answer ends (paced, after the 10 s of the file); the next request follows at once.
  EXPECT_GE(Count(Err(), "[Pull] http receiver: mpegts input: read data io.EOF"), 2u) << Err();
  EXPECT_GE(Count(ReadFile(dir_ / "files.err"), "\"GET /demo.ts HTTP/1.1\" 200"), 3u);
}

TEST_F(HttpInput, SelfSignedHttpsSourceIsRefusedUntilTrusted) {
  // A certificate for 127.0.0.1 signed by itself, and an HTTPS file server presenting it.
  auto made = support::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      dir_, 60s);
  ASSERT_EQ(made.code, 0) << made.err;
  support::WriteFile(dir_ / "https_server.py", R"(import functools, http.server, ssl, sys
root = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("cert.pem", "key.pem")
# The handshake runs on each request's own thread, so one stuck client cannot block the rest.
server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print("port", server.server_address[1], flush=True)
server.serve_forever()
)");
  const uint16_t port = support::ReportedPort(StartPeer("https", {"python3", "https_server.py", kTestdata}),
                                              support::Stream::kOut, "port ");
  ASSERT_TRUE(Eventually(
      [&] {
        const int fd = support::ConnectLoopback(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      20s))
      << ReadFile(dir_ / "https.err");
  const std::string source = "https://127.0.0.1:" + std::to_string(port) + "/demo.ts";

  // By default the peer is verified against the platform's authorities: refused, and said so.
  ASSERT_NO_FATAL_FAILURE(StartService(source));
  ASSERT_TRUE(
      Eventually([&] { return Count(Err(), "[Pull] http receiver: SSL certificate problem") >= 2; }, 30s))
      << Err();
  auto early = HttpGet(ott_port_, "/demo/index.m3u8");
  ASSERT_TRUE(early);
  EXPECT_NE(early->status, 200) << "nothing was received";
  StopService();

  // Told to trust the certificate, the service plays the source.
  ASSERT_NO_FATAL_FAILURE(StartService(source, {{"SSL_CERT_FILE", (dir_ / "cert.pem").string()}}));
  ASSERT_TRUE(ChannelReady()) << Err();
  EXPECT_EQ(Count(Err(), "SSL certificate problem"), 0u) << Err();
  ExpectSmooth(Play(10), 10);
}

}  // namespace
