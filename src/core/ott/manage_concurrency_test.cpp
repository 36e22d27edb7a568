// Management changes and viewers at the same time: changes start, stop and move channels and
// switch storages while viewers read the running channels and play through the viewer routes.
// Viewers must never wait behind a change, and after every change the file and what runs agree.
// Meant to be run under ThreadSanitizer as well; every wait is bounded so that a deadlock fails
// the test instead of hanging it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/testing.h"
#include "core/config/change.h"
#include "core/ott/manage.h"
#include "core/ott/manager.h"
#include "core/ott/testing_test.h"
#include "core/server/web/app.h"
#include "core/server/web/status.h"

namespace vexa::core::ott {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;
using namespace std::chrono_literals;
using testing::Body;
using testing::DummyReceiver;
using testing::Feed;
using testing::MakeChannel;
using testing::Request;

// Long enough for a loaded machine under the thread sanitizer; only reached when something hangs.
constexpr auto kHang = 60s;

// The keys the changes play with, each with a pair of receivers of its own to move between.
const std::vector<std::string> kKeys = {"g/a", "g/b", "h/a"};
const std::map<std::string, std::pair<std::string, std::string>> kReceivers = {
    {"g/a", {"ra1", "ra2"}}, {"g/b", {"rb1", "rb2"}}, {"h/a", {"rc1", "rc2"}}};

// The first line of a playlist that starts with `prefix` and ends with `suffix`. (No std::regex:
// compiling one in several threads at once races inside the standard library's locale cache.)
std::string FindUri(const std::string& playlist, std::string_view prefix, std::string_view suffix) {
  std::istringstream in(playlist);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix) && line.ends_with(suffix) && line.size() > prefix.size() + suffix.size())
      return line;
  }
  return "";
}

std::string PathOf(const std::string& uri) {
  auto scheme = uri.find("://");
  return uri.substr(uri.find('/', scheme + 3));
}

// Once the change is written: the storage closes the channel's store, so that nothing writes its
// index again, and the archive goes.
void GiveUpArchive(Tx& tx, const std::shared_ptr<channel::storage::Storage>& storage,
                   const std::string& key) {
  tx.Later([storage, key] { storage->Stop(key); });
  tx.RemoveArchiveLater(storage->local->location, key);
}

class ManageConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexa-manage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "vexa.conf";

    Config c;
    c.hlsaccess = testing::DefaultHls();
    c.receivers["fixed"] = DummyReceiver();
    for (const auto& [key, pair] : kReceivers) {
      c.receivers[pair.first] = DummyReceiver();
      c.receivers[pair.second] = DummyReceiver();
      c.channels[key] = MakeChannel(pair.first);
    }
    c.channels["live/hd"] = MakeChannel("fixed");
    c.storages["s1"] = StorageAt(dir_ / "s1", 1);
    c.storages["s2"] = StorageAt(dir_ / "s2", 2);
    c.channels["g/a"].storage = "s1";
    m_ = std::make_shared<Manager>(std::move(c));
    m_->SetMemoryReader([]() -> Result<uint64_t> { return uint64_t{1} << 40; });
    m_->StartReceivers();
    m_->InitializeChannels(config::ApplyWithSave([this]() -> Status {
      if (failSave_.exchange(false)) return Error("disk full");
      std::ofstream(file_) << json::EncodeIndent(*m_) << "\n";
      return Ok();
    }));
    Rebuild();
    live_ = m_->ActiveChannel("live/hd");
    ASSERT_TRUE(live_);
    Feed(*live_->variant, 6);
  }

  void TearDown() override {
    live_.reset();
    {
      std::lock_guard lock(appMu_);
      app_.reset();
    }
    m_->Stop();
    m_->StopReceivers();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::shared_ptr<channel::storage::Storage> StorageAt(const fs::path& location, int hours) {
    auto s = std::make_shared<channel::storage::Storage>();
    s->duration = hours;
    s->local = std::make_shared<channel::storage::local::LocalStorage>();
    s->local->location = location.string();
    return s;
  }

  // What the ott server does after a change that started or stopped channels: a fresh route
  // table from what runs. Viewers keep whichever table they took.
  void Rebuild() {
    auto app = web::App::New();
    m_->RegisterOttHandlers(*app);
    std::lock_guard lock(appMu_);
    app_ = std::move(app);
  }
  std::shared_ptr<web::App> App() {
    std::lock_guard lock(appMu_);
    return app_;
  }

  // Opens a session on the untouched channel and checks that its playlist and a segment play.
  // Returns the media playlist's path.
  std::string OpenLive(const std::string& ip) {
    auto app = App();
    auto master = Request(*app, "/live/index.m3u8", {}, ip);
    EXPECT_EQ(master.status, 200) << master.body;
    std::string uri = FindUri(master.body, "http://viewer.example:8200/live/hd/", ".m3u8");
    EXPECT_FALSE(uri.empty()) << master.body;
    return uri.empty() ? "" : PathOf(uri);
  }
  void PlayLive(const std::shared_ptr<web::App>& app, const std::string& media, const std::string& ip) {
    auto playlist = Request(*app, media, {}, ip);
    ASSERT_EQ(playlist.status, 200) << media;
    std::string body = Body(playlist);
    std::string segment = FindUri(body, "http://viewer.example:8200/live/hd/", ".ts");
    ASSERT_FALSE(segment.empty()) << body;
    auto seg = Request(*app, PathOf(segment), {}, ip);
    ASSERT_EQ(seg.status, 200) << segment;
    EXPECT_EQ(Body(seg).size(), 10u * 188);
  }

  // The file as last written, parsed; null when there is none yet.
  json::Value File() const {
    std::ifstream in(file_);
    if (!in) return json::Value();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = json::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
  }

  // What runs agrees with the configuration in memory, and the configuration with the file.
  void ExpectRunningMatchesFile() {
    Config c = m_->Snapshot();
    json::Value file = File();
    EXPECT_EQ(json::EncodeCompact(file), json::EncodeCompact(*m_));
    for (const auto& [key, ch] : c.channels) {
      std::shared_ptr<channelInstance> inst = m_->ActiveChannel(key);
      EXPECT_EQ(inst != nullptr, ch.enable) << key;
      if (!inst) continue;
      EXPECT_EQ(inst->config.receiver, ch.receiver) << key;
      EXPECT_EQ(inst->config.storage, ch.storage) << key;
      ASSERT_TRUE(inst->r) << key;
      EXPECT_EQ(inst->r, c.receivers.at(ch.receiver)) << key;
      const bool stored = !ch.storage.empty() && c.storages.contains(ch.storage);
      EXPECT_EQ(inst->storage, stored ? c.storages.at(ch.storage) : nullptr) << key;
    }
  }

  fs::path dir_, file_;
  std::atomic<bool> failSave_{false};
  std::shared_ptr<Manager> m_;
  std::shared_ptr<channelInstance> live_;
  std::mutex appMu_;
  std::shared_ptr<web::App> app_;
};

