// Runs the vexa binary with a file receiver that loops testdata/demo.ts and plays its channels
// through the ott server: live master and media playlists, segments, the answers for names and
// sessions it never issued, the archive with timeshift and range playlists, and the authorizers
// (IP rules, signed tokens and an HTTP back end served by the test itself). ffmpeg and ffprobe
// check that what the service sends really plays.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kNullPacket = std::string("\x47\x1f\xff\x10", 4) + std::string(184, '\xff');

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using support::Eventually;
using support::Lower;
using support::ReadFile;
using support::Response;
using support::RunProgram;

// One GET on a fresh connection ("Connection: close", the body read to the end); nullopt when
// the connection is refused, breaks, or sends nothing parseable within the time limit.
std::optional<Response> HttpGet(uint16_t port, const std::string& target, const Headers& headers = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nUser-Agent: vexa-ott-test/1\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  return support::Exchange(port, req);
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct Segment {
  std::string duration;  // as written after #EXTINF:, without the comma
  std::string uri;
  int64_t sequence = -1;  // from the segment name
};

struct MediaPlaylist {
  std::vector<std::string> lines;
  int version = -1;
  int64_t media_sequence = -1;
  int target = -1;
  std::string type;
  bool endlist = false;
  std::vector<Segment> segments;
};

MediaPlaylist ParseMedia(const std::string& body) {
  MediaPlaylist p;
  p.lines = Lines(body);
  std::optional<std::string> pending;
  static const std::regex name(R"(/(\d+)-[0-9a-f]{8}-[0-9a-f]{8}\.ts$)");
  for (const auto& line : p.lines) {
    auto value = [&](const char* tag) { return line.substr(std::string(tag).size()); };
    if (line.rfind("#EXT-X-VERSION:", 0) == 0) {
      p.version = std::atoi(value("#EXT-X-VERSION:").c_str());
    } else if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      p.media_sequence = std::atoll(value("#EXT-X-MEDIA-SEQUENCE:").c_str());
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      p.target = std::atoi(value("#EXT-X-TARGETDURATION:").c_str());
    } else if (line.rfind("#EXT-X-PLAYLIST-TYPE:", 0) == 0) {
      p.type = value("#EXT-X-PLAYLIST-TYPE:");
    } else if (line == "#EXT-X-ENDLIST") {
      p.endlist = true;
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      std::string d = value("#EXTINF:");
      pending = d.substr(0, d.find(','));
    } else if (!line.empty() && line[0] != '#' && pending) {
      Segment s{*pending, line};
      std::smatch m;
      if (std::regex_search(line, m, name)) s.sequence = std::stoll(m[1]);
      p.segments.push_back(s);
      pending.reset();
    }
  }
  return p;
}

std::string Sha1Hex(const std::string& in) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  std::string hex;
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// A viewer token: signature-salt-end-start, the signature being SHA-1 over the request path, the
// viewer's address, start, end, the key and the salt.
std::string Token(const std::string& path, const std::string& ip, int64_t start, int64_t end,
                  const std::string& key, const std::string& salt = "0a1b2c3d") {
  std::string s = std::to_string(start), e = std::to_string(end);
  return Sha1Hex(path + ip + s + e + key + salt) + "-" + salt + "-" + e + "-" + s;
}

// Checks a segment body: whole transport packets, each starting with the sync byte, and not the
// stand-in null packet.
void ExpectTransportStream(const Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_EQ(r.Header("content-type"), "video/mp2t") << what;
  ASSERT_GT(r.body.size(), 188u) << what;
  EXPECT_EQ(r.body.size() % 188, 0u) << what;
  for (size_t i = 0; i < r.body.size(); i += 188) {
    ASSERT_EQ(static_cast<uint8_t>(r.body[i]), 0x47) << what << " packet " << i / 188;
  }
}

class OttService : public ::testing::Test {
 public:
  static json Receiver(const std::string& id, const std::string& file = "demo.ts") {
    return {{"enable", true},
            {"name", "File " + id},
            {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/" + file},
            {"ReceiverID", id}};
  }

 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-ott-");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    Stop();
    tmp_.reset();
  }

  // Stops the service with SIGTERM (SIGKILL after 10 s); its exit status, -1 when it had to be
  // killed or died of a signal.
  int Stop() {
    if (!service_) return -1;
    int code = service_->Stop();
    service_.reset();
    return code;
  }

  // Writes the configuration with the given ott section and starts the service on ports the
  // system picks; returns once the ott server answers.
  void Start(const json& ott, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    json cfg = {
        {"service_name", "vexa-ott-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    started_ = UnixNow();
    std::vector<std::pair<std::string, std::string>> child_env = {{"TMPDIR", dir_.string()}};
    child_env.insert(child_env.end(), env.begin(), env.end());
    service_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = child_env});
    ott_port_ = support::ListeningPort(*service_, "ott");
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = Get("/hwinfo");
          return r && r->status == 200;
        },
        20s))
        << Err();
  }

  std::optional<Response> Get(const std::string& target, const Headers& headers = {}) const {
    return HttpGet(ott_port_, target, headers);
  }

  // Asks for a master playlist until the channel is past its warm-up (anything but 425).
  std::optional<Response> GetWhenReady(const std::string& target, const Headers& headers = {}) const {
    std::optional<Response> r;
    Eventually(
        [&] {
          r = Get(target, headers);
          return r && r->status != 425;
        },
        45s);
    return r;
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(ott_port_); }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }
  std::string Out() const { return ReadFile(dir_ / "vexa.out"); }

  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> service_;
  fs::path dir_;
  uint16_t ott_port_ = 0;
  int64_t started_ = 0;
};

// The master of a channel group with the single channel demo/hd: its one stream entry and the
// session id of the media playlist URI.
struct Master {
  std::string stream_inf;
  std::string uri;
  uint32_t session = 0;
};

Master ParseMaster(const std::string& body, const std::string& origin) {
  Master m;
  auto lines = Lines(body);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return m;
  EXPECT_EQ(lines[0], "#EXTM3U");
  int entries = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("#EXT-X-STREAM-INF:", 0) == 0 && i + 1 < lines.size()) {
      ++entries;
      m.stream_inf = lines[i];
      m.uri = lines[i + 1];
    }
  }
  EXPECT_EQ(entries, 1) << body;
  std::smatch sm;
  std::regex uri("^" + std::regex_replace(origin, std::regex(R"([.])"), R"(\.)") +
                 R"(/demo/hd/([0-9a-f]{8})\.m3u8$)");
  EXPECT_TRUE(std::regex_match(m.uri, sm, uri)) << m.uri;
  if (sm.size() == 2) m.session = static_cast<uint32_t>(std::stoul(sm[1], nullptr, 16));
  return m;
}

// The upper half of a session id is the Unix second of the master request.
bool SessionFromSeconds(uint32_t session, int64_t from, int64_t to) {
  for (int64_t t = from; t <= to; ++t) {
    if ((session >> 16) == static_cast<uint32_t>(t % 65536)) return true;
  }
  return false;
}

