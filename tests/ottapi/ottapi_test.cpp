// Drives the OTT management API of the real vexa binary as an operator's script would: receivers
// on a looped fixture file, a storage, an authorizer with a secure token and a channel group are
// created, played, moved to another receiver while playing, renamed, given new HLS settings and
// deleted. After every step the answer, the configuration file and its backup, the archive
// directories and what the ott server plays are checked. A second test runs a table of refused
// requests, each of which must leave the file and the running channels as they were.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
using support::Base64;
using support::Eventually;
using support::PasswordToken;
using support::ReadFile;
using support::Response;
using support::Which;

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&s, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct MediaPlaylist {
  int64_t media_sequence = -1;
  int target = -1;
  std::vector<double> durations;
  std::vector<int64_t> sequences;  // from the segment names
};

MediaPlaylist ParseMedia(const std::string& body) {
  MediaPlaylist p;
  static const std::regex name(R"(/(\d+)-[0-9a-f]{8}-[0-9a-f]{8}\.ts$)");
  for (const auto& line : Lines(body)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      p.media_sequence = std::atoll(line.c_str() + 22);
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      p.target = std::atoi(line.c_str() + 22);
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      p.durations.push_back(std::atof(line.c_str() + 8));
    } else if (!line.empty() && line[0] != '#') {
      std::smatch m;
      p.sequences.push_back(std::regex_search(line, m, name) ? std::stoll(m[1]) : -1);
    }
  }
  return p;
}

// The variant URIs of a master playlist, by variant name ("hd" -> path of its media playlist).
std::map<std::string, std::string> MasterVariants(const std::string& body) {
  std::map<std::string, std::string> out;
  static const std::regex uri(R"(^https?://[^/]+/grp/([^/]+)/[0-9a-f]{8}\.m3u8$)");
  for (const auto& line : Lines(body)) {
    std::smatch m;
    if (std::regex_match(line, m, uri)) out[m[1]] = support::UriPath(line);
  }
  return out;
}

