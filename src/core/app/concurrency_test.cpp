// Changes of every kind made at once from several threads: each file the store writes must be
// one whole configuration, the outcome of some serial order of the changes.
//
// Each stream of changes runs on its own thread and leaves a trace that tells how far the stream
// had got: users "u0", "u1", ... are created disabled and then enabled; the ott server's
// connlimit, server_tokens and external_name all carry the number of the settings change; the
// channel changes add "grp/c0", "grp/c1", ... and set channel_path_counter to match in the same
// change. A file that mixes two moments (a half-copied server, a counter that disagrees with its
// channels, a user that skips one) is torn; a stream that goes backwards between two files
// breaks the store's order.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/app/app.h"
#include "core/config/store.h"
#include "core/server/web/app.h"

namespace vexa::core::app {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;

constexpr int kChanges = 30;                    // per stream
constexpr std::int64_t kFirstCounter = 467005;  // what loading puts into channel_path_counter

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How far each stream had got in one file; nullopt fields when the file breaks a stream's rule.
struct Progress {
  int users = 0;  // users created
  bool last_enabled = true;
  int server = 0;    // settings changes of the ott server
  int channels = 0;  // channels added
};

// Reads one saved file; the failure says what is wrong with it.
Result<Progress> Check(const std::string& text) {
  json::Value doc;
  if (Status s = json::Decode(text, doc); !s.ok()) return Error::Wrap("does not parse", s.error());
  Progress p;

  const json::Value& users = doc["users"];
  for (; users.contains("u" + std::to_string(p.users)); ++p.users) {
  }
  if (users.size() != static_cast<size_t>(p.users)) return Error("the users skip one");
  for (int i = 0; i < p.users; ++i) {
    const json::Value& u = users["u" + std::to_string(i)];
    if (u.value("token", std::string()).find(':') == std::string::npos) return Error("user without password");
    bool enabled = u.value("enable", false);
    if (!enabled && i + 1 < p.users)
      return Error("user u" + std::to_string(i) + " created after it was left disabled");
    if (i + 1 == p.users) p.last_enabled = enabled;
  }

  const json::Value& ott_server = doc["servers"]["ott"];
  p.server = static_cast<int>(ott_server.value("connlimit", std::int64_t{0}));
  std::string tokens = ott_server.value("server_tokens", std::string());
  std::string name = ott_server.value("external_name", std::string());
  std::string want = p.server == 0 ? "" : std::to_string(p.server);
  if (tokens != (want.empty() ? "" : "s" + want) || name != (want.empty() ? "" : "e" + want))
    return Error("torn server settings: connlimit " + std::to_string(p.server) + ", server_tokens \"" +
                 tokens + "\", external_name \"" + name + "\"");

  const json::Value& ott = doc["ott"];
  const json::Value channels = ott.value("channels", json::Value::object());
  for (; channels.contains("grp/c" + std::to_string(p.channels)); ++p.channels) {
  }
  if (channels.size() != static_cast<size_t>(p.channels)) return Error("the channels skip one");
  std::int64_t counter = ott.value("channel_path_counter", std::int64_t{0});
  if (counter != kFirstCounter + p.channels)
    return Error("torn channel change: " + std::to_string(p.channels) + " channels, counter " +
                 std::to_string(counter));
  return p;
}

class ConcurrentChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-concurrency-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "svc.conf").string();
    std::ofstream(path_) << "{\"service_name\": \"\"}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(ConcurrentChanges, EverySavedFileIsOneSerialOrderOfTheChanges) {
  struct Case {
    const char* name;
    bool replace;  // a whole-configuration upload lands in the middle of the changes
  };
  const Case cases[] = {{"changes only", false}, {"with an upload", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = App::NewApp(path_, [] {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    App& app = **loaded;

    // The application's managers, wired to a store that also keeps every text it writes, in
    // the order it wrote them.
    std::vector<std::string> written;
    config::Store store(path_, [&] {
      std::string text = json::EncodeIndent(app);
      written.push_back(text);
      return text;
    });
    config::ApplyFunc apply = [&store](const config::Change& change) { return store.Apply(change); };
    app.users->Start(apply);
    app.servers->SetApply(apply);
    app.ott->SetApply(apply);
    auto settings = web::App::New();
    app.servers->RegisterApiHandlers(*settings, {});

    std::atomic<int> created{0}, enabled{0}, done_server{0}, done_channels{0};
    std::atomic<bool> replaced{false};
    const std::string refused = "app save: the configuration has been replaced; restart pending";
    std::mutex failures_mu;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
      std::lock_guard lock(failures_mu);
      failures.push_back(std::move(what));
    };
    // A change that did not succeed is only right when the upload came first.
    auto stopped = [&](const std::string& error) {
      if (!replaced.load() || error.find(refused) == std::string::npos) fail("refused: " + error);
      return true;
    };

    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      const user::RequestUser admin{"root", {.enable = true, .role = user::Role::admin}};
      for (int i = 0; i < kChanges; ++i) {
        std::string id = "u" + std::to_string(i);
        user::ChangeResult r = app.users->Create({id, "pw", {.enable = false, .role = user::Role::observer}});
        if (!r.ok() && stopped(r.save_error)) return;
        created = i + 1;
        r = app.users->Update(id, {.enable = true, .role = std::nullopt}, admin);
        if (!r.ok() && stopped(r.save_error)) return;
        enabled = i + 1;
        r = app.users->SetPassword(id, "pw" + std::to_string(i));
        if (!r.ok() && stopped(r.save_error)) return;
      }
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kChanges; ++i) {
        web::RequestData r;
        r.method = "PUT";
        r.target = "/api/server?id=ott";
        r.body = "{\"listen\": \"127.0.0.1:0\", \"connlimit\": " + std::to_string(i) +
                 ", \"server_tokens\": \"s" + std::to_string(i) + "\", \"external_name\": \"e" +
                 std::to_string(i) + "\"}";
        r.headers.push_back({"Content-Type", "application/json"});
        r.remote_ip = "127.0.0.1";
        web::ResponseData res = settings->Handle(std::move(r));
        // The route answers a change it could not record with a bare 500.
        if (res.status != 204 &&
            stopped(res.status == 500 ? refused : "status " + std::to_string(res.status)))
          return;
        done_server = i;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        Status s = app.ott->Change([i](ott::Config& cfg) -> Result<bool> {
          ott::Channel ch;
          ch.name = "c" + std::to_string(i);
          cfg.channels["grp/c" + std::to_string(i)] = ch;
          cfg.channel_path_counter = kFirstCounter + i + 1;
          return true;
        });
        if (!s.ok() && stopped(s.error().Text())) return;
        done_channels = i + 1;
      }
    });
    std::string upload;
    if (c.replace) {
      threads.emplace_back([&] {
        // Waits until the streams are under way, then uploads a configuration of its own.
        while (store.Recorded() < static_cast<std::uint64_t>(kChanges)) std::this_thread::yield();
        App next;
        next.service_name = "uploaded";
        upload = json::EncodeIndent(next);
        replaced = true;
        if (Status s = store.Replace(upload); !s.ok()) fail("upload: " + s.error().Text());
      });
    }
    threads.clear();  // joins
    for (const std::string& f : failures) ADD_FAILURE() << f;

    // Every text written is whole, and no stream goes backwards from one text to the next.
    ASSERT_FALSE(written.empty());
    Progress last;
    for (size_t n = 0; n < written.size(); ++n) {
      Result<Progress> p = Check(written[n]);
      ASSERT_TRUE(p.ok()) << "file " << n << ": " << p.error().Text() << "\n" << written[n];
      EXPECT_GE(p->users, last.users) << "file " << n;
      EXPECT_GE(p->server, last.server) << "file " << n;
      EXPECT_GE(p->channels, last.channels) << "file " << n;
      last = *p;
    }
    EXPECT_EQ(written.size(), store.Recorded());
    // Each stream's last success is in the last file written, and nothing after it.
    EXPECT_EQ(last.users, created.load());
    EXPECT_EQ(last.last_enabled, enabled.load() == created.load());
    EXPECT_EQ(last.server, done_server.load());
    EXPECT_EQ(last.channels, done_channels.load());
    if (!c.replace) {
      // Every change succeeded; the last text written is the file on disk.
      EXPECT_EQ(written.size(), static_cast<size_t>(5 * kChanges));
      EXPECT_EQ(created.load(), kChanges);
      EXPECT_EQ(done_server.load(), kChanges);
      EXPECT_EQ(done_channels.load(), kChanges);
      EXPECT_EQ(ReadFile(path_), written.back());
    } else {
      // The upload is the file, and no change was written after it.
      EXPECT_EQ(ReadFile(path_), upload);
      EXPECT_EQ(ReadFile(path_ + ".backup"), upload);
    }
    fs::remove(path_ + ".backup");
    std::ofstream(path_) << "{\"service_name\": \"\"}";
  }
}

}  // namespace
}  // namespace vexa::core::app