// A viewer reads and plays while a change holds the channel lock and waits: the change has just
// stopped one channel and moved another, and goes on only once the viewer is done.
TEST_F(ManageConcurrency, ViewersAreServedWhileAChangeHoldsTheChannelLock) {
  std::latch inside(1), release(1);
  std::promise<void> viewerDone;
  std::future<void> viewed = viewerDone.get_future();

  std::thread viewer([&] {
    inside.wait();
    // The stop shows at once; the untouched channels are found and play.
    EXPECT_FALSE(m_->IsChannelActive("g/a"));
    EXPECT_TRUE(m_->IsChannelActive("g/b"));
    EXPECT_TRUE(m_->IsChannelActive("live/hd"));
    EXPECT_EQ(m_->ActiveChannel("live/hd"), live_);
    std::string media = OpenLive("10.0.0.1");
    if (!media.empty()) PlayLive(App(), media, "10.0.0.1");
    viewerDone.set_value();
  });

  std::thread change([&] {
    web::Status s = m_->Manage([&](Tx& tx) -> web::Status {
      tx.Next().channels["g/a"].enable = false;
      tx.Stop("g/a");
      tx.Next().channels["g/b"].receiver = "rb2";
      if (Status moved = tx.Move("g/b", "rb2"); !moved.ok()) return web::HttpError(400, moved.error().Text());
      inside.count_down();
      release.wait();
      return web::Ok();
    });
    EXPECT_TRUE(s.ok()) << s.Message();
  });

  const bool served = viewed.wait_for(kHang) == std::future_status::ready;
  release.count_down();  // also when the viewer hangs, so that the test ends
  change.join();
  viewer.join();
  ASSERT_TRUE(served) << "a viewer waited behind a management change";

  EXPECT_FALSE(m_->IsChannelActive("g/a"));
  ASSERT_TRUE(m_->ActiveChannel("g/b"));
  EXPECT_EQ(m_->ActiveChannel("g/b")->config.receiver, "rb2");
  json::Value file = File();
  EXPECT_FALSE(json::EncodeCompact(file).empty());
  ExpectRunningMatchesFile();
}

// A change that is refused, or whose file cannot be written, puts back every channel it stopped
// or moved while viewers keep reading.
TEST_F(ManageConcurrency, RefusedAndUnwrittenChangesAreTakenBackWhileViewersRead) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread viewer([&] {
    while (!done.load()) {
      for (const auto& key : kKeys) (void)m_->IsChannelActive(key);
      EXPECT_EQ(m_->ActiveChannel("live/hd"), live_);
      reads.fetch_add(1);
    }
  });
  const Config before = m_->Snapshot();
  auto stopAndMove = [&](Tx& tx) {
    tx.Next().channels["g/a"].enable = false;
    tx.Stop("g/a");
    tx.Next().channels["g/b"].receiver = "rb2";
    EXPECT_TRUE(tx.Move("g/b", "rb2").ok());
    tx.Next().storages.erase("s1");
    tx.Next().channels["g/a"].storage.clear();
    tx.SwitchStorage("s1", nullptr);
  };
  web::Status refused = m_->Manage([&](Tx& tx) -> web::Status {
    stopAndMove(tx);
    return web::HttpError(409);
  });
  EXPECT_EQ(refused.Code(), 409);
  failSave_ = true;
  web::Status unwritten = m_->Manage([&](Tx& tx) -> web::Status {
    stopAndMove(tx);
    return web::Ok();
  });
  EXPECT_EQ(unwritten.Code(), 500);
  EXPECT_TRUE(base::testing::WaitFor([&] { return reads.load() > 0; }, kHang));
  done = true;
  viewer.join();

  EXPECT_FALSE(fs::exists(file_)) << "nothing was written";
  Config after = m_->Snapshot();
  EXPECT_EQ(json::EncodeCompact(after), json::EncodeCompact(before));
  for (const auto& key : kKeys) EXPECT_TRUE(m_->IsChannelActive(key)) << key;
  EXPECT_EQ(m_->ActiveChannel("g/b")->config.receiver, "rb1");
  EXPECT_EQ(m_->ActiveChannel("g/a")->storage, after.storages.at("s1"));
  EXPECT_EQ(m_->ActiveChannel("g/a")->config.storage, "s1");
}