// The channel demo/hd on a file receiver, and a group "off" whose only channel is disabled.
json LiveOtt() {
  json spare = OttService::Receiver("spare");
  spare["enable"] = false;
  return {{"channels",
           {{"demo/hd", {{"enable", true}, {"name", "Demo"}, {"receiver", "demo-file"}}},
            {"off/hd", {{"enable", false}, {"name", "Off"}, {"receiver", "spare"}}}}},
          {"receivers", {{"demo-file", OttService::Receiver("demo-file")}, {"spare", spare}}},
          {"hlsaccess",
           {{"segment_duration", 2},
            {"segment_playlist_count", 6},
            {"pause_storage_duration", 30},
            {"media_access", "live"},
            {"vod_access", "vod"}}}};
}

TEST_F(OttService, DisabledHlsServesOnlyTheMonitorPage) {
  json ott = LiveOtt();
  ott["disable_hls"] = true;
  ASSERT_NO_FATAL_FAILURE(Start(ott));
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/hwinfo", 200},
      {"/demo/index.m3u8", 404},
      {"/demo/timeshift_rel-30.m3u8", 404},
      {"/demo/hd/0-00000000-00000000.ts", 404},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.target);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target << "\n" << r->body;
  }
}

class OttLive : public OttService {};

TEST_F(OttLive, PlaylistsSegmentsAndErrorAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start(LiveOtt()));

  // The channel holds no segment yet: its master answers 425 until the ring has filled.
  auto early = Get("/demo/index.m3u8");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 425);
  EXPECT_EQ(early->body, "Too Early");

  int64_t before = UnixNow();
  auto master = GetWhenReady("/demo/index.m3u8");
  int64_t after = UnixNow();
  ASSERT_TRUE(master);
  ASSERT_EQ(master->status, 200) << master->body << Err();
  EXPECT_EQ(master->Header("content-type"), "application/vnd.apple.mpegURL");
  EXPECT_EQ(master->Header("cache-control"), "private, no-cache");
  EXPECT_FALSE(master->Header("date").empty());
  Master m = ParseMaster(master->body, Origin());
  EXPECT_TRUE(SessionFromSeconds(m.session, before, after)) << std::hex << m.session;
  EXPECT_NE(m.session, 0u);
  EXPECT_NE(m.session, 0xffffffffu);
  std::smatch inf;
  ASSERT_TRUE(std::regex_match(
      m.stream_inf, inf,
      std::regex(R"(^#EXT-X-STREAM-INF:BANDWIDTH=(\d+),CODECS="avc1\.([0-9a-f]{2})[0-9a-f]{2})"
                 R"(([0-9a-f]{2}),mp4a\.40\.2",RESOLUTION=640x360,FRAME-RATE=25$)")))
      << m.stream_inf;
  int64_t bandwidth = std::stoll(inf[1]);
  EXPECT_GT(bandwidth, 100000);
  EXPECT_LT(bandwidth, 20000000);
  const std::string profile_hex = inf[2], level_hex = inf[3];

  // The other live forms give the same playlist apart from the session id (and the bandwidth,
  // which follows the segments in the ring).
  auto normalise = [](const std::string& body) {
    return std::regex_replace(std::regex_replace(body, std::regex(R"([0-9a-f]{8}\.m3u8)"), "S.m3u8"),
                              std::regex(R"(BANDWIDTH=\d+)"), "BANDWIDTH=B");
  };
  for (const char* alias : {"/demo/video.m3u8", "/demo/mono.m3u8"}) {
    auto r = Get(alias);
    ASSERT_TRUE(r) << alias;
    EXPECT_EQ(r->status, 200) << alias;
    EXPECT_EQ(r->Header("content-type"), "application/vnd.apple.mpegURL") << alias;
    EXPECT_EQ(normalise(r->body), normalise(master->body)) << alias;
    EXPECT_NE(ParseMaster(r->body, Origin()).session, m.session)
        << alias << ": every master opens its own session";
  }

  // The live media playlist of the session.
  auto media = Get(support::UriPath(m.uri));
  ASSERT_TRUE(media);
  ASSERT_EQ(media->status, 200) << media->body;
  EXPECT_EQ(media->Header("content-type"), "application/vnd.apple.mpegURL");
  MediaPlaylist mp = ParseMedia(media->body);
  ASSERT_GE(mp.lines.size(), 4u) << media->body;
  EXPECT_EQ(mp.lines[0], "#EXTM3U");
  EXPECT_EQ(mp.lines[1], "#EXT-X-VERSION:3");
  EXPECT_EQ(mp.lines[2].rfind("#EXT-X-MEDIA-SEQUENCE:", 0), 0u);
  EXPECT_EQ(mp.lines[3].rfind("#EXT-X-TARGETDURATION:", 0), 0u);
  EXPECT_FALSE(mp.endlist);
  // Ready means more than four segments; the ring holds at most the playlist count.
  EXPECT_GE(mp.segments.size(), 5u) << media->body;
  EXPECT_LE(mp.segments.size(), 6u) << media->body;
  ASSERT_FALSE(mp.segments.empty());
  const std::regex seg_uri("^" + std::regex_replace(Origin(), std::regex(R"([.])"), R"(\.)") +
                           R"(/demo/hd/\d+-[0-9a-f]{8}-[0-9a-f]{8}\.ts$)");
  double longest = 0;
  for (size_t i = 0; i < mp.segments.size(); ++i) {
    const auto& s = mp.segments[i];
    EXPECT_TRUE(std::regex_match(s.uri, seg_uri)) << s.uri;
    EXPECT_EQ(s.sequence, mp.media_sequence + static_cast<int64_t>(i)) << media->body;
    EXPECT_TRUE(std::regex_match(s.duration, std::regex(R"(\d+\.\d{3})"))) << s.duration;
    double d = std::atof(s.duration.c_str());
    // Cut at the first key frame after 2 s; the file has one every 2 s.
    EXPECT_GE(d, 1.5) << s.duration;
    EXPECT_LE(d, 4.5) << s.duration;
    longest = std::max(longest, d);
  }
  EXPECT_GE(mp.target, longest - 0.001) << media->body;
  EXPECT_LT(mp.target, longest + 1.001) << media->body;
  {
    std::tm tm{};
    std::string lm = media->Header("last-modified");
    ASSERT_NE(strptime(lm.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << lm;
    int64_t modified = timegm(&tm);
    EXPECT_LE(std::llabs(modified - UnixNow()), 30) << lm;
  }

  // A segment of the ring: real transport stream in the output layout.
  auto seg = Get(support::UriPath(mp.segments.back().uri));
  ASSERT_TRUE(seg);
  ASSERT_NO_FATAL_FAILURE(ExpectTransportStream(*seg, mp.segments.back().uri));
  std::ofstream(dir_ / "segment.ts", std::ios::binary) << seg->body;
  auto probe = RunProgram(
      {"ffprobe", "-v", "error", "-show_programs", "-show_streams", "-of", "json", "segment.ts"}, dir_, 60s);
  ASSERT_EQ(probe.code, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  json pj = json::parse(probe.out);
  ASSERT_EQ(pj["programs"].size(), 1u) << probe.out;
  const json& prog = pj["programs"][0];
  EXPECT_EQ(prog["program_num"], 1);
  EXPECT_EQ(prog["pmt_pid"], 100);
  EXPECT_EQ(prog["pcr_pid"], 101);
  EXPECT_EQ(prog["tags"]["service_provider"], "Vexa");
  // The channel's name, unless the source's own service name arrived after the channel start.
  auto source = RunProgram({"ffprobe", "-v", "error", "-show_programs", "-of", "json",
                            std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"},
                           dir_, 60s);
  ASSERT_EQ(source.code, 0) << source.err;
  const std::string source_name = json::parse(source.out)["programs"][0]["tags"].value("service_name", "");
  const std::string service = prog["tags"].value("service_name", "");
  EXPECT_TRUE(service == "Demo" || service == source_name) << service;
  std::map<std::string, json> by_codec;
  for (const auto& s : pj["streams"]) by_codec[s.value("codec_name", "")] = s;
  ASSERT_EQ(by_codec.size(), 2u) << probe.out;
  ASSERT_TRUE(by_codec.count("h264") && by_codec.count("aac")) << probe.out;
  EXPECT_EQ(by_codec["h264"]["width"], 640);
  EXPECT_EQ(by_codec["h264"]["height"], 360);
  EXPECT_EQ(std::set<std::string>({by_codec["h264"]["id"], by_codec["aac"]["id"]}),
            (std::set<std::string>{"0x65", "0x66"}));
  // The master's codec text names the stream's real profile and level.
  const std::map<std::string, std::string> profiles = {
      {"High", "64"}, {"Main", "4d"}, {"Baseline", "42"}, {"Constrained Baseline", "42"}};
  auto prof = profiles.find(by_codec["h264"].value("profile", ""));
  ASSERT_NE(prof, profiles.end()) << probe.out;
  EXPECT_EQ(profile_hex, prof->second);
  EXPECT_EQ(std::stoi(level_hex, nullptr, 16), by_codec["h264"].value("level", -1));

  // Names the variant never issued are answered with one null packet.
  const std::string first = support::UriPath(mp.segments.front().uri);
  std::string altered = first;
  auto check_at = altered.rfind('-') - 8;  // first digit of the check field
  altered[check_at] = altered[check_at] == '0' ? '1' : '0';
  std::string unknown_seq = "/demo/hd/" + std::to_string(mp.media_sequence + 5000) +
                            first.substr(first.find('-', std::string("/demo/hd/").size()));
  for (const std::string& target :
       {altered, unknown_seq, std::string("/demo/hd/nonsense.ts"), std::string("/demo/hd/1-2.ts"),
        std::string("/demo/hd/7-zzzzzzzz-00000000.ts")}) {
    auto r = Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->Header("content-type"), "video/mp2t") << target;
    EXPECT_EQ(r->Header("content-length"), "188") << target;
    EXPECT_EQ(r->body, kNullPacket) << target;
  }

  // Requests that name nothing usable.
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case errors[] = {
      {"/demo/hd/0badf00d.m3u8", 404, "Not Found"},     // a session never issued
      {"/demo/hd/xyz.m3u8", 400, "Bad Request"},        // not a session id
      {"/demo/hd/123456789.m3u8", 400, "Bad Request"},  // more than 32 bits
      {"/demo/hd/noextension", 400, "Bad Request"},     // neither playlist nor segment
      {"/demo/hd/segment.mp4", 400, "Bad Request"},     // another extension
      {"/demo/video-123.m3u8", 400, "Bad Request"},     // start without duration
      {"/demo/video-timeshift_rel.m3u8", 400, "Bad Request"},
      {"/demo/video-.m3u8", 400, "Bad Request"},
      {"/demo/hd/vod.m3u8", 400, "Bad Request"},  // range without start and duration
      {"/demo/hd/vod.m3u8?start=-60", 400, "Bad Request"},
      {"/nosuchgroup/index.m3u8", 404, ""},
      {"/off/index.m3u8", 404, ""},  // a group without running channel has no routes
      {"/off/hd/00000001.m3u8", 404, ""},
  };
  for (const auto& tc : errors) {
    auto r = Get(tc.target);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target << "\n" << r->body;
    if (!tc.body.empty()) {
      EXPECT_EQ(r->body, tc.body) << tc.target;
    }
  }

  // The process monitor page.
  auto hw = Get("/hwinfo");
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->status, 200);
  EXPECT_NE(hw->body.find("Vexa Hardware Monitor"), std::string::npos);

  // The sessionless live playlist of the media-access name lists the same kind of segments,
  // and they play.
  auto live = Get("/demo/hd/live.m3u8");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(live->Header("content-type"), "application/vnd.apple.mpegURL");
  MediaPlaylist lp = ParseMedia(live->body);
  ASSERT_FALSE(lp.segments.empty()) << live->body;
  EXPECT_EQ(lp.version, 3);
  for (const auto& s : lp.segments) EXPECT_TRUE(std::regex_match(s.uri, seg_uri)) << s.uri;
  auto live_seg = Get(support::UriPath(lp.segments.back().uri));
  ASSERT_TRUE(live_seg);
  ExpectTransportStream(*live_seg, lp.segments.back().uri);

  // Many viewers at once while the ring moves on, some hanging up halfway: every copy of a
  // segment has the same bytes, whichever session fetched it and whenever.
  {
    std::mutex mu;
    std::map<int64_t, std::string> bodies;
    std::vector<std::string> problems;
    std::atomic<bool> stop{false};
    // Each viewer opens one session, as a player does, and follows its media playlist.
    auto viewer = [&] {
      auto vm = Get("/demo/index.m3u8");
      if (!vm || vm->status != 200 || support::PlaylistUris(vm->body).size() != 1) {
        std::lock_guard<std::mutex> lock(mu);
        problems.push_back("master: " + (vm ? std::to_string(vm->status) + " " + vm->body : "no answer"));
        return;
      }
      while (!stop) {
        auto vp = Get(support::UriPath(support::PlaylistUris(vm->body)[0]));
        if (!vp || vp->status != 200) {
          std::lock_guard<std::mutex> lock(mu);
          problems.push_back("media playlist: " + (vp ? std::to_string(vp->status) : "no answer"));
          return;
        }
        for (const auto& sg : ParseMedia(vp->body).segments) {
          auto body = Get(support::UriPath(sg.uri));
          std::lock_guard<std::mutex> lock(mu);
          if (!body || body->status != 200) {
            problems.push_back(sg.uri + ": " + (body ? std::to_string(body->status) : "no answer"));
            return;
          }
          if (body->body == kNullPacket) continue;  // left the ring since the playlist was made
          bool packets = !body->body.empty() && body->body.size() % 188 == 0;
          for (size_t i = 0; packets && i < body->body.size(); i += 188) packets = body->body[i] == '\x47';
          auto [it, fresh] = bodies.emplace(sg.sequence, body->body);
          if (!packets || (!fresh && it->second != body->body)) {
            problems.push_back(sg.uri + ": broken or differing segment bytes");
          }
        }
      }
    };
    auto before_stress = Get("/demo/hd/live.m3u8");
    ASSERT_TRUE(before_stress);
    const int64_t from = ParseMedia(before_stress->body).media_sequence;
    // Viewers that hang up in the middle of a segment, resetting the connection.
    auto quitter = [&] {
      while (!stop) {
        auto l = Get("/demo/hd/live.m3u8");
        auto segs = l ? ParseMedia(l->body).segments : std::vector<Segment>{};
        for (const auto& sg : segs) {
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(ott_port_);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string req = "GET " + support::UriPath(sg.uri) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            char buf[1024];
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) > 0) recv(fd, buf, sizeof buf, 0);
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          }
          close(fd);
        }
      }
    };
    std::vector<std::thread> viewers;
    for (int i = 0; i < 6; ++i) viewers.emplace_back(viewer);
    for (int i = 0; i < 2; ++i) viewers.emplace_back(quitter);
    EXPECT_TRUE(Eventually(
        [&] {
          auto l = Get("/demo/hd/live.m3u8");
          return l && ParseMedia(l->body).media_sequence >= from + 2;
        },
        20s))
        << "the ring stopped moving while viewers fetched";
    stop = true;
    for (auto& t : viewers) t.join();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_GE(bodies.size(), 3u);
  }

  // Forwarding headers decide the scheme and host of every URI.
  {
    struct Case {
      Headers headers;
      std::string prefix;
    };
    const std::string self = "127.0.0.1:" + std::to_string(ott_port_);
    const Case cases[] = {
        {{}, "http://" + self + "/demo/hd/"},
        {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "example.com"}},
         "https://example.com/demo/hd/"},
        {{{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "tv.example.com:8443, proxy.local"}},
         "https://tv.example.com:8443/demo/hd/"},
        {{{"X-Forwarded-Ssl", "on"}}, "https://" + self + "/demo/hd/"},
        {{{"X-Forwarded-Protocol", "https"}}, "https://" + self + "/demo/hd/"},
        {{{"X-Url-Scheme", "https"}}, "https://" + self + "/demo/hd/"},
        {{{"X-Forwarded-Host", "example.org"}}, "http://example.org/demo/hd/"},
    };
    for (const auto& tc : cases) {
      auto master = Get("/demo/index.m3u8", tc.headers);
      ASSERT_TRUE(master) << tc.prefix;
      ASSERT_EQ(master->status, 200) << tc.prefix;
      auto uris = support::PlaylistUris(master->body);
      ASSERT_EQ(uris.size(), 1u) << master->body;
      EXPECT_EQ(uris[0].rfind(tc.prefix, 0), 0u) << uris[0];
      auto media = Get(support::UriPath(uris[0]), tc.headers);
      ASSERT_TRUE(media) << tc.prefix;
      ASSERT_EQ(media->status, 200) << tc.prefix;
      auto segs = support::PlaylistUris(media->body);
      ASSERT_FALSE(segs.empty()) << media->body;
      for (const auto& u : segs) EXPECT_EQ(u.rfind(tc.prefix, 0), 0u) << u;
    }
  }
}

