// Channel lists in M3U form on the real vexa binary. A provider's playlist server (a Python
// script started by the test on loopback) serves a fixture of fifty entries with quoted commas,
// logos, catch-up attributes, duplicates and bad lines, and the refusals' cases: a file:// URL,
// a redirect to one, too many redirects, a 20 MB body, a slow body and 300 entries. The service
// previews, imports and exports; the file, the skipped lists and the exported text are checked,
// and the exported catch-up address of a channel with an archive is played with ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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
using support::Base64;
using support::Eventually;
using support::PasswordToken;
using support::ReadFile;
using support::Response;
using support::Which;

constexpr int64_t kCounter = 467005;  // a new configuration's path counter: "a0cd" in base 36

std::string QueryEscape(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Four bytes hold the three characters of "%XX" plus the terminator that snprintf writes.
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// One entry of an M3U text as a player reads it: the attributes before the title's comma (the
// first one outside quotes), the title after it, the address on the next line.
struct Entry {
  std::map<std::string, std::string> attrs;
  std::string title;
  std::string address;
};

// The first line is always taken as the header and never parsed as an entry. Each "#EXTINF:" line
// opens an entry, and the next non-comment line becomes its address. A second address line
// overwrites the first, and address lines before any entry are dropped. The title keeps everything
// after the comma, including a leading space, so "#EXTINF:-1, Live" gives " Live".
std::vector<Entry> ParseM3U(const std::string& text, std::string* header = nullptr) {
  std::vector<Entry> out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  // Only key="value" pairs are collected, and a value cannot hold a quote; unquoted parts such as
  // the duration "-1" are ignored.
  static const std::regex attr(R"re(([A-Za-z0-9-]+)="([^"]*)")re");
  while (std::getline(in, line)) {
    if (first) {
      if (header) *header = line;
      first = false;
      continue;
    }
    if (line.rfind("#EXTINF:", 0) == 0) {
      Entry e;
      bool quoted = false;
      size_t comma = std::string::npos;
      // Quotes toggle a flag, so in `tvg-logo="a,b",Title` the comma inside the quotes is passed
      // over and the one after the closing quote is taken. With no such comma the whole line is
      // the head and the title is empty.
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ',' && !quoted) {
          comma = i;
          break;
        }
      }
      const std::string head = line.substr(0, comma);
      e.title = comma == std::string::npos ? "" : line.substr(comma + 1);
      for (std::sregex_iterator it(head.begin(), head.end(), attr), end; it != end; ++it)
        e.attrs[(*it)[1]] = (*it)[2];
      out.push_back(std::move(e));
    } else if (!line.empty() && line[0] != '#' && !out.empty()) {
      out.back().address = line;
    }
  }
  return out;
}

// SetUp starts only the provider, which every test shares. Each test calls Start with its own
// channels and receivers, and TearDown stops the service and then the provider.
class M3u : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<support::TempDir>("vexa-m3u-");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());

    // The provider's server.
    provider_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_,
        .argv = {"/usr/bin/python3", std::string(VEXA_SOURCE_DIR) + "/tests/m3u/playlist_server.py",
                 std::string(VEXA_SOURCE_DIR) + "/tests/m3u/channels.m3u"},
        .name = "provider"});
    // The provider chooses its own port, which is read from its standard output after the text
    // "port ".
    provider_port_ = support::ReportedPort(*provider_, support::Stream::kOut, "port ");
  }

  void TearDown() override {
    if (service_) service_->Stop();
    service_.reset();
    if (provider_) provider_->Stop(2s);
    provider_.reset();
    tmp_.reset();
  }

  // Writes vexa.conf with both servers on port 0 and two users who share the password "secret",
  // then waits for an admin call to /api/about to answer 200. The service writes its changes back
  // to the same file, which File and Ott read. Because it asserts inside a void function, callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(const json& ott) {
    json cfg = {
        {"service_name", "vexa-m3u-test"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"admin", {{"enable", true}, {"role", "admin"}, {"token", PasswordToken("abcdefgh", "secret")}}},
          {"watcher",
           {{"enable", true}, {"role", "observer"}, {"token", PasswordToken("hgfedcba", "secret")}}}}},
        {"ott", ott},
    };
    std::ofstream(dir_ / "vexa.conf") << cfg.dump(4) << "\n";
    service_ = std::make_unique<support::Child>(support::Child::Options{
        .dir = dir_, .argv = {VEXA_BINARY, "vexa.conf"}, .env = {{"TMPDIR", dir_.string()}}});
    // With port 0 in the configuration, the real ports are learned from the running service.
    api_port_ = support::ListeningPort(*service_, "api");
    ott_port_ = support::ListeningPort(*service_, "ott");
    ASSERT_TRUE(Eventually(
        [&] {
          auto a = Api("GET", "/api/about", "", admin_);
          return a && a->status == 200;
        },
        30s))
        << Err();
  }

  // No authorization is sent unless one is given; Call supplies the admin's by default.
  std::optional<Response> Api(const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& auth = "") const {
    // Longer than the service's own 15-second limit on a playlist fetch, which one case waits out.
    return support::Exchange(api_port_, support::CloseRequest(method, target, body, auth),
                             std::chrono::seconds(40));
  }
  // An admin's request (or another user's): the answer, status -1 when there is none.
  Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& auth = "") const {
    // An empty auth means the admin's credentials. A missing answer becomes status -1, so the
    // EXPECT checks on status report a failure instead of reading an empty optional.
    auto r = Api(method, target, body, auth.empty() ? admin_ : auth);
    if (r) return *r;
    Response none;
    none.status = -1;
    return none;
  }
  // The URL travels in the id query value of a GET, which makes the service fetch it itself; an
  // uploaded file instead goes as a POST of a base64 JSON string.
  Response Preview(const std::string& url, const std::string& auth = "") const {
    return Call("GET", "/api/ott/receiver/importm3u?id=" + QueryEscape(url), "", auth);
  }

  std::string Provider(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(provider_port_) + path;
  }
  // Parsing without exceptions turns an unreadable file into a discarded value, and Ott then gives
  // an empty object, so value() lookups fall back to their defaults.
  json File() const { return json::parse(ReadFile(dir_ / "vexa.conf"), nullptr, false); }
  json Ott() const {
    json f = File();
    return f.is_discarded() ? json::object() : f.value("ott", json::object());
  }
  std::string Err() const { return ReadFile(dir_ / "vexa.err"); }

  // These credentials match the users and password written by Start.
  const std::string admin_ = "Basic " + Base64("admin:secret");
  const std::string watcher_ = "Basic " + Base64("watcher:secret");
  std::unique_ptr<support::TempDir> tmp_;
  std::unique_ptr<support::Child> service_, provider_;
  fs::path dir_;
  uint16_t api_port_ = 0, ott_port_ = 0, provider_port_ = 0;
};