// A channel restarted on a storage it never used opens a new archive there. When the change is
// refused, or its file cannot be written, that archive goes with it; the archive the channel
// had before stays.
TEST_F(ManageConcurrency, ATakenBackChangeLeavesNoNewArchive) {
  const fs::path kept = dir_ / "s1" / "g" / "a";
  ASSERT_TRUE(fs::exists(kept / "index.json"));
  auto moveToS2 = [](Tx& tx) -> Status {
    Channel ch = tx.Next().channels.at("g/a");
    ch.storage = "s2";
    tx.Next().channels["g/a"] = ch;
    tx.Stop("g/a");
    return tx.Start("g/a", ch);
  };
  for (const bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite ? "unwritten" : "refused");
    failSave_ = failWrite;
    web::Status s = m_->Manage([&](Tx& tx) -> web::Status {
      Status started = moveToS2(tx);
      EXPECT_TRUE(started.ok()) << started.error().Text();
      EXPECT_TRUE(fs::exists(dir_ / "s2" / "g" / "a")) << "the start opens the new archive";
      if (failWrite) return web::Ok();
      return web::HttpError(409);
    });
    EXPECT_EQ(s.Code(), failWrite ? 500 : 409);
    EXPECT_FALSE(fs::exists(dir_ / "s2" / "g" / "a"));
    EXPECT_FALSE(fs::exists(dir_ / "s2" / "g"));
    EXPECT_TRUE(fs::exists(kept / "index.json"));
    ASSERT_TRUE(m_->IsChannelActive("g/a"));
    EXPECT_EQ(m_->ActiveChannel("g/a")->config.storage, "s1");
  }
  // Written, the new archive stays and is in use.
  ASSERT_TRUE(m_->Manage([&](Tx& tx) -> web::Status {
                  Status started = moveToS2(tx);
                  return started.ok() ? web::Ok() : web::HttpError(400, started.error().Text());
                }).ok());
  EXPECT_TRUE(fs::exists(dir_ / "s2" / "g" / "a" / "index.json"));
}