// Time values far outside any clock's range are still plain requests: a start beyond the
// oldest segment or in the future, a range that ends beyond the newest.
TEST_F(OttLive, ExtremeTimeValuesAreAnsweredAndTheServiceLivesOn) {
  ASSERT_NO_FATAL_FAILURE(Start(LiveOtt()));
  // A start in the past needs only the first segment, not the full ring.
  auto first = GetWhenReady("/demo/index.m3u8?start=-30");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << Err();
  struct Case {
    std::string master;
    int media;  // status of the media playlist the master lists; the channel has no archive
  };
  const Case cases[] = {
      {"/demo/index.m3u8?start=-999999999999", 400},  // far past: nothing archived there
      {"/demo/index.m3u8?start=-9223372036854775808", 400},
      {"/demo/index.m3u8?start=9223372036854775807", 200},  // far future: live
      {"/demo/index.m3u8?start=-30&duration=9223372036854775807", 400},
      {"/demo/index.m3u8?start=%20-30%20", 400},  // blanks around a time value are ignored
      {"/demo/video-999999999999-10.m3u8", 400},
      {"/demo/timeshift_rel-9223372036854775807.m3u8", 400},
      {"/demo/timeshift_abs-9223372036854775807.m3u8", 200},
  };
  for (const auto& tc : cases) {
    auto m = Get(tc.master);
    ASSERT_TRUE(m) << tc.master << ": no answer\n" << Err();
    ASSERT_EQ(m->status, 200) << tc.master << "\n" << m->body;
    auto uris = support::PlaylistUris(m->body);
    ASSERT_EQ(uris.size(), 1u) << tc.master << "\n" << m->body;
    auto media = Get(support::UriPath(uris[0]));
    ASSERT_TRUE(media) << tc.master << ": no answer for the media playlist\n" << Err();
    EXPECT_EQ(media->status, tc.media) << tc.master << "\n" << media->body;
  }
  for (const char* target : {
           "/demo/hd/vod.m3u8?start=-999999999999&duration=10",
           "/demo/hd/vod.m3u8?start=1&duration=9223372036854775807",
           "/demo/hd/vod.m3u8?start=9223372036854775807&duration=9223372036854775807",
       }) {
    auto r = Get(target);
    ASSERT_TRUE(r) << target << ": no answer\n" << Err();
    EXPECT_EQ(r->status, 400) << target << "\n" << r->body;
  }
  for (const char* target : {
           "/demo/hd/99999999999999999999999-00000000-00000000.ts",
           "/demo/hd/9223372036854775807-00000000-00000000.ts",
           "/demo/hd/-9223372036854775808-1-1.ts",
           "/demo/hd/5-123456789abcdef01-00000000.ts",
       }) {
    auto r = Get(target);
    ASSERT_TRUE(r) << target << ": no answer\n" << Err();
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, kNullPacket) << target;
  }
  auto hw = Get("/hwinfo");
  ASSERT_TRUE(hw) << Err();
  EXPECT_EQ(hw->status, 200);
}