class OttApi : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-ottapi-");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (service_) service_->Stop();
    service_.reset();
    tmp_.reset();
  }

  static json Receiver(const std::string& id, bool enable = true) {
    return {{"id", id},
            {"enable", enable},
            {"name", "Loop " + id},
            {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"}};
  }

  // Writes the configuration with the given ott section and starts the service; returns once
  // both servers answer. The ott server swaps in a new listener on every change of the
  // channels, which with port 0 would be a new port each time: it listens on a port held for
  // the test instead, so players keep their address across the changes.
  void Start(const json& ott) {
    ott_port_ = ott_reserved_.port();
    json cfg = {
        {"service_name", "vexa-ottapi-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:" + std::to_string(ott_port_)}, {"serve", "ott"}}}}},
        {"users",
         {{"admin", {{"enable", true}, {"role", "admin"}, {"token", PasswordToken("abcdefgh", "secret")}}},
          {"watcher",
           {{"enable", true}, {"role", "observer"}, {"token", PasswordToken("hgfedcba", "secret")}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    api_port_ = support::ListeningPort(*service_, "api");
    ASSERT_EQ(support::ListeningPort(*service_, "ott"), ott_port_) << Err();
    ASSERT_TRUE(Eventually(
        [&] {
          auto a = Api("GET", "/api/about", "", admin_);
          auto o = Ott("/hwinfo");
          return a && a->status == 200 && o && o->status == 200;
        },
        30s))
        << Err();
  }

  std::optional<Response> Api(const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& auth = "",
                              const std::string& type = "application/json") const {
    return support::Exchange(api_port_, support::CloseRequest(method, target, body, auth, type));
  }
  // An admin's request; the status, with the body in `out` when given.
  int Admin(const std::string& method, const std::string& target, const json& body = nullptr,
            std::string* out = nullptr) const {
    auto r = Api(method, target, body.is_null() ? "" : body.dump(), admin_);
    if (!r) return -1;
    if (out) *out = r->body;
    return r->status;
  }

  std::optional<Response> Ott(const std::string& target) const {
    return support::Exchange(ott_port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(ott_port_) + "\r\nConnection: close\r\n\r\n");
  }

  std::string FileText() const { return ReadFile(dir_ / "vexa.conf"); }
  json File() const { return json::parse(FileText(), nullptr, false); }
  json Backup() const { return json::parse(ReadFile(dir_ / "vexa.conf.backup"), nullptr, false); }
  // The ott section of the file after a change: the backup holds the same.
  json Saved() const {
    json file = File();
    EXPECT_FALSE(file.is_discarded()) << FileText();
    EXPECT_EQ(Backup(), file) << "the backup is not the last written file";
    return file.is_discarded() ? json::object() : file.value("ott", json::object());
  }

  // A viewer token for the group's master from the token route.
  std::string Token(const std::string& path) const {
    auto now = std::chrono::system_clock::now();
    std::string body;
    int status = Admin("GET",
                       "/api/ott/securetoken?id=tok&path=" + path +
                           "&ip=127.0.0.1&start=" + Rfc3339(now - 60s) + "&end=" + Rfc3339(now + 600s),
                       nullptr, &body);
    EXPECT_EQ(status, 200) << body;
    json token = json::parse(body, nullptr, false);
    EXPECT_TRUE(token.is_string()) << body;
    return token.is_string() ? token.get<std::string>() : "";
  }

  // A master playlist of the group that lists exactly `variants`, asked until it does; with a
  // token from the token route when the group has an authorizer.
  std::map<std::string, std::string> OpenGroup(const std::set<std::string>& variants, bool signed_ = true) {
    std::map<std::string, std::string> got;
    std::optional<Response> r;
    const std::string token = signed_ ? Token("/grp/index.m3u8") : "";
    bool ok = Eventually(
        [&] {
          r = Ott("/grp/index.m3u8?token=" + token);
          if (!r || r->status != 200) return false;
          got = MasterVariants(r->body);
          std::set<std::string> names;
          for (const auto& [name, path] : got) names.insert(name);
          return names == variants;
        },
        60s, 500ms);
    EXPECT_TRUE(ok) << (r ? std::to_string(r->status) + "\n" + r->body : "no answer") << Err();
    return got;
  }

  std::optional<MediaPlaylist> Media(const std::string& path) const {
    auto r = Ott(path);
    if (!r || r->status != 200) return std::nullopt;
    return ParseMedia(r->body);
  }

  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }
  fs::path Archive() const { return dir_ / "archive"; }

  const std::string admin_ = "Basic " + Base64("admin:secret");
  const std::string watcher_ = "Basic " + Base64("watcher:secret");
  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> service_;
  fs::path dir_;
  support::ReservedPort ott_reserved_;
  uint16_t api_port_ = 0, ott_port_ = 0;
};

// Follows one session's media playlist in the background and records every segment number it
// lists, so that a gap or a restart of the numbering shows.
class Follower {
 public:
  explicit Follower(std::function<std::optional<MediaPlaylist>()> fetch)
      : fetch_(std::move(fetch)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Follower() { thread_.request_stop(); }

  std::set<int64_t> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }
  int64_t Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? -1 : *seen_.rbegin();
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(std::stop_token stop) {
    int64_t last_media = -1;
    while (!stop.stop_requested()) {
      std::optional<MediaPlaylist> p = fetch_();
      {
        std::lock_guard lock(mu_);
        if (!p) {
          problems_.push_back("the media playlist was not served");
        } else {
          if (p->media_sequence < last_media)
            problems_.push_back("media sequence went back from " + std::to_string(last_media) + " to " +
                                std::to_string(p->media_sequence));
          last_media = p->media_sequence;
          for (size_t i = 0; i < p->sequences.size(); ++i) {
            if (p->sequences[i] != p->media_sequence + static_cast<int64_t>(i))
              problems_.push_back("segment " + std::to_string(p->sequences[i]) + " listed at place " +
                                  std::to_string(p->media_sequence + static_cast<int64_t>(i)));
            seen_.insert(p->sequences[i]);
          }
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  std::function<std::optional<MediaPlaylist>()> fetch_;
  std::mutex mu_;
  std::set<int64_t> seen_;
  std::vector<std::string> problems_;
  std::jthread thread_;
};

// Every number from the first seen to the last was seen.
void ExpectNoGap(const std::set<int64_t>& seen, const std::string& what) {
  ASSERT_FALSE(seen.empty()) << what;
  std::vector<int64_t> missing;
  for (int64_t n = *seen.begin(); n <= *seen.rbegin(); ++n) {
    if (!seen.contains(n)) missing.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << what << ": " << missing.size() << " segment numbers missing, first "
                               << (missing.empty() ? 0 : missing[0]);
}

TEST_F(OttApi, AnOperatorScriptBuildsPlaysChangesAndRemovesAGroup) {
  ASSERT_NO_FATAL_FAILURE(
      Start({{"hlsaccess",
              {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}}}));

  // 1. Receivers, a storage, an authorizer and a group with two channels.
  for (const char* id : {"rx1", "rx2", "rx3"})
    ASSERT_EQ(Admin("POST", "/api/ott/receiver", Receiver(id)), 204) << id;
  ASSERT_EQ(
      Admin("POST", "/api/ott/storage", {{"id", "arch"}, {"duration", 1}, {"local", Archive().string()}}),
      204);
  ASSERT_EQ(Admin("POST", "/api/ott/authorizer",
                  {{"id", "tok"}, {"securetoken", "k3y-secret"}, {"default", "deny"}}),
            204);
  const json group = {
      {"id", "grp"},
      {"enable", true},
      {"name", "Group"},
      {"storage", "arch"},
      {"authorizer", "tok"},
      {"variants",
       {{"hd", {{"enable", true}, {"receiver", "rx1"}}}, {"sd", {{"enable", true}, {"receiver", "rx3"}}}}}};
  std::string body;
  ASSERT_EQ(Admin("POST", "/api/ott/channelGroup", group, &body), 204) << body << Err();
  json ott = Saved();
  EXPECT_EQ(ott["receivers"].size(), 3u) << ott.dump(2);
  EXPECT_EQ(ott["receivers"]["rx1"]["source"], std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts");
  EXPECT_EQ(ott["storages"]["arch"]["local"], Archive().string());
  EXPECT_EQ(ott["authorizers"]["tok"]["securetoken"], "k3y-secret");
  ASSERT_EQ(ott["channels"].size(), 2u) << ott.dump(2);
  for (const auto& [key, receiver] : {std::pair{"grp/hd", "rx1"}, std::pair{"grp/sd", "rx3"}}) {
    const json& ch = ott["channels"][key];
    EXPECT_EQ(ch["enable"], true) << key;
    EXPECT_EQ(ch["name"], "Group") << key;
    EXPECT_EQ(ch["receiver"], receiver) << key;
    EXPECT_EQ(ch["storage"], "arch") << key;
    EXPECT_EQ(ch["authorizer"], "tok") << key;
  }
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(Archive() / "grp" / "hd"); }, 30s));
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(Archive() / "grp" / "sd"); }, 30s));

  // 2. The group plays with a token from the API, and not with a tampered one or none.
  std::map<std::string, std::string> variants = OpenGroup({"hd", "sd"});
  ASSERT_EQ(variants.size(), 2u);
  {
    const std::string token = Token("/grp/index.m3u8");
    std::string tampered = token;
    tampered[0] = tampered[0] == '0' ? '1' : '0';
    auto good = Ott("/grp/index.m3u8?token=" + token);
    auto bad = Ott("/grp/index.m3u8?token=" + tampered);
    auto none = Ott("/grp/index.m3u8");
    ASSERT_TRUE(good && bad && none);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(bad->status, 403);
    EXPECT_EQ(none->status, 403);
  }
  const std::string hdMedia = variants["hd"], sdMedia = variants["sd"];
  Follower follow([&] { return Media(hdMedia); });
  const std::string master =
      "http://127.0.0.1:" + std::to_string(ott_port_) + "/grp/index.m3u8?token=" + Token("/grp/index.m3u8");
  support::Child player(support::Child::Options{
      .dir = dir_,
      .argv = {Which("ffmpeg"), "-nostdin", "-v", "error", "-i", master, "-map", "0:p:0", "-t", "16", "-c",
               "copy", "-f", "mpegts", (dir_ / "played.ts").string()},
      .name = "ffmpeg"});
  ASSERT_TRUE(Eventually([&] { return follow.Seen().size() >= 3; }, 30s));

  // 3. hd moves to rx2 while it plays: same variant, same numbering, no gap.
  std::this_thread::sleep_for(3s);  // ffmpeg is well into the stream
  const int64_t beforeMove = follow.Last();
  json hd = ott["channels"]["grp/hd"];
  hd["receiver"] = "rx2";
  ASSERT_EQ(Admin("PUT", "/api/ott/channel?id=grp/hd", hd, &body), 204) << body;
  ott = Saved();
  EXPECT_EQ(ott["channels"]["grp/hd"]["receiver"], "rx2");
  EXPECT_EQ(ott["channels"]["grp/hd"]["enable"], true);
  // Segments made on the new receiver come under the same session.
  EXPECT_TRUE(Eventually([&] { return follow.Last() >= beforeMove + 4; }, 40s)) << follow.Last();
  EXPECT_EQ(player.Wait(), 0) << ReadFile(dir_ / "ffmpeg.err");
  EXPECT_EQ(ReadFile(dir_ / "ffmpeg.err"), "");
  follow.Stop();
  ExpectNoGap(follow.Seen(), "hd across the move");
  for (const auto& p : follow.Problems()) ADD_FAILURE() << p;
  auto probe = support::RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", (dir_ / "played.ts").string()},
                                   dir_, 60s);
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_GT(std::atof(probe.out.c_str()), 10.0) << probe.out;

  // 4. The variant hd is renamed uhd; sd is kept as it is.
  json renamed = group;
  renamed["variants"] = {{"uhd", {{"enable", true}, {"receiver", "rx2"}, {"old_name", "hd"}}},
                         {"sd", {{"enable", true}, {"receiver", "rx3"}, {"old_name", "sd"}}}};
  ASSERT_EQ(Admin("PUT", "/api/ott/channelGroup?id=grp", renamed, &body), 204) << body;
  ott = Saved();
  EXPECT_FALSE(ott["channels"].contains("grp/hd")) << ott.dump(2);
  ASSERT_TRUE(ott["channels"].contains("grp/uhd")) << ott.dump(2);
  EXPECT_EQ(ott["channels"]["grp/uhd"]["receiver"], "rx2");
  EXPECT_EQ(ott["channels"]["grp/uhd"]["storage"], "arch");
  EXPECT_FALSE(ott["channels"]["grp/uhd"].contains("old_name"));
  EXPECT_EQ(ott["channels"]["grp/sd"]["receiver"], "rx3");
  variants = OpenGroup({"uhd", "sd"});
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(Archive() / "grp" / "uhd"); }, 30s));
  // The renamed channel keeps its storage, so no archive is given up.
  EXPECT_TRUE(fs::exists(Archive() / "grp" / "hd"));
  EXPECT_TRUE(fs::exists(Archive() / "grp" / "sd"));
  auto gone = Ott(hdMedia);
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->status, 200) << "the old variant is still served";
  // sd was not restarted: its session goes on.
  EXPECT_TRUE(Media(sdMedia).has_value());

  // 5. New HLS settings show in the next playlists: segments of the new length (up to the key
  // frame that closes them, every 2 s in the fixture), four of them.
  std::optional<MediaPlaylist> was = Media(sdMedia);
  ASSERT_TRUE(was && !was->sequences.empty());
  EXPECT_EQ(was->durations.size(), 6u);
  for (double d : was->durations) EXPECT_LT(d, 4.1);
  json hls = ott["hlsaccess"];
  hls["segment_duration"] = 4;
  hls["segment_playlist_count"] = 4;
  ASSERT_EQ(Admin("PUT", "/api/ott/hlsaccess", hls, &body), 204) << body;
  const int64_t lastOld = was->sequences.back() + 1;  // the segment being made may be of either length
  ott = Saved();
  EXPECT_EQ(ott["hlsaccess"]["segment_duration"], 4);
  EXPECT_EQ(ott["hlsaccess"]["segment_playlist_count"], 4);
  std::optional<MediaPlaylist> sd;
  EXPECT_TRUE(Eventually(
      [&] {
        sd = Media(sdMedia);
        if (!sd || sd->sequences.empty() || sd->sequences.front() <= lastOld) return false;
        return true;
      },
      60s, 500ms));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->durations.size(), 4u);
  double longest = 0;
  for (double d : sd->durations) {
    EXPECT_GE(d, 4.0);
    EXPECT_LE(d, 6.1);
    longest = std::max(longest, d);
  }
  EXPECT_EQ(sd->target, static_cast<int>(std::ceil(longest)));
  EXPECT_GE(sd->target, 4);

  // 6. Delete the channel sd, then the group, the storage, the receivers and the authorizer.
  ASSERT_EQ(Admin("DELETE", "/api/ott/channel?id=grp/sd", nullptr, &body), 204) << body;
  ott = Saved();
  EXPECT_FALSE(ott["channels"].contains("grp/sd"));
  EXPECT_TRUE(ott["channels"].contains("grp/uhd"));
  EXPECT_FALSE(fs::exists(Archive() / "grp" / "sd"));
  EXPECT_TRUE(fs::exists(Archive() / "grp" / "uhd"));
  variants = OpenGroup({"uhd"});

  ASSERT_EQ(Admin("DELETE", "/api/ott/channelGroup?id=grp", nullptr, &body), 204) << body;
  ott = Saved();
  EXPECT_FALSE(ott.contains("channels") && !ott["channels"].empty()) << ott.dump(2);
  EXPECT_FALSE(fs::exists(Archive() / "grp" / "uhd"));
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = Ott("/grp/index.m3u8?token=" + Token("/grp/index.m3u8"));
        return r && r->status == 404;
      },
      20s));

  ASSERT_EQ(Admin("DELETE", "/api/ott/storage?id=arch", nullptr, &body), 204) << body;
  ott = Saved();
  EXPECT_FALSE(ott.contains("storages") && ott["storages"].contains("arch"));
  for (const char* id : {"rx1", "rx2", "rx3"})
    ASSERT_EQ(Admin("DELETE", std::string("/api/ott/receiver?id=") + id, nullptr, &body), 204) << id << body;
  ott = Saved();
  EXPECT_FALSE(ott.contains("receivers") && !ott["receivers"].empty()) << ott.dump(2);
  ASSERT_EQ(Admin("DELETE", "/api/ott/authorizer?id=tok", nullptr, &body), 204) << body;
  ott = Saved();
  EXPECT_FALSE(ott.contains("authorizers") && !ott["authorizers"].empty()) << ott.dump(2);
  EXPECT_EQ(Admin("GET", "/api/ott/authorizer?id=tok"), 404);
  EXPECT_EQ(Admin("GET", "/api/ott/receiver?id=rx1"), 404);
  EXPECT_EQ(Admin("GET", "/api/ott/channel?id=grp/uhd"), 404);

  EXPECT_EQ(service_->Stop(), 0) << Err();
  service_.reset();
}

