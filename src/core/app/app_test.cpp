/*
 * Tests App's loading, saving and running in a fresh temporary directory for each test, with a
 * config file and its ".backup" next to it. Loading goes through NewApp with a restart function
 * that only counts calls, and a log capture records what was logged. The tests cover filling and
 * writing defaults, byte-exact round trips of a full fixture, changes being written at once or
 * refused when the file cannot take them, restoring from the backup, upgrading legacy channel
 * addresses, and starting and stopping the servers on real loopback sockets.
 */
#include "core/app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "base/testing/testing.h"
#include "base/version.h"
#include "core/server/web/testing/client.h"

namespace vexa::core::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the fixture checks rely on.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& path, const std::string& text) {
  // Truncates any existing file.
  std::ofstream(path) << text;
}

mode_t Mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // Keeps only the permission bits and drops the file type.
  return st.st_mode & 07777;
}

const std::string kFullFixture = std::string(VEXA_SOURCE_DIR) + "/testdata/config/full.conf";

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, hence the writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "vexa-app-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "svc.conf").string();
    backup_ = path_ + ".backup";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Result<std::unique_ptr<App>> Load() {
    return App::NewApp(path_, [this] { ++restarts_; });
  }

  fs::path dir_;
  std::string path_, backup_;
  // Collects everything logged during a test; tests that expect a clean load compare it to "".
  base::testing::LogCapture logs_capture_;
  int restarts_ = 0;
};

// A file with only a service name gets both default servers, the counter, the HLS and storage
// defaults and the current version. The file and its backup are then written with identical text
// and owner-only permissions.
TEST_F(AppTest, MinimalFileIsCompletedAndRewritten) {
  Write(path_, "{\"service_name\": \"svc\"}");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_EQ((*app)->version, base::Version());
  EXPECT_EQ((*app)->GetPath(), path_);
  // The key order follows to_json, and the values are the defaults: 467005, 3, 8, 30 and 2048.
  const std::string want =
      "{\n"
      "    \"service_name\": \"svc\",\n"
      "    \"servers\": {\n"
      "        \"api\": {\n"
      "            \"listen\": \":8100\",\n"
      "            \"serve\": \"api\"\n"
      "        },\n"
      "        \"ott\": {\n"
      "            \"listen\": \"127.0.0.1:0\",\n"
      "            \"serve\": \"ott\"\n"
      "        }\n"
      "    },\n"
      "    \"users\": {},\n"
      "    \"ott\": {\n"
      "        \"channel_path_counter\": 467005,\n"
      "        \"hlsaccess\": {\n"
      "            \"media_access\": \"\",\n"
      "            \"vod_access\": \"\",\n"
      "            \"index\": \"\",\n"
      "            \"segment_duration\": 3,\n"
      "            \"segment_playlist_count\": 8,\n"
      "            \"pause_storage_duration\": 30\n"
      "        },\n"
      "        \"storage_common_settings\": {\n"
      "            \"disk_space_threshold_mb\": 2048\n"
      "        }\n"
      "    },\n"
      "    \"version\": \"" +
      base::Version() +
      "\"\n"
      "}\n";
  EXPECT_EQ(Read(path_), want);
  EXPECT_EQ(Read(backup_), want);
  // The file holds password hashes: owner only.
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(backup_), 0600u);
  // Nothing is logged, because the first decode succeeded.
  EXPECT_EQ(logs_capture_.All(), "");
}

// Each default fills only what is missing: the api entry keeps ":9000" and an empty serve, the ott
// server is added whole, the counter 5 is kept, and only the two zero HLS fields get 8 and 30.
TEST_F(AppTest, PartialSettingsGetOnlyTheMissingDefaults) {
  Write(path_, R"({"ott": {"channel_path_counter": 5, "hlsaccess": {"segment_duration": 10},
                  "storage_common_settings": {"disk_space_threshold_mb": 0}},
                  "servers": {"api": {"listen": ":9000"}}})");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  EXPECT_EQ(a.servers->Api()->listen, ":9000");
  EXPECT_EQ(a.servers->Api()->serve, "");
  EXPECT_EQ(a.servers->Ott()->listen, "127.0.0.1:0");
  const ott::Config c = a.ott->Snapshot();
  EXPECT_EQ(c.channel_path_counter, 5);
  EXPECT_EQ(c.hlsaccess->segment_duration, 10);
  EXPECT_EQ(c.hlsaccess->segment_playlist_count, 8);
  EXPECT_EQ(c.hlsaccess->pause_storage_duration, 30);
  // Present settings are left as they are, even at zero.
  EXPECT_EQ(c.storage_common_settings->disk_space_threshold_mb, 0);
}