TEST_F(OttLive, FfmpegPlaysTheLiveStream) {
  ASSERT_NO_FATAL_FAILURE(Start(LiveOtt()));
  auto master = GetWhenReady("/demo/index.m3u8");
  ASSERT_TRUE(master);
  ASSERT_EQ(master->status, 200) << Err();
  // This session fetches nothing while ffmpeg plays: without an archive it is gone once a live
  // playlist span (2 s x 6 segments) has passed.
  const auto created = std::chrono::steady_clock::now();
  const std::string idle = support::UriPath(ParseMaster(master->body, Origin()).uri);
  auto fresh = Get(idle);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);

  auto r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", Origin() + "/demo/index.m3u8", "-t", "20",
                       "-c", "copy", "-f", "null", "-"},
                      dir_, 90s);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::this_thread::sleep_until(created + 13s);
  auto expired = Get(idle);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 404) << expired->body;
}

// The archive of demo/hd as the index file lists it: every item with its file name.
struct ArchiveItem {
  int64_t start = 0;
  int64_t duration_ms = 0;
  int64_t size = 0;
  std::string File() const { return std::to_string(start) + "-" + std::to_string(duration_ms) + ".ts"; }
};

struct Archive {
  int64_t sequence = 0;  // number the next saved segment gets
  std::vector<ArchiveItem> items;
  int64_t First() const { return sequence - static_cast<int64_t>(items.size()); }
  // Position of the first item starting at or after `t`, -1 when none.
  int Find(int64_t t) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].start >= t) return static_cast<int>(i);
    }
    return -1;
  }
};