// The existing receiver and channel the fixture collides with.
json ExistingOtt() {
  // The receiver's source equals the address of the fixture's "Existing Source", and the channel's
  // path is the one proposed for "Existing Channel". Both are disabled, so nothing plays.
  return {{"receivers",
           {{"existing",
             {{"enable", false}, {"name", "Existing"}, {"source", "http://src.example/existing.ts"}}}}},
          {"channels",
           {{"existingchannel/main", {{"enable", false}, {"name", "Existing"}, {"receiver", "existing"}}}}}};
}

TEST_F(M3u, PreviewAndImportFromAProviderServer) {
  ASSERT_NO_FATAL_FAILURE(Start(ExistingOtt()));
  // A fresh configuration holds kCounter before any preview has numbered a path.
  ASSERT_EQ(Ott().value("channel_path_counter", 0), kCounter);

  // Preview by URL: every entry in order, titles after the quoted commas, proposed paths.
  Response got = Preview(Provider("/channels.m3u"));
  ASSERT_EQ(got.status, 200) << got.body << Err();
  json list = json::parse(got.body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << got.body;
  ASSERT_EQ(list.size(), 50u);
  // The first forty entries come back exactly, each with an empty id and a path made from the
  // lowercased letters and digits of its name.
  for (int i = 1; i <= 40; ++i) {
    const json& e = list[i - 1];
    EXPECT_EQ(e, json({{"id", ""},
                       {"name", "Channel " + std::to_string(i)},
                       {"channel_path", "channel" + std::to_string(i)},
                       {"address", "http://src.example/live/" + std::to_string(i) + "/index.m3u8"}}));
  }
  struct Want {
    std::string name, path, address;
  };
  // Two entries get numbered paths from the counter instead of paths from their names. The others
  // lose their spaces and punctuation, except that "." and "_" become "-", as in radio-one-fm.
  const Want tail[] = {
      {"TV 1", "a0cd", "udp://@239.1.1.1:1234"},
      {"N1", "a0ce", "udp://@239.1.1.2:1234"},
      {"Breaking, Live, 24", "breakinglive24", "http://src.example/live/breaking/index.m3u8"},
      {"Sport Extra", "sportextra", "http://src.example/live/5/index.m3u8"},
      {"Channel 7", "channel7", "http://src.example/live/channel7-backup/index.m3u8"},
      {"Existing Source", "existingsource", "http://src.example/existing.ts"},
      {"Existing Channel", "existingchannel", "http://src.example/existing-channel.ts"},
      {"No Address", "noaddress", ""},
      {"Radio.One_FM", "radio-one-fm", "http://src.example/radio/one.mp3"},
      {"Radio Two", "radiotwo", "http://src.example/radio/two.mp3"},
  };
  for (size_t i = 0; i < std::size(tail); ++i) {
    const json& e = list[40 + i];
    EXPECT_EQ(e["name"], tail[i].name) << i;
    EXPECT_EQ(e["channel_path"], tail[i].path) << i;
    EXPECT_EQ(e["address"], tail[i].address) << i;
  }
  // The two numbered paths advance the stored counter by two, so even a preview rewrites the
  // configuration.
  EXPECT_EQ(Ott()["channel_path_counter"], kCounter + 2);

  // An observer may not make the service fetch; the same file uploaded numbers on.
  EXPECT_EQ(Preview(Provider("/channels.m3u"), watcher_).status, 403);
  const std::string fixture = ReadFile(fs::path(VEXA_SOURCE_DIR) / "tests/m3u/channels.m3u");
  Response uploaded = Call("POST", "/api/ott/receiver/importm3u", "\"" + Base64(fixture) + "\"", watcher_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  json again = json::parse(uploaded.body, nullptr, false);
  ASSERT_EQ(again.size(), 50u);
  // The numbering continues from the stored counter: a0cf and a0cg here, leaving it at kCounter +
  // 4. Entries with named paths come out the same as in the first preview.
  EXPECT_EQ(again[40]["channel_path"], "a0cf");
  EXPECT_EQ(again[41]["channel_path"], "a0cg");
  EXPECT_EQ(again[42], list[42]);
  EXPECT_EQ(Ott()["channel_path_counter"], kCounter + 4);
  // A provider's whole list is larger than the other management requests may be.
  std::string large = "#EXTM3U\n";
  // Three thousand entries make well over 150 KiB, which the size assertion confirms before the
  // upload is tried.
  for (int i = 0; i < 3000; ++i)
    large += "#EXTINF:-1 group-title=\"Bulk\",Bulk Channel " + std::to_string(i) + "\nhttp://bulk.example/" +
             std::to_string(i) + ".ts\n";
  ASSERT_GT(large.size(), 150u * 1024);
  Response bulk = Call("POST", "/api/ott/receiver/importm3u", "\"" + Base64(large) + "\"");
  ASSERT_EQ(bulk.status, 200) << bulk.body.substr(0, 200);
  json bulkList = json::parse(bulk.body, nullptr, false);
  ASSERT_EQ(bulkList.size(), 3000u);
  // Every bulk name is distinct and has letters, so even the last entry gets a path from its name.
  EXPECT_EQ(bulkList[2999]["channel_path"], "bulkchannel2999");

  // Import what has an address, keyed in playlist order.
  json body = json::object();
  // Keys are zero-padded below ten ("e01" … "e50") because a JSON object here is sorted by key, so
  // sorting keeps playlist order. "No Address" is list[47], key e48, and is left out, which leaves
  // 49 entries.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]["address"] == "") continue;
    const std::string key = (i + 1 < 10 ? "e0" : "e") + std::to_string(i + 1);
    json item = list[i];
    item["id"] = key;
    body[key] = item;
  }
  ASSERT_EQ(body.size(), 49u);
  Response imported = Call("PUT", "/api/ott/receiver/importm3u", body.dump());
  ASSERT_EQ(imported.status, 200) << imported.body << Err();
  json skipped = json::parse(imported.body, nullptr, false);
  ASSERT_TRUE(skipped.is_object()) << imported.body;
  // The skipped entries come back as an object with two lists, one for channels that already exist
  // and one for receivers that already exist.
  EXPECT_EQ(skipped.size(), 2u);
  // "Channel 7" again (a path of this request) and "Existing Channel"; "Sport Extra" (the
  // address of Channel 5) and "Existing Source".
  EXPECT_EQ(skipped["Channel(s) already exists"], json::array({body["e45"], body["e47"]})) << imported.body;
  EXPECT_EQ(skipped["Receiver(s) already exists"], json::array({body["e44"], body["e46"]})) << imported.body;

  json ott = Ott();
  // 49 sent, less 4 skipped, makes 45 new channels, plus the existing one for 46. The same count
  // holds for receivers.
  ASSERT_EQ(ott["channels"].size(), 46u) << ott.dump(2);
  ASSERT_EQ(ott["receivers"].size(), 46u);
  std::set<std::string> skippedKeys = {"e44", "e45", "e46", "e47"};
  for (const auto& [key, item] : body.items()) {
    if (skippedKeys.contains(key)) continue;
    // Each imported channel is "<path>/main" and disabled. Its new receiver has a random version-4
    // UUID for an id, as the regex's version digit "4" and variant digit in [89ab] require, and
    // that receiver's source is the entry's address.
    const std::string id = item["channel_path"].get<std::string>() + "/main";
    SCOPED_TRACE(id);
    ASSERT_TRUE(ott["channels"].contains(id));
    const json& ch = ott["channels"][id];
    EXPECT_EQ(ch["enable"], false);
    EXPECT_EQ(ch["name"], item["name"]);
    const std::string rid = ch.value("receiver", "");
    EXPECT_TRUE(std::regex_match(
        rid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << rid;
    ASSERT_TRUE(ott["receivers"].contains(rid));
    EXPECT_EQ(ott["receivers"][rid]["enable"], false);
    EXPECT_EQ(ott["receivers"][rid]["source"], item["address"]);
  }
  // The channel that was there keeps its receiver; the first "Channel 7" has its own address.
  EXPECT_EQ(ott["channels"]["existingchannel/main"]["receiver"], "existing");
  // The first "Channel 7" (e07) was imported with its own address; only its duplicate, e45, was
  // skipped.
  EXPECT_EQ(ott["receivers"][ott["channels"]["channel7/main"]["receiver"].get<std::string>()]["source"],
            "http://src.example/live/7/index.m3u8");
  // Nothing was started.
  EXPECT_EQ(Err().find("[channel1/main]"), std::string::npos) << Err();
}

// Every refused preview must answer with the given status and exact text and leave the
// configuration untouched.
TEST_F(M3u, ImportRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start(ExistingOtt()));
  const std::string before = ReadFile(dir_ / "vexa.conf");
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"file:///etc/passwd", 422, "protocol not allowed"},
      {Provider("/tofile"), 422, "protocol not allowed"},
      {Provider("/hop/3"), 422, "Number of redirects hit maximum amount"},
      {Provider("/missing"), 422, "404 Not Found"},
      {Provider("/big"), 422, "response body too large"},
      {Provider("/slow"), 422, "deadline exceeded"},  // 15 s
      {"not a url", 400, ""},
  };
  for (const Case& c : cases) {
    Response r = Preview(c.url);
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.url;
    }
    EXPECT_EQ(r.body.find("db-7"), std::string::npos);
  }
  // The file is compared byte for byte, so none of the refusals may have advanced the path
  // counter.
  EXPECT_EQ(ReadFile(dir_ / "vexa.conf"), before);

  // Three redirects are followed.
  Response hops = Preview(Provider("/hop/2"));
  EXPECT_EQ(hops.status, 200) << hops.body;
  EXPECT_EQ(json::parse(hops.body, nullptr, false).size(), 50u);

  // 300 entries preview, but an import of more than 256 is refused whole.
  Response many = Preview(Provider("/many.m3u"));
  ASSERT_EQ(many.status, 200) << many.body;
  json list = json::parse(many.body, nullptr, false);
  ASSERT_EQ(list.size(), 300u);
  json body = json::object();
  for (size_t i = 0; i < list.size(); ++i) body[std::to_string(i)] = list[i];
  // The snapshot is taken after the 300-entry preview, which may itself rewrite the file; the
  // refused import must then change nothing.
  const std::string counted = ReadFile(dir_ / "vexa.conf");
  Response refused = Call("PUT", "/api/ott/receiver/importm3u", body.dump());
  // 300 entries exceed the limit of 256, so nothing is imported and only the existing channel
  // remains.
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "The maximum number of receivers and channels is 256");
  EXPECT_EQ(ReadFile(dir_ / "vexa.conf"), counted);
  EXPECT_EQ(Ott()["channels"].size(), 1u);

  EXPECT_EQ(Call("PUT", "/api/ott/receiver/importm3u", body.dump(), watcher_).status, 403);
  // An upload with no body at all is answered 422 with its own message.
  Response empty = Call("POST", "/api/ott/receiver/importm3u", "");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, "Empty file");
}