// The fixture needs no defaults or upgrades, so nothing is saved: the text is unchanged and no
// backup exists.
TEST_F(AppTest, CompleteFileIsNotRewritten) {
  const std::string text = Read(kFullFixture);
  ASSERT_FALSE(text.empty());
  Write(path_, text);
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_EQ(Read(path_), text);
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ((*app)->service_name, "vexa-full");
}

TEST_F(AppTest, FullConfigurationRoundTripsByteForByte) {
  const std::string text = Read(kFullFixture);
  // Decoding directly, without NewApp, applies no defaults or upgrades, so encoding must reproduce
  // the fixture exactly.
  App a;
  Status s = json::Decode(text, a);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(json::EncodeIndent(a), text);

  // Saved by a loaded application, only the version differs.
  Write(path_, text);
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  ASSERT_TRUE((*app)->save().ok());
  // NewApp sets the version, so the expected text is the fixture with only its version value
  // replaced.
  std::string want = std::regex_replace(text, std::regex("\"version\": \"[^\"]*\""),
                                        "\"version\": \"" + base::Version() + "\"");
  EXPECT_EQ(Read(path_), want);
  EXPECT_EQ(Read(backup_), want);
}

TEST_F(AppTest, ChangesThatAreTakenBackWriteTheFileBackByteForByte) {
  // A file as this version writes it: loading changes nothing in it.
  const std::string text = std::regex_replace(Read(kFullFixture), std::regex("\"version\": \"[^\"]*\""),
                                              "\"version\": \"" + base::Version() + "\"");
  Write(path_, text);
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  ASSERT_TRUE(a.save().ok());
  ASSERT_EQ(Read(path_), text);

  // A change that changes nothing writes nothing.
  fs::remove(path_);
  ASSERT_TRUE(a.ott->Change([](ott::Config&) -> Result<bool> { return false; }).ok());
  EXPECT_FALSE(fs::exists(path_));
  Write(path_, text);

  // Each change is in the file at once; taken back, the file is what it was.
  ASSERT_TRUE(a.users->Create({"op", "pw", {.enable = true, .role = user::Role::observer}}).ok());
  EXPECT_NE(Read(path_).find("\"op\": {"), std::string::npos);
  ASSERT_TRUE(a.users->Delete("op").ok());
  EXPECT_EQ(Read(path_), text);

  ott::Channel extra;
  extra.name = "Extra";
  ASSERT_TRUE(a.ott
                  ->Change([&extra](ott::Config& c) -> Result<bool> {
                    c.channels["extra/hd"] = extra;
                    return true;
                  })
                  .ok());
  EXPECT_NE(Read(path_).find("\"extra/hd\""), std::string::npos);
  ASSERT_TRUE(
      a.ott->Change([](ott::Config& c) -> Result<bool> { return c.channels.erase("extra/hd") == 1; }).ok());
  EXPECT_EQ(Read(path_), text);
  EXPECT_EQ(Read(backup_), text);
}

TEST_F(AppTest, AChangeTheFileCannotTakeIsNotInForce) {
  Write(path_, Read(kFullFixture));
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  const std::string before = json::EncodeIndent(a);
  // A path in a directory that does not exist makes every write fail.
  a.SetPath((dir_ / "gone" / "svc.conf").string());

  user::ChangeResult r = a.users->Create({"op", "pw", {.enable = true, .role = user::Role::observer}});
  // The user change reports kSaveFailed with an "app save: " error, and the user is not kept.
  EXPECT_EQ(r.outcome, user::ChangeResult::kSaveFailed);
  EXPECT_EQ(r.save_error.rfind("app save: ", 0), 0u) << r.save_error;
  EXPECT_FALSE(a.users->Get("op").has_value());

  Status s = a.ott->Change([](ott::Config& c) -> Result<bool> {
    c.channels.clear();
    c.disable_hls = false;
    return true;
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("app save: ", 0), 0u) << s.error().Text();
  // The fixture's three channels survive the refused change that cleared them.
  EXPECT_EQ(a.ott->Snapshot().channels.size(), 3u);
  EXPECT_EQ(json::EncodeIndent(a), before) << "memory holds what the file holds";
}

TEST_F(AppTest, DamagedFileIsRestoredFromBackup) {
  const std::string good = Read(kFullFixture);
  Write(backup_, good);
  Write(path_, "{\n    \"service_name\": \"x\",\n    \"servers\" {}\n}\n");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_EQ((*app)->service_name, "vexa-full");
  EXPECT_EQ(Read(path_), good);
  // The whole capture must be exactly one error line: a timestamp with microseconds, the source
  // file, and the path with its dots escaped.
  std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} app\\.cpp:\\d+: \\[Error\\] app config: config " +
      std::regex_replace(path_, std::regex("[.]"), "\\.") +
      ": syntax error at line 3, column 14: [^\n]*\\. Attempt to restore\\.\\.\\.\n");
  EXPECT_TRUE(std::regex_match(logs_capture_.All(), line)) << logs_capture_.All();
}