class OttArchive : public OttService {
 protected:
  fs::path ChannelDir() const { return dir_ / "archive" / "demo" / "hd"; }

  // The live configuration with a one-hour archive under the test's directory and a short ring.
  json ArchiveOtt() const {
    json ott = LiveOtt();
    ott["hlsaccess"]["segment_playlist_count"] = 3;
    ott["channels"]["demo/hd"]["storage"] = "arch";
    ott["storages"] = {{"arch", {{"duration", 1}, {"local", (dir_ / "archive").string()}}}};
    return ott;
  }

  // Reads index.json; nullopt while it cannot be parsed (it is rewritten after every save).
  std::optional<Archive> ReadArchive(std::string* raw_out = nullptr) const {
    std::string raw = ReadFile(ChannelDir() / "index.json");
    auto doc = nlohmann::ordered_json::parse(raw, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Archive a;
    a.sequence = doc.value("Sequence", int64_t{-1});
    if (doc.contains("Items") && doc["Items"].is_array()) {
      for (const auto& it : doc["Items"]) {
        a.items.push_back({it.value("StartTime", int64_t{0}), it.value("Duration", int64_t{0}),
                           it.value("Size", int64_t{0})});
      }
    }
    if (raw_out) *raw_out = raw;
    return a;
  }

  // The segment names of a range playlist, expected from the archive for a start and duration.
  static std::vector<int64_t> RangeSequences(const Archive& a, int64_t start, int64_t duration) {
    int from = a.Find(start), to = a.Find(start + duration);
    std::vector<int64_t> out;
    if (from < 0 || to < 0) return out;
    for (int i = from; i <= to; ++i) out.push_back(a.First() + i);
    return out;
  }

  // Checks a range (VOD) playlist against the archive and fetches every segment: the bytes are
  // those of the archived file.
  void ExpectRange(const Response& r, const Archive& a, const std::vector<int64_t>& want,
                   const std::string& what) {
    ASSERT_EQ(r.status, 200) << what << "\n" << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/vnd.apple.mpegURL") << what;
    MediaPlaylist p = ParseMedia(r.body);
    ASSERT_GE(p.lines.size(), 6u) << r.body;
    EXPECT_EQ(p.lines[1], "#EXT-X-VERSION:4") << what;
    EXPECT_EQ(p.lines[2], "#EXT-X-MEDIA-SEQUENCE:0") << what;
    EXPECT_EQ(p.lines[3].rfind("#EXT-X-TARGETDURATION:", 0), 0u) << what;
    EXPECT_EQ(p.lines[4], "#EXT-X-PLAYLIST-TYPE:VOD") << what;
    EXPECT_EQ(p.lines.back(), "#EXT-X-ENDLIST") << what;
    std::vector<int64_t> got;
    for (const auto& s : p.segments) got.push_back(s.sequence);
    ASSERT_EQ(got, want) << what << "\n" << r.body;
    for (const auto& s : p.segments) {
      const ArchiveItem& item = a.items[static_cast<size_t>(s.sequence - a.First())];
      char d[32];
      std::snprintf(d, sizeof d, "%.3f", static_cast<double>(item.duration_ms) / 1000.0);
      EXPECT_EQ(s.duration, d) << what << " " << s.uri;
      auto seg = Get(support::UriPath(s.uri));
      ASSERT_TRUE(seg) << s.uri;
      ExpectTransportStream(*seg, s.uri);
      EXPECT_TRUE(seg->body == ReadFile(ChannelDir() / item.File()))
          << what << ": " << s.uri << " is not " << item.File();
    }
  }
};

TEST_F(OttArchive, ArchiveFilesTimeshiftAndRanges) {
  json ott = ArchiveOtt();
  ASSERT_NO_FATAL_FAILURE(Start(ott));
  // As soon as the first segment exists, a master that starts in the past is served, while the
  // live master waits for the ring to fill.
  std::optional<Response> early;
  ASSERT_TRUE(Eventually(
      [&] {
        early = Get("/demo/timeshift_rel-30.m3u8");
        return early && early->status != 425;
      },
      30s));
  EXPECT_EQ(early->status, 200) << early->body;
  auto not_live = Get("/demo/index.m3u8");
  ASSERT_TRUE(not_live);
  EXPECT_EQ(not_live->status, 425);
  auto live = GetWhenReady("/demo/index.m3u8");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->status, 200) << Err();

  // Wait for five archived segments; with a ring of three, the oldest have left memory by then.
  std::optional<Archive> archive;
  std::string raw;
  ASSERT_TRUE(Eventually(
      [&] {
        archive = ReadArchive(&raw);
        return archive && archive->items.size() >= 5;
      },
      40s))
      << Err();