TEST_F(M3u, ExportParsesBackAndItsCatchupAddressPlays) {
  const fs::path archive = dir_ / "archive";
  // "live" has an archive storage and a logo containing quotes, while "plain" has neither storage
  // nor tvg_id, so the two must come out with different attributes.
  ASSERT_NO_FATAL_FAILURE(Start({
      {"hlsaccess", {{"segment_duration", 2}, {"segment_playlist_count", 6}, {"pause_storage_duration", 30}}},
      {"receivers",
       {{"loop",
         {{"enable", true},
          {"name", "Loop"},
          {"source", std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts"}}},
        {"idle", {{"enable", false}, {"name", "Idle"}, {"source", "udp://239.9.9.9:1234"}}}}},
      {"storages", {{"arch", {{"duration", 30}, {"local", archive.string()}}}}},
      {"channels",
       {{"live/main",
         {{"enable", true},
          {"name", "Live"},
          {"storage", "arch"},
          {"receiver", "loop"},
          {"tvg_id", 101},
          {"tvg_logo", "http://logos.example/live \"one\".png"}}},
        {"plain/main",
         {{"enable", false}, {"name", "Plain"}, {"receiver", "idle"}, {"tvg_logo", "http://l/p.png"}}}}},
  }));
  const std::string liveUrl = "http://127.0.0.1:" + std::to_string(ott_port_) + "/live/index.m3u8";
  // Export is open to the observer. Entry "gone" names no configured channel, and its name and
  // address carry CR LF, which must not split the output: the injected "#EXTINF" has to stay
  // inside one address line.
  const json request = {
      {"3",
       {{"id", "plain"},
        {"name", "Plain, with \"quotes\""},
        {"address", "http://ott.example/plain/index.m3u8?token=t"}}},
      {"1", {{"id", "live"}, {"name", "Live"}, {"address", liveUrl}}},
      {"2",
       {{"id", "gone"}, {"name", "Two\r\nLines"}, {"address", "http://ott.example/gone\r\n#EXTINF:-1,x"}}},
  };
  Response got = Call("PUT", "/api/ott/channel/exportm3u", request.dump(), watcher_);
  ASSERT_EQ(got.status, 200) << got.body;
  std::string header;
  std::vector<Entry> entries = ParseM3U(got.body, &header);
  EXPECT_EQ(header, "#EXTM3U");
  ASSERT_EQ(entries.size(), 3u) << got.body;
  // Ordered by group id: gone, live, plain.
  EXPECT_EQ(entries[0].title, " Two  Lines");
  EXPECT_EQ(entries[0].address, "http://ott.example/gone%0D%0A#EXTINF:-1,x");
  // With no configured channel behind "gone", no attributes are written.
  EXPECT_TRUE(entries[0].attrs.empty());
  EXPECT_EQ(entries[1].title, " Live");
  EXPECT_EQ(entries[1].address, liveUrl);
  // The quotes in the logo URL are percent-encoded so that they cannot end the attribute. The
  // catch-up attributes appear only because this channel has a storage.
  EXPECT_EQ(entries[1].attrs, (std::map<std::string, std::string>{
                                  {"tvg-id", "101"},
                                  {"tvg-logo", "http://logos.example/live %22one%22.png"},
                                  {"catchup", "append"},
                                  {"catchup-days", "1"},  // 30 hours keep one whole day
                                  {"catchup-source", "?start=${start}"},
                              }));
  EXPECT_EQ(entries[2].title, " Plain, with \"quotes\"");
  EXPECT_EQ(entries[2].address, "http://ott.example/plain/index.m3u8?token=t");
  // A channel without storage or tvg_id exports its logo alone.
  EXPECT_EQ(entries[2].attrs, (std::map<std::string, std::string>{{"tvg-logo", "http://l/p.png"}}));

  // The catch-up address as a player builds it, some seconds into the archive.
  ASSERT_TRUE(Eventually(
      [&] {
        // The archive starts recording only once the live playlist answers.
        auto r = support::Exchange(
            ott_port_, "GET /live/index.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return r && r->status == 200;
      },
      30s, 500ms))
      << Err();
  // start is the moment the channel became ready, and twelve seconds later the archive holds
  // several 2-second segments after it.
  const auto since = std::chrono::system_clock::now();
  std::this_thread::sleep_for(12s);  // an archive of some segments
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  std::string source = entries[1].attrs["catchup-source"];
  // "${start}" is eight characters long. Replacing it gives liveUrl + "?start=" followed by the
  // epoch seconds, the address a player would request.
  source.replace(source.find("${start}"), 8, std::to_string(start));
  const std::string address = entries[1].address + source;
  const fs::path played = dir_ / "catchup.ts";
  // Three seconds are copied without re-encoding, so ffmpeg has to read real archived segments
  // through the catch-up address.
  support::RunResult ff = support::RunProgram({Which("ffmpeg"), "-nostdin", "-v", "error", "-i", address,
                                               "-t", "3", "-c", "copy", "-f", "mpegts", played.string()},
                                              dir_, 60s);
  ASSERT_EQ(ff.code, 0) << address << "\n" << ff.err << Err();
  support::RunResult probe =
      support::RunProgram({Which("ffprobe"), "-v", "error", "-show_entries", "format=duration", "-of",
                           "default=nw=1:nk=1", played.string()},
                          dir_, 30s);
  ASSERT_EQ(probe.code, 0) << probe.err;
  // A duration of at least two seconds shows that the archive delivered media rather than an empty
  // playlist.
  EXPECT_GE(std::atof(probe.out.c_str()), 2.0) << probe.out;
}

}  // namespace