TEST_F(AppTest, RestoreFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> file, backup;
    std::string want;
  };
  // Missing both files fails to open the backup. An empty backup is refused by copyConfig. A
  // backup that copies but holds "ott": 7 fails the second decode at column 8.
  const Case cases[] = {
      {"missing both", std::nullopt, std::nullopt,
       "copyConfig from " + backup_ + ": open " + backup_ + ": no such file or directory"},
      {"empty backup", std::string("{"), std::string(""), "copyConfig from " + backup_ + ". Size is ZERO"},
      {"damaged backup", std::string("{"), std::string("{\"ott\": 7}"),
       "config " + path_ +
           ": value error at line 1, column 8: cannot unmarshal number into value of type object"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    fs::remove(backup_);
    if (c.file) Write(path_, *c.file);
    if (c.backup) Write(backup_, *c.backup);
    // Cleared so that each case's log check sees only its own load.
    logs_capture_.Clear();
    auto app = Load();
    ASSERT_FALSE(app.ok()) << c.name;
    EXPECT_EQ(app.error().Text(), c.want) << c.name;
    EXPECT_NE(logs_capture_.All().find("Attempt to restore..."), std::string::npos) << c.name;
  }
  // The empty backup was not copied over the damaged file.
  fs::remove(path_);
  Write(path_, "{");
  Write(backup_, "");
  ASSERT_FALSE(Load().ok());
  EXPECT_EQ(Read(path_), "{");
}

TEST_F(AppTest, LegacyChannelAddressesBecomeReceivers) {
  // Channel a/hd has an address that no receiver serves, b's address is already r2's source, and c
  // has no address.
  Write(path_, R"({"ott": {
      "channels": {
          "a/hd": {"enable": true, "name": "A", "address": "udp://239.0.0.1:1234"},
          "b": {"name": "B", "address": "udp://239.0.0.2:1234", "receiver": "kept"},
          "c": {"name": "C"}
      },
      "receivers": {"r2": {"enable": false, "name": "R2", "source": "udp://239.0.0.2:1234"}}
  }})");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  const ott::Config c = a.ott->Snapshot();
  // Two receivers: r2 and the one created for a/hd.
  ASSERT_EQ(c.receivers.size(), 2u);
  const std::string& rid = c.channels.at("a/hd").receiver;
  // The new key has the form of a version-4 UUID.
  EXPECT_TRUE(std::regex_match(
      rid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << rid;
  ASSERT_TRUE(c.receivers.count(rid));
  EXPECT_TRUE(c.receivers.at(rid)->enable);
  EXPECT_EQ(c.receivers.at(rid)->name, "A");
  EXPECT_EQ(c.receivers.at(rid)->source, "udp://239.0.0.1:1234");
  EXPECT_EQ(c.channels.at("a/hd").address, "udp://239.0.0.1:1234");
  EXPECT_EQ(c.channels.at("b").receiver, "kept");
  EXPECT_EQ(c.channels.at("c").receiver, "");

  // Loading the saved file again finds every address and creates nothing.
  const std::string saved = Read(path_);
  ASSERT_NE(saved.find(rid), std::string::npos);
  auto again = Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ott->Snapshot().receivers.size(), 2u);
  EXPECT_EQ(Read(path_), saved);
}