  // The index and the directory agree: one "start-duration.ts" file per item and nothing else.
  ASSERT_TRUE(Eventually(
      [&] {
        auto a = ReadArchive(&raw);
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(ChannelDir())) {
          if (e.path().extension() == ".ts") files.insert(e.path().filename().string());
        }
        auto b = ReadArchive();
        if (!a || !b || a->sequence != b->sequence) return false;
        archive = a;
        std::set<std::string> listed;
        for (const auto& it : a->items) listed.insert(it.File());
        EXPECT_EQ(files, listed);
        return true;
      },
      20s));
  const Archive& arc = *archive;
  EXPECT_EQ(raw.rfind(R"({"Sequence":)", 0), 0u) << raw;
  EXPECT_EQ(raw.back(), '\n');
  auto doc = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (const auto& kv : doc.items()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Sequence", "Size", "Duration", "Items"}));
  keys.clear();
  for (const auto& kv : doc["Items"][0].items()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"StartTime", "Duration", "Size"}));
  // A fresh archive keeps everything within its hour, numbered from 0.
  EXPECT_EQ(arc.First(), 0);
  int64_t size = 0, duration_ms = 0, prev = 0;
  for (const auto& it : arc.items) {
    size += it.size;
    duration_ms += it.duration_ms;
    EXPECT_GE(it.start, started_ - 5) << it.File();
    EXPECT_LE(it.start, UnixNow() + 1) << it.File();
    EXPECT_GE(it.start, prev) << it.File();
    prev = it.start;
    EXPECT_GE(it.duration_ms, 1500) << it.File();
    EXPECT_LE(it.duration_ms, 4500) << it.File();
    EXPECT_EQ(it.size % 188, 0) << it.File();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(ChannelDir() / it.File())), it.size) << it.File();
  }
  EXPECT_EQ(doc["Size"], size);
  EXPECT_EQ(doc["Duration"], duration_ms * 1000000);

  // Timeshift from before the oldest segment: the playlist starts at the archive's beginning,
  // whose segments are served from disk.
  int64_t back = std::max<int64_t>(30, UnixNow() - arc.items[0].start + 5);
  auto ts_master = Get("/demo/timeshift_rel-" + std::to_string(back) + ".m3u8");
  ASSERT_TRUE(ts_master);
  ASSERT_EQ(ts_master->status, 200) << ts_master->body;
  auto ts_uris = support::PlaylistUris(ts_master->body);
  ASSERT_EQ(ts_uris.size(), 1u) << ts_master->body;
  auto ts_media = Get(support::UriPath(ts_uris[0]));
  ASSERT_TRUE(ts_media);
  ASSERT_EQ(ts_media->status, 200) << ts_media->body;
  MediaPlaylist tp = ParseMedia(ts_media->body);
  EXPECT_EQ(tp.version, 3);
  EXPECT_EQ(tp.media_sequence, arc.First());
  EXPECT_FALSE(tp.endlist);
  std::vector<int64_t> got;
  for (const auto& s : tp.segments) got.push_back(s.sequence);
  EXPECT_EQ(got, (std::vector<int64_t>{arc.First(), arc.First() + 1, arc.First() + 2})) << ts_media->body;
  ASSERT_FALSE(tp.segments.empty());
  auto oldest = Get(support::UriPath(tp.segments[0].uri));
  ASSERT_TRUE(oldest);
  ExpectTransportStream(*oldest, tp.segments[0].uri);
  EXPECT_TRUE(oldest->body == ReadFile(ChannelDir() / arc.items[0].File()));

  auto play = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", Origin() + "/demo/timeshift_rel-30.m3u8",
                          "-t", "6", "-c", "copy", "-f", "null", "-"},
                         dir_, 60s);
  EXPECT_EQ(play.code, 0) << play.err;
  EXPECT_EQ(play.err, "");

  // Every form of a past start: the playlist's position is the first segment starting at or
  // after it, and its window opens two segments earlier.
  {
    std::optional<Archive> a = ReadArchive();
    ASSERT_TRUE(a);
    ASSERT_GE(a->items.size(), 5u);
    const int64_t at = a->items[3].start;
    struct Case {
      std::string target;  // for a start relative to the request, `back` seconds are filled in
      bool relative;
    };
    const Case cases[] = {
        {"/demo/timeshift_abs-" + std::to_string(at) + ".m3u8", false},
        {"/demo/index.m3u8?start=" + std::to_string(at), false},
        {"/demo/timeshift_rel-%.m3u8", true},
        {"/demo/video-timeshift_rel-%.m3u8", true},
        {"/demo/mono-%-now.m3u8", true},
        {"/demo/index.m3u8?start=-%", true},
    };
    for (const auto& tc : cases) {
      const int64_t t0 = UnixNow(), back = t0 - at;
      std::string target = tc.target;
      if (tc.relative) target.replace(target.find('%'), 1, std::to_string(back));
      auto m = Get(target);
      const int64_t t1 = UnixNow();
      ASSERT_TRUE(m) << target;
      ASSERT_EQ(m->status, 200) << target << "\n" << m->body;
      auto uris = support::PlaylistUris(m->body);
      ASSERT_EQ(uris.size(), 1u) << target << "\n" << m->body;
      auto media = Get(support::UriPath(uris[0]));
      ASSERT_TRUE(media) << target;
      ASSERT_EQ(media->status, 200) << target;
      MediaPlaylist p = ParseMedia(media->body);
      EXPECT_FALSE(p.endlist) << target;
      std::set<int64_t> positions;  // the request arrived in one of the seconds t0..t1
      for (int64_t t = t0; t <= (tc.relative ? t1 : t0); ++t) {
        positions.insert(a->First() + a->Find(tc.relative ? at + (t - t0) : at));
      }
      EXPECT_TRUE(positions.count(p.media_sequence)) << target << "\n" << media->body;
      ASSERT_FALSE(p.segments.empty()) << target << "\n" << media->body;
      EXPECT_EQ(p.segments[0].sequence, p.media_sequence - 2) << target << "\n" << media->body;
      EXPECT_LE(p.segments.size(), 3u) << target;
    }
  }

  // A live viewer that stops fetching for longer than a playlist span (2 s x 3) is paused; its
  // next playlist resumes from the archive, two segments before the last one it fetched.
  {
    auto m = Get("/demo/index.m3u8");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    Master master = ParseMaster(m->body, Origin());
    auto media = Get(support::UriPath(master.uri));
    ASSERT_TRUE(media);
    MediaPlaylist p = ParseMedia(media->body);
    ASSERT_FALSE(p.segments.empty()) << media->body;
    const Segment last = p.segments.back();
    auto first_fetch = Get(support::UriPath(last.uri));
    ASSERT_TRUE(first_fetch);
    ExpectTransportStream(*first_fetch, last.uri);
    std::this_thread::sleep_for(7s);
    // By now the segment has left the ring of three; the archive serves the same bytes.
    auto again = Get(support::UriPath(last.uri));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == first_fetch->body) << last.uri;
    EXPECT_TRUE(
        Eventually([&] { return Err().find("Session is paused. Duration: 6s") != std::string::npos; }, 5s))
        << Err();
    auto resumed = Get(support::UriPath(master.uri));
    ASSERT_TRUE(resumed);
    ASSERT_EQ(resumed->status, 200) << resumed->body;
    MediaPlaylist rp = ParseMedia(resumed->body);
    EXPECT_EQ(rp.media_sequence, last.sequence) << resumed->body;
    std::vector<int64_t> got;
    for (const auto& sg : rp.segments) got.push_back(sg.sequence);
    EXPECT_EQ(got, (std::vector<int64_t>{last.sequence - 2, last.sequence - 1, last.sequence}))
        << resumed->body;
    EXPECT_TRUE(Eventually(
        [&] {
          return Out().find("Session resumed: " + std::to_string(master.session) + "\n") != std::string::npos;
        },
        5s))
        << Out();
  }

  // Ranges inside the archived span, through the master (query and file-name forms) and
  // through the range access name.
  archive = ReadArchive();
  ASSERT_TRUE(archive);
  const Archive& now_arc = *archive;
  ASSERT_GE(now_arc.items.size(), 5u);
  const int64_t start = now_arc.items[1].start, duration = now_arc.items[3].start - start;
  const auto want = RangeSequences(now_arc, start, duration);
  ASSERT_FALSE(want.empty());
  {
    auto m = Get("/demo/index.m3u8?start=" + std::to_string(start) + "&duration=" + std::to_string(duration));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200) << m->body;
    auto uris = support::PlaylistUris(m->body);
    ASSERT_EQ(uris.size(), 1u) << m->body;
    auto r = Get(support::UriPath(uris[0]));
    ASSERT_TRUE(r);
    ExpectRange(*r, now_arc, want, "master with start and duration");
  }
  {
    auto r =
        Get("/demo/hd/vod.m3u8?start=" + std::to_string(start) + "&duration=" + std::to_string(duration));
    ASSERT_TRUE(r);
    ExpectRange(*r, now_arc, want, "range access name");
  }
  {
    int64_t t0 = UnixNow();
    auto m = Get("/demo/video-" + std::to_string(t0 - start) + "-" + std::to_string(duration) + ".m3u8");
    int64_t t1 = UnixNow();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200) << m->body;
    auto uris = support::PlaylistUris(m->body);
    ASSERT_EQ(uris.size(), 1u) << m->body;
    auto r = Get(support::UriPath(uris[0]));
    ASSERT_TRUE(r);
    // The start counts back from the second the master request arrived, somewhere in [t0, t1].
    std::vector<int64_t> got;
    for (const auto& s : ParseMedia(r->body).segments) got.push_back(s.sequence);
    std::vector<int64_t> expect = want;
    for (int64_t t = t0; t <= t1; ++t) {
      auto candidate = RangeSequences(now_arc, start + (t - t0), duration);
      if (candidate == got) expect = candidate;
    }
    ExpectRange(*r, now_arc, expect, "video-<back>-<length> master");
  }

  // Ranges the archive cannot give.
  const int64_t now = UnixNow();
  for (const std::string& target : {
           "/demo/hd/vod.m3u8?start=" + std::to_string(now + 3600) + "&duration=10",  // in the future
           "/demo/hd/vod.m3u8?start=" + std::to_string(start) + "&duration=100000",   // past the newest
           std::string("/demo/hd/vod.m3u8?start=abc&duration=10"),
       }) {
    auto r = Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 400) << target << "\n" << r->body;
  }
}