// Refused requests change nothing: each answers its status, leaves the file and its backup as
// they were, and the group keeps playing. A failed move keeps the channel on its receiver with
// no gap in its numbering; a failed update brings back the channel it had stopped.
TEST_F(OttApi, RefusedRequestsLeaveTheFileAndThePlaybackAsTheyWere) {
  json rxoff = Receiver("rxoff", false);
  rxoff.erase("id");
  json rx = Receiver("rx");
  rx.erase("id");
  const std::string location = Archive().string();
  ASSERT_NO_FATAL_FAILURE(
      Start({{"channels",
              {{"grp/hd", {{"enable", true}, {"name", "Group"}, {"storage", "arch"}, {"receiver", "rx1"}}},
               {"grp/sd", {{"enable", true}, {"name", "Group"}, {"storage", "arch"}, {"receiver", "rx3"}}}}},
             {"receivers", {{"rx1", rx}, {"rx2", rx}, {"rx3", rx}, {"rxoff", rxoff}}},
             {"hlsaccess",
              {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}},
             {"authorizers", {{"tok", {{"securetoken", "k3y-secret"}}}, {"iponly", {{"ip", {"allow any"}}}}}},
             {"storages", {{"arch", {{"duration", 1}, {"local", location}}}}}}));
  // One change first, so that the service has written the file and its backup.
  ASSERT_EQ(Admin("POST", "/api/ott/receiver", Receiver("spare", false)), 204);

  std::map<std::string, std::string> variants = OpenGroup({"hd", "sd"}, false);
  ASSERT_EQ(variants.size(), 2u);
  const std::string hdMedia = variants["hd"];
  Follower follow([&] { return Media(hdMedia); });
  ASSERT_TRUE(Eventually([&] { return follow.Seen().size() >= 3; }, 30s));

  json hd = File()["ott"]["channels"]["grp/hd"];
  json sd = File()["ott"]["channels"]["grp/sd"];
  auto with = [](json j, const std::string& key, const json& value) {
    j[key] = value;
    return j;
  };
  auto channel = [&](const std::string& id) {
    return json{{"id", id}, {"enable", true}, {"name", "N"}, {"receiver", "rx2"}};
  };
  auto group = [&](const std::string& id, const std::string& variant) {
    return json{{"id", id},
                {"enable", true},
                {"name", "N"},
                {"variants", {{variant, {{"enable", true}, {"receiver", "rx2"}}}}}};
  };
  json renamedSd = sd;
  renamedSd["name"] = "Renamed";
  renamedSd["receiver"] = "rxoff";
  json hlsBad = File()["ott"]["hlsaccess"];
  hlsBad["segment_duration"] = 31;
  json hlsHalf = File()["ott"]["hlsaccess"];
  hlsHalf["segment_duration"] = 6;
  hlsHalf["segment_playlist_count"] = 2;
  const auto now = std::chrono::system_clock::now();

  struct Case {
    std::string what, method, target;
    std::string body;
    int status;
    std::string answer = "";  // the body's start, when it matters
    std::string auth = "admin";
    std::string type = "application/json";
  };
  const std::vector<Case> cases = {
      // Ids that would become paths or routes.
      {"empty path segment", "POST", "/api/ott/channel", channel("g//hd").dump(), 422},
      {"nested group", "POST", "/api/ott/channel", channel("a/b/hd").dump(), 422},
      {"wildcard group", "POST", "/api/ott/channel", channel("*/hd").dump(), 422},
      {"hidden group", "POST", "/api/ott/channel", channel(".g/hd").dump(), 422},
      {"no group", "POST", "/api/ott/channel", channel("hd").dump(), 422},
      {"group with a slash", "POST", "/api/ott/channelGroup", group("a/b", "hd").dump(), 422},
      {"wildcard variant", "POST", "/api/ott/channelGroup", group("g", "*").dump(), 422},
      {"hidden variant", "POST", "/api/ott/channelGroup", group("g", "..").dump(), 422},
      // Invalid values.
      {"unparseable source", "POST", "/api/ott/receiver",
       json{{"id", "bad"}, {"enable", true}, {"name", "Bad"}, {"source", "bogus://x"}}.dump(), 422},
      {"receiver without id", "POST", "/api/ott/receiver", with(Receiver(""), "id", "").dump(), 422},
      {"update to an unparseable source", "PUT", "/api/ott/receiver?id=rx2",
       json{{"enable", true}, {"name", "Loop"}, {"source", "bogus://x"}}.dump(), 422},
      {"negative threshold", "PUT", "/api/ott/storagecommonsettings",
       json{{"disk_space_threshold_mb", -1}}.dump(), 422},
      {"segment duration out of range", "PUT", "/api/ott/hlsaccess", hlsBad.dump(), 400,
       "segment duration must be between 2 and 30 seconds"},
      {"one valid, one invalid setting", "PUT", "/api/ott/hlsaccess", hlsHalf.dump(), 400,
       "segment Playlist count must be between 3 and 15"},
      // Conflicts and unknown objects.
      {"receiver in use", "POST", "/api/ott/channel", with(channel("new/hd"), "receiver", "rx1").dump(), 409},
      {"existing storage", "POST", "/api/ott/storage", json{{"id", "arch"}, {"duration", 1}}.dump(), 409},
      {"unknown channel", "DELETE", "/api/ott/channel?id=nope/x", "", 404},
      {"no id", "DELETE", "/api/ott/channel", "", 400},
      {"unknown kept variant", "PUT", "/api/ott/channelGroup?id=grp",
       json{{"id", "grp"},
            {"enable", true},
            {"name", "Group"},
            {"variants", {{"hd", {{"enable", true}, {"receiver", "rx1"}, {"old_name", "nope"}}}}}}
           .dump(),
       404},
      {"token for an authorizer without key", "GET",
       "/api/ott/securetoken?id=iponly&path=/grp/index.m3u8&ip=127.0.0.1&start=" + Rfc3339(now) +
           "&end=" + Rfc3339(now + 60s),
       "", 404},
      {"token with a start not in RFC 3339", "GET",
       "/api/ott/securetoken?id=tok&path=/grp/index.m3u8&ip=127.0.0.1&start=yesterday&end=" + Rfc3339(now),
       "", 400},
      // Bodies and roles.
      {"body not JSON", "PUT", "/api/ott/channel?id=grp/hd", "{\"enable\":", 500},
      {"body not declared JSON", "PUT", "/api/ott/channel?id=grp/hd", hd.dump(), 422, "", "admin",
       "text/plain"},
      {"no user", "DELETE", "/api/ott/channel?id=grp/hd", "", 401, "", ""},
      {"observer", "DELETE", "/api/ott/channel?id=grp/hd", "", 403, "", "watcher"},
      // Failed changes of running channels.
      {"move to a missing receiver", "PUT", "/api/ott/channel?id=grp/hd",
       with(hd, "receiver", "nowhere").dump(), 400, "receiver not found"},
      {"move to a disabled receiver", "PUT", "/api/ott/channel?id=grp/hd",
       with(hd, "receiver", "rxoff").dump(), 400, "receiver is disabled"},
      {"restart on a disabled receiver", "PUT", "/api/ott/channel?id=grp/sd", renamedSd.dump(), 400,
       "receiver is disabled"},
  };

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string file = FileText(), backup = ReadFile(dir_ / "vexa.conf.backup");
    ASSERT_FALSE(backup.empty());
    const std::string auth = tc.auth == "admin" ? admin_ : tc.auth == "watcher" ? watcher_ : "";
    auto r = Api(tc.method, tc.target, tc.body, auth, tc.type);
    ASSERT_TRUE(r) << tc.method << " " << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.target << "\n" << r->body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(r->body.rfind(tc.answer, 0), 0u) << r->body;
    }
    EXPECT_EQ(FileText(), file) << "the file changed";
    EXPECT_EQ(ReadFile(dir_ / "vexa.conf.backup"), backup) << "the backup changed";
    // Both variants run (again, after a failed restart).
    OpenGroup({"hd", "sd"}, false);
    for (const std::string dir : {"g", "a", "*", ".g", "hd", "new", "nope"}) {
      EXPECT_FALSE(fs::exists(Archive() / dir)) << dir;
    }
  }

  // The settings of the refused HLS change were not applied: new segments keep the old length.
  const int64_t last = follow.Last();
  ASSERT_TRUE(Eventually([&] { return follow.Last() >= last + 3; }, 40s));
  std::optional<MediaPlaylist> p = Media(hdMedia);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->durations.size(), 6u);
  for (double d : p->durations) EXPECT_LT(d, 4.1);

  // hd stayed on rx1 through the failed moves, without a gap.
  follow.Stop();
  ExpectNoGap(follow.Seen(), "hd through the refused changes");
  for (const auto& problem : follow.Problems()) ADD_FAILURE() << problem;
  json ott = Saved();
  EXPECT_EQ(ott["channels"]["grp/hd"]["receiver"], "rx1");
  EXPECT_EQ(ott["channels"]["grp/sd"]["receiver"], "rx3");
  EXPECT_EQ(ott["channels"]["grp/sd"]["name"], "Group");
  EXPECT_TRUE(fs::is_directory(Archive() / "grp" / "hd"));
  EXPECT_TRUE(fs::is_directory(Archive() / "grp" / "sd"));
}

}  // namespace