// Two threads change channels, receivers and storages in random order, some changes refused and
// some not written, while three viewers read the running channels and play the untouched one
// through whichever route table they hold.
TEST_F(ManageConcurrency, ChangesAndViewersRunTogether) {
  constexpr int kChangers = 2, kChangesEach = 30, kViewers = 3;
  std::atomic<int> insideMutation{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> changersLeft{kChangers};
  std::atomic<int> viewerRounds{0};

  auto mutation = [&](std::mt19937& rng) -> Mutation {
    const int kind = static_cast<int>(rng() % 6);
    const std::string key = kKeys[rng() % kKeys.size()];
    const bool refuse = rng() % 8 == 0;
    const int storagePick = static_cast<int>(rng() % 3);
    return [&, kind, key, refuse, storagePick](Tx& tx) -> web::Status {
      if (insideMutation.fetch_add(1) != 0) overlapping.fetch_add(1);
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { n.fetch_sub(1); }
      } leave{insideMutation};
      Channel& ch = tx.Next().channels[key];
      switch (kind) {
        case 0:  // start or stop
          if (tx.Running(key)) {
            ch.enable = false;
            tx.Stop(key);
          } else {
            ch.enable = true;
            if (Status s = tx.Start(key, ch); !s.ok()) return web::HttpError(400, s.error().Text());
          }
          break;
        case 1: {  // move to the other receiver of its pair
          const auto& pair = kReceivers.at(key);
          ch.receiver = ch.receiver == pair.first ? pair.second : pair.first;
          if (tx.Running(key)) {
            if (Status s = tx.Move(key, ch.receiver); !s.ok()) return web::HttpError(400, s.error().Text());
          }
          break;
        }
        case 2: {  // restart on another storage; the old archive goes once written
          static const char* names[] = {"", "s1", "s2"};
          std::string next = names[storagePick];
          if (!next.empty() && !tx.Next().storages.contains(next)) next.clear();
          if (next == ch.storage) return web::Ok();
          const std::string old = ch.storage;
          tx.Stop(key);
          ch.storage = next;
          if (ch.enable) {
            if (Status s = tx.Start(key, ch); !s.ok()) return web::HttpError(400, s.error().Text());
          }
          if (auto it = tx.Current().storages.find(old);
              it != tx.Current().storages.end() && it->second->local)
            GiveUpArchive(tx, it->second, key);
          break;
        }
        case 3: {  // a storage's depth changes: running channels switch to the new record
          const std::string id = storagePick == 0 ? "s1" : "s2";
          auto it = tx.Next().storages.find(id);
          if (it == tx.Next().storages.end()) return web::HttpError(404);
          auto updated = std::make_shared<channel::storage::Storage>(*it->second);
          updated->duration = updated->duration % 5 + 1;
          it->second = updated;
          tx.SwitchStorage(id, updated);
          break;
        }
        case 4: {  // storage s2 goes (its channels to memory only) or comes back
          auto& storages = tx.Next().storages;
          if (storages.contains("s2")) {
            const std::string location = storages.at("s2")->local->location;
            for (auto& [k, c] : tx.Next().channels) {
              if (c.storage != "s2") continue;
              c.storage.clear();
              GiveUpArchive(tx, tx.Current().storages.at("s2"), k);
            }
            storages.erase("s2");
            tx.SwitchStorage("s2", nullptr);
            tx.RemoveLocationLater(location);
          } else {
            storages["s2"] = StorageAt(dir_ / "s2", 2);
            tx.SwitchStorage("s2", storages["s2"]);
          }
          break;
        }
        default:  // only the programme guide: nothing runs differently
          ch.tvg_id = static_cast<int64_t>(rng() % 1000);
          break;
      }
      if (refuse) return web::HttpError(409);
      return web::Ok();
    };
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kChangers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(1234 + t));
      for (int i = 0; i < kChangesEach; ++i) {
        if (rng() % 10 == 0) failSave_ = true;
        web::Status s = m_->Manage(mutation(rng));
        EXPECT_TRUE(s.ok() || s.Code() == 400 || s.Code() == 404 || s.Code() == 409 || s.Code() == 500)
            << s.Code() << " " << s.Message();
        Rebuild();
      }
      changersLeft.fetch_sub(1);
    });
  }
  for (int v = 0; v < kViewers; ++v) {
    threads.emplace_back([&, v] {
      const std::string ip = "10.0.1." + std::to_string(v + 1);
      const std::string media = OpenLive(ip);
      // At least a few rounds, and on until every change is done.
      for (int round = 0; round < 5 || changersLeft.load() > 0; ++round) {
        for (const auto& key : kKeys) {
          // A running channel's settings belong to the changes; viewers only find it.
          (void)m_->ActiveChannel(key);
          (void)m_->IsChannelActive(key);
        }
        EXPECT_EQ(m_->ActiveChannel("live/hd"), live_);
        std::shared_ptr<web::App> app = App();
        if (!media.empty()) PlayLive(app, media, ip);
        // The changing group: whatever its state, an answer and never a failure of the service.
        auto master = Request(*app, "/g/index.m3u8", {}, "10.0.2." + std::to_string(v + 1));
        EXPECT_TRUE(master.status == 200 || master.status == 404 || master.status == 425) << master.status;
        if (master.status == 200) {
          std::string uri = FindUri(master.body, "http://viewer.example:8200/g/", ".m3u8");
          if (!uri.empty()) {
            auto r = Request(*app, PathOf(uri), {}, "10.0.2." + std::to_string(v + 1));
            EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 410 || r.status == 503) << r.status;
            (void)Body(r);
          }
        }
        viewerRounds.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(overlapping.load(), 0) << "two mutations ran at once";
  EXPECT_GE(viewerRounds.load(), 5 * kViewers);
  failSave_ = false;
  // One last written change, so that the file shows the state the changes left.
  ASSERT_TRUE(m_->Manage([](Tx& tx) -> web::Status {
                  tx.Next().channel_path_counter += 1;
                  return web::Ok();
                }).ok());
  ExpectRunningMatchesFile();
  // A channel's archive is left only in the storage it names: an archive opened by a start that
  // a refused or unwritten change took back is removed with it.
  Config c = m_->Snapshot();
  for (const auto& [key, ch] : c.channels) {
    for (const char* id : {"s1", "s2"}) {
      fs::path archive = dir_ / id / key;
      if (ch.storage == id) continue;
      EXPECT_FALSE(fs::exists(archive))
          << archive << " is left in a storage channel " << key << " does not name";
    }
  }
}

}  // namespace
}  // namespace vexa::core::ott