TEST_F(OttArchive, NumberingAndSegmentsSurviveARestart) {
  json ott = ArchiveOtt();
  ASSERT_NO_FATAL_FAILURE(Start(ott));
  std::optional<Archive> before;
  ASSERT_TRUE(Eventually(
      [&] {
        before = ReadArchive();
        return before && before->items.size() >= 3;
      },
      40s))
      << Err();
  ASSERT_EQ(Stop(), 0) << Err();
  std::optional<Archive> stored = ReadArchive();
  ASSERT_TRUE(stored) << "index.json unreadable after the stop";
  ASSERT_GE(stored->items.size(), 3u);

  ASSERT_NO_FATAL_FAILURE(Start(ott));
  // The numbering continues the archive's, so the channel is live with its first new segment.
  std::optional<Response> live;
  ASSERT_TRUE(Eventually(
      [&] {
        live = Get("/demo/index.m3u8");
        return live && live->status != 425;
      },
      30s));
  ASSERT_EQ(live->status, 200) << live->body;
  auto after = ReadArchive();
  ASSERT_TRUE(after);
  EXPECT_LE(after->items.size(), stored->items.size() + 2) << "live before the ring filled up";
  auto media = Get(support::UriPath(ParseMaster(live->body, Origin()).uri));
  ASSERT_TRUE(media);
  ASSERT_EQ(media->status, 200) << media->body;
  MediaPlaylist mp = ParseMedia(media->body);
  ASSERT_FALSE(mp.segments.empty()) << media->body;
  EXPECT_GE(mp.segments.front().sequence, stored->sequence) << media->body;
  EXPECT_EQ(after->First(), stored->First());
  for (size_t i = 0; i < stored->items.size(); ++i) {
    EXPECT_EQ(after->items[i].File(), stored->items[i].File()) << "item " << i << " changed";
  }

  // Segments archived by the previous run are still served, from its files.
  const int64_t start = stored->items[0].start, duration = stored->items.back().start - start;
  auto r = Get("/demo/hd/vod.m3u8?start=" + std::to_string(start) + "&duration=" + std::to_string(duration));
  ASSERT_TRUE(r);
  ExpectRange(*r, *after, RangeSequences(*after, start, duration), "range over the previous run");
}

// A back end for authorization decisions: it records every request and answers by the viewer's
// query: "verdict=allow" 200, "verdict=empty" 204, "verdict=hang" nothing at all until it is
// destroyed, "verdict=hold" 403 once the test calls Release(), else 403.
class BackEnd {
 public:
  struct Seen {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  BackEnd() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    loop_ = std::thread([this] { Loop(); });
  }
  ~BackEnd() {
    stop_ = true;
    loop_.join();
    for (auto& t : handlers_) t.join();
    close(fd_);
  }