TEST_F(AppTest, SaveWritesFileThenBackup) {
  Write(path_, Read(kFullFixture));
  auto app = Load();
  ASSERT_TRUE(app.ok());
  App& a = **app;
  a.service_name = "renamed";
  ASSERT_TRUE(a.save().ok());
  EXPECT_NE(Read(path_).find("\"service_name\": \"renamed\""), std::string::npos);
  EXPECT_EQ(Read(backup_), Read(path_));
  // Only the file and its backup are in the directory: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // A path whose directory is gone: the error names the step, the old backup is untouched.
  const std::string before = Read(backup_);
  a.SetPath((dir_ / "gone" / "svc.conf").string());
  Status s = a.save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "app save: open " + (dir_ / "gone" / "svc.conf").string() + ": no such file or directory");
  EXPECT_EQ(Read(backup_), before);
}

// Whether something accepts connections on the port of `addr` ("ip:port") on loopback.
bool Accepts(const std::string& addr) {
  if (addr.empty()) return false;
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A connection the api server took in just before the stop still has its request answered, and
// the stop returns only after that: the handler uses the managers the service tears down next.
TEST_F(AppTest, StopReturnsOnceTheServersHaveAnsweredTheirLastRequests) {
  using namespace std::chrono_literals;
  // Both servers listen on loopback with port 0, so each gets a free port of its own.
  Write(path_, R"({"servers": {"api": {"serve": "api", "listen": "127.0.0.1:0"},
                               "ott": {"serve": "ott", "listen": "127.0.0.1:0"}}})");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  ASSERT_TRUE(a.Start().ok());
  const std::string api = a.servers->Api()->Addr();
  // The client connects but sends no request yet.
  server::web::testing::RawClient late(static_cast<uint16_t>(std::stoi(api.substr(api.rfind(':') + 1))));
  ASSERT_TRUE(late.Connected());
  // Waits until the server counts the connection as open, so the stop starts after it was taken
  // in.
  ASSERT_TRUE(base::testing::WaitFor([&] { return a.servers->Api()->stats().open == 1; }));

  // Stop runs on another thread so the test can send the request while it is still under way.
  auto stopped = std::async(std::launch::async, [&] { a.Stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout)
      << "the stop returned while its api server still had a connection to answer";
  // The request is sent after the stop began; it must still get an answer, marked "connection:
  // close".
  auto answer = late.Roundtrip(server::web::testing::Get("/api/about"));
  ASSERT_TRUE(answer) << "the request of a connection taken in before the stop went unanswered";
  EXPECT_EQ(answer->Header("connection"), "close");
  stopped.get();
  // Zero kept shutdowns expected once the stop has returned.
  EXPECT_EQ(a.servers->Api()->shutdowns().kept, 0u);
}

TEST_F(AppTest, StartServesStopEndsAndRestartIsRequested) {
  // No service name: no control socket (its own tests cover it), both servers on free ports.
  Write(path_, R"({"servers": {"api": {"serve": "api", "listen": "127.0.0.1:0"},
                               "ott": {"serve": "ott", "listen": "127.0.0.1:0"}}})");
  auto app = Load();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  App& a = **app;
  // The address stays empty until Start has made the server listen.
  EXPECT_EQ(a.servers->Api()->Addr(), "") << "nothing listens before the start";
  ASSERT_TRUE(a.Start().ok());
  const std::string api = a.servers->Api()->Addr(), ott = a.servers->Ott()->Addr();
  ASSERT_NE(api, "");
  ASSERT_NE(ott, "");
  EXPECT_NE(api, ott);
  EXPECT_TRUE(Accepts(api));
  EXPECT_TRUE(Accepts(ott));

  ASSERT_TRUE(a.users->Create({"op", "pw", {.enable = true, .role = user::Role::observer}}).ok());
  EXPECT_NE(Read(path_).find("\"op\": {"), std::string::npos) << "a change while running is saved";

  a.Stop();
  // After Stop, both addresses are cleared and neither port accepts connections.
  EXPECT_EQ(a.servers->Api()->Addr(), "");
  EXPECT_EQ(a.servers->Ott()->Addr(), "");
  EXPECT_FALSE(Accepts(api)) << "the api server still listens after the stop";
  EXPECT_FALSE(Accepts(ott)) << "the ott server still listens after the stop";

  // Stop does not request a restart; RequestRestart calls the function given to NewApp exactly
  // once.
  EXPECT_EQ(restarts_, 0);
  a.RequestRestart();
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace vexa::core::app