  uint16_t port() const { return port_; }

  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Lets the requests held by "verdict=hold" be answered.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Waits until a request whose target contains `part` has arrived.
  bool WaitFor(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_) {
        if (s.target.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handlers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string raw;
    char buf[4096];
    while (!stop_ && raw.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    std::istringstream head(raw.substr(0, raw.find("\r\n\r\n")));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    std::string method;
    first >> method >> s.target;
    while (std::getline(head, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && value.back() == '\r') value.pop_back();
      s.headers[Lower(line.substr(0, colon))] = value;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    cv_.notify_all();
    if (s.target.find("verdict=hang") != std::string::npos) {
      while (!stop_) std::this_thread::sleep_for(50ms);
    } else {
      if (s.target.find("verdict=hold") != std::string::npos) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!released_ && !stop_) cv_.wait_for(lock, 100ms);
      }
      std::string answer = "HTTP/1.1 403 Forbidden\r\n";
      if (s.target.find("verdict=allow") != std::string::npos) answer = "HTTP/1.1 200 OK\r\n";
      if (s.target.find("verdict=empty") != std::string::npos) answer = "HTTP/1.1 204 No Content\r\n";
      answer += "Content-Length: 2\r\nConnection: close\r\n\r\nno";
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> handlers_;  // touched by the loop thread only until it ends
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool released_ = false;  // guarded by mu_
};

class OttAuth : public OttService {
 protected:
  // One channel group per authorizer (group -> authorizer id), each fed by its own receiver.
  void StartGroups(const std::map<std::string, std::string>& groups, uint16_t backend_port = 0,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    json ott = LiveOtt();
    ott["channels"] = json::object();
    ott["receivers"] = json::object();
    for (const auto& [group, auth] : groups) {
      ott["channels"][group + "/hd"] = {
          {"enable", true}, {"name", group}, {"receiver", group}, {"authorizer", auth}};
      ott["receivers"][group] = Receiver(group, "h264_aac.ts");
    }
    ott["authorizers"] = {
        {"deny-local", {{"ip", {"deny 127.0.0.1"}}}},
        {"allow-local", {{"ip", {"deny 10.0.0.0/8", "allow 127.0.0.0/8"}}, {"default", "deny"}}},
        {"signed", {{"securetoken", kKey}, {"default", "deny"}}},
        {"remote", {{"backend", {"http://127.0.0.1:" + std::to_string(backend_port) + "/check?site=ours"}}}},
        // Nobody listens there: the connection is refused and the stage passes.
        {"unreachable", {{"backend", {"http://127.0.0.1:" + std::to_string(refused_.port()) + "/check"}}}},
    };
    ASSERT_NO_FATAL_FAILURE(Start(ott, env));
    for (const auto& [group, auth] : groups) {
      auto r = GetWhenReady("/" + group + "/index.m3u8?verdict=deny");
      ASSERT_TRUE(r) << group;
      ASSERT_NE(r->status, 425) << group << Err();
    }
  }

  static constexpr const char* kKey = "k3y-for-tests";
  // Held for the test: connections to it are refused.
  support::ReservedPort refused_;
};

TEST_F(OttAuth, IpRulesAndSignedTokens) {
  ASSERT_NO_FATAL_FAILURE(
      StartGroups({{"ipdeny", "deny-local"}, {"ipallow", "allow-local"}, {"token", "signed"}}));
  const int64_t now = UnixNow();
  const std::string ip = "127.0.0.1", index = "/token/index.m3u8", video = "/token/video.m3u8";
  std::string tampered = Token(index, ip, now - 60, now + 600, kKey);
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  std::string upper = Token(index, ip, now - 60, now + 600, kKey);
  for (size_t i = 0; i < 40; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string other_salt = Token(index, ip, now - 60, now + 600, kKey);
  other_salt[41] = other_salt[41] == '0' ? '1' : '0';
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/ipdeny/index.m3u8", 403},
      {"/ipallow/index.m3u8", 200},
      {index, 403},  // no token: the default decides
      {index + "?token=" + Token(index, ip, now - 60, now + 600, kKey), 200},
      {index + "?token=" + tampered, 403},
      {index + "?token=" + upper, 403},
      {index + "?token=" + other_salt, 403},
      {index + "?token=" + Token(index, ip, now - 600, now - 10, kKey), 403},   // expired
      {index + "?token=" + Token(index, ip, now + 300, now + 600, kKey), 403},  // not yet valid
      {index + "?token=" + Token(index, "127.0.0.2", now - 60, now + 600, kKey), 403},
      {index + "?token=" + Token(index, ip, now - 60, now + 600, "another-key"), 403},
      {index + "?token=" + Token(video, ip, now - 60, now + 600, kKey), 403},
      {video + "?token=" + Token(video, ip, now - 60, now + 600, kKey), 200},
      {index + "?token=" + Token(index, ip, now - 60, now + 600, kKey) + "&other=1", 200},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.target);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target << "\n" << r->body;
    if (tc.status == 403) {
      EXPECT_EQ(r->body, "Forbidden") << tc.target;
    } else {
      EXPECT_EQ(support::PlaylistUris(r->body).size(), 1u) << tc.target << "\n" << r->body;
    }
  }
}

TEST_F(OttAuth, BackEndDecidesAndOtherViewersAreServedWhileItThinks) {
  BackEnd backend;
  // The back end's answers here must never be overtaken by the time-out, however slow the
  // machine: the time-out gets ten minutes, and the pass on time-out has its own test.
  ASSERT_NO_FATAL_FAILURE(StartGroups({{"backend", "remote"}, {"unreachable", "unreachable"}}, backend.port(),
                                      {{"VEXA_AUTH_BACKEND_TIMEOUT_MS", "600000"}}));

  // 200 admits; any other status refuses. The back end learns who asks for what.
  auto allowed = Get("/backend/index.m3u8?verdict=allow&x=1", {{"X-Forwarded-Host", "tv.example.com"}});
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->status, 200) << allowed->body;
  // The setting took effect, and the service says so.
  EXPECT_NE(Err().find("back-end response time-out 600000 ms"), std::string::npos) << Err();
  auto uris = support::PlaylistUris(allowed->body);
  ASSERT_EQ(uris.size(), 1u) << allowed->body;
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(uris[0], sm, std::regex(R"(/backend/hd/([0-9a-f]{8})\.m3u8$)"))) << uris[0];
  const uint32_t session = static_cast<uint32_t>(std::stoul(sm[1], nullptr, 16));
  std::optional<BackEnd::Seen> seen;
  for (const auto& s : backend.Requests()) {
    if (s.headers.count("x-session-id") && s.headers.at("x-session-id") == std::to_string(session)) seen = s;
  }
  ASSERT_TRUE(seen) << "no back-end request for session " << session;
  EXPECT_EQ(seen->target, "/check?verdict=allow&x=1");
  EXPECT_EQ(seen->headers["x-real-ip"], "127.0.0.1");
  EXPECT_EQ(seen->headers["x-real-path"], "/backend/index.m3u8");
  EXPECT_EQ(seen->headers["x-real-origin"], "http://tv.example.com");
  EXPECT_EQ(seen->headers["x-real-ua"], "vexa-ott-test/1");

  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/backend/index.m3u8?verdict=deny", 403},
      {"/backend/index.m3u8?verdict=empty", 403},  // only 200 admits
      {"/backend/video.m3u8?verdict=allow", 200},
      {"/unreachable/index.m3u8", 200},  // no answer: the default (allow) decides
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.target);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target << "\n" << r->body;
  }

  // A back end that takes its time holds up only the viewer it is deciding on: the others are
  // served meanwhile, and the held viewer gets the back end's own answer once it comes.
  std::atomic<bool> held_done{false};
  std::optional<Response> held;
  std::thread viewer([&] {
    held = Get("/backend/index.m3u8?verdict=hold");
    held_done = true;
  });
  struct Join {
    BackEnd& backend;
    std::thread& viewer;
    ~Join() {
      backend.Release();
      if (viewer.joinable()) viewer.join();
    }
  } join{backend, viewer};
  ASSERT_TRUE(backend.WaitFor("verdict=hold", 30s));
  auto other = Get("/backend/index.m3u8?verdict=allow");
  auto another = Get("/unreachable/index.m3u8");
  ASSERT_TRUE(other && another);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(another->status, 200);
  EXPECT_FALSE(held_done) << "the held viewer was answered before its back end decided";
  backend.Release();
  viewer.join();
  ASSERT_TRUE(held) << "no answer for the viewer whose back-end request was held";
  EXPECT_EQ(held->status, 403) << "the back end's refusal was not followed\n" << held->body;
}

TEST_F(OttAuth, SilentBackEndPassesAfterItsTimeOut) {
  BackEnd backend;
  ASSERT_NO_FATAL_FAILURE(StartGroups({{"backend", "remote"}}, backend.port()));
  // The back end never answers: the standard 2-second time-out ends the stage, which passes, and
  // the default (allow) decides.
  auto asked = std::chrono::steady_clock::now();
  auto hung = Get("/backend/index.m3u8?verdict=hang");
  auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(hung) << "no answer for the viewer whose back-end request hung";
  EXPECT_TRUE(backend.WaitFor("verdict=hang", 1s)) << "the back end was never asked";
  EXPECT_EQ(hung->status, 200) << hung->body;
  EXPECT_EQ(support::PlaylistUris(hung->body).size(), 1u) << hung->body;
  EXPECT_GE(waited, 1900ms) << "the answer did not wait for the back end";
}

}  // namespace
