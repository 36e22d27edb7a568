// The storage, common storage settings, authorizer and secure token routes on a real api server
// with the real authentication middleware, against a running manager whose changes are written
// to a file, with channels on dummy receivers archiving into a temporary directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "base/json.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "core/ott/api.h"
#include "core/ott/authorizer/securetoken.h"
#include "core/ott/testing_test.h"

namespace vexa::core::ott {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;
using namespace std::chrono_literals;
using testing::DummyReceiver;
using testing::MakeChannel;
using web::testing::RawResponse;

// Reads a whole file as bytes into a string; a missing or unreadable file gives an empty string,
// which the index decoder then refuses.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number of segments an archive's index on disk lists; -1 without an index.
int IndexItems(const fs::path& dir) {
  // Tells a channel whose archive was never prepared (-1) apart from one whose index lists nothing
  // (0).
  if (!fs::exists(dir / "index.json")) return -1;
  Result<channel::storage::index::StorageIndex> idx =
      channel::storage::index::StorageIndex::Decode(ReadText(dir / "index.json"));
  // A corrupt index also reads as -1, so a caller comparing with a count cannot take it for an
  // empty archive.
  return idx.ok() ? int(idx->Items.size()) : -1;
}

// Appends `n` 3-second segments to a variant, each starting where the one before ended (an
// archive names its files by start second).
void Feed(channel::Variant& v, int n) {
  // Static, so this clock is shared by every variant and every test in the process. Start times
  // keep rising across calls, and no two segments fed here share a start second, which would give
  // two of them the same file name in an archive.
  static auto next = std::chrono::system_clock::now();
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<channel::segment::Segment> s = v.CreateSegment();
    // Ten 188-byte transport packets make 1880 bytes a segment, the unit the forecast test counts
    // in; the fill bytes are padding.
    std::string body(10 * 188, '\xFF');
    // Puts the 0x47 sync byte at the head of each packet so that the body reads as a transport
    // stream.
    for (int p = 0; p < 10; ++p) body[size_t(p) * 188] = '\x47';
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // Timing is set before the append, the call after which the archive's index counts the
    // segment.
    s->StartTime = next;
    s->Duration = 3s;
    next += 3s;
    v.AppendSegment(s);
  }
}

class StorageRoutesTest : public testing::ManagerRouteTest {
 protected:
  // Builds three channels that share storage "arch" under Loc("a"). "g/hd" and "g/sd" run on their
  // own dummy receivers. "g/off" is disabled and names the authorizer "tok", which tests create
  // only when they need it. A duration of 1 here is one hour of archive depth.
  void SetUp() override {
    ManagerRouteTest::SetUp();
    // A failed base set-up leaves no manager to configure, so nothing more is done.
    if (HasFatalFailure()) return;
    // The threshold is process-wide. Starting each test at 0 gives the baseline that the
    // common-settings and unwritten-change tests compare against.
    channel::storage::local::SetDiskSpaceThresholdMB(0);

    Config c;
    c.hlsaccess = testing::DefaultHls();
    c.receivers["live"] = DummyReceiver();
    c.receivers["spare"] = DummyReceiver();
    auto arch = std::make_shared<channel::storage::Storage>();
    arch->duration = 1;
    arch->local = std::make_shared<channel::storage::local::LocalStorage>(
        channel::storage::local::LocalStorage{Loc("a")});
    c.storages["arch"] = arch;
    c.channels["g/hd"] = MakeChannel("live");
    c.channels["g/hd"].storage = "arch";
    c.channels["g/sd"] = MakeChannel("spare");
    c.channels["g/sd"].storage = "arch";
    // An empty receiver and false make a channel that does not run. Its archive directory is still
    // prepared, as the location-change test checks.
    c.channels["g/off"] = MakeChannel("", false);
    c.channels["g/off"].storage = "arch";
    c.channels["g/off"].authorizer = "tok";
    StartManager(std::move(c));
    InitializeChannels();
    // Writes the starting config, so FileText and File have a baseline that every route test
    // compares with.
    SaveFile();
    // Started after the manager and its channels, so the routes see the full config. The forecast
    // test restarts the API with its own history.
    StartApi([this](web::App& a) { RegisterStorageRoutes(a, m); });
  }

  // Resets both disk hooks after the base tear-down. They are globals and would otherwise carry
  // one test's threshold and fake free space into the next test.
  void TearDown() override {
    ManagerRouteTest::TearDown();
    channel::storage::local::SetDiskSpaceThresholdMB(0);
    channel::storage::local::SetFreeSpaceFunc({});
  }

  // Every storage location lies under the fixture's temporary directory. For example Loc("a") is
  // dir/a, and that is where the channel archives such as dir/a/g/hd appear.
  std::string Loc(const std::string& name) const { return (dir / name).string(); }

  json::Value File() { return FileJson(); }

  // Uses EXPECT, not ASSERT, so a channel that does not run records a failure and still returns
  // the instance, which may be null. Callers test it before use.
  std::shared_ptr<channelInstance> Running(const std::string& key) {
    std::shared_ptr<channelInstance> inst = m->ActiveChannel(key);
    EXPECT_TRUE(inst && inst->variant) << key << " does not run";
    return inst;
  }

  // Archives two segments of each running channel.
  void FeedAll() {
    for (const char* key : {"g/hd", "g/sd"}) {
      if (auto inst = Running(key)) Feed(*inst->variant, 2);
    }
  }

  // Reads the key from the manager's current config rather than from a running instance, so it
  // also covers the disabled "g/off".
  std::string StoredKey(const std::string& channel) { return m->Snapshot().channels.at(channel).storage; }
};

// Each route is called twice with a body that would be valid for a create, so the status comes
// from authentication. No credentials give 401, and the observer account gives 403.
TEST_F(StorageRoutesTest, EveryRouteNeedsAnAdministrator) {
  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {
      {"GET", "/api/ott/storage?id=arch"},    {"POST", "/api/ott/storage"},
      {"PUT", "/api/ott/storage?id=arch"},    {"DELETE", "/api/ott/storage?id=arch"},
      {"GET", "/api/ott/storage/status"},     {"PUT", "/api/ott/storagecommonsettings"},
      {"GET", "/api/ott/authorizer?id=tok"},  {"POST", "/api/ott/authorizer"},
      {"PUT", "/api/ott/authorizer?id=tok"},  {"DELETE", "/api/ott/authorizer?id=tok"},
      {"GET", "/api/ott/securetoken?id=tok"}, {"GET", "/api/ott/storage/forecast"},
  };
  const std::string before = FileText();
  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(Call(r.method, r.target, R"({"id":"x"})", "").status, 401);
    EXPECT_EQ(Call(r.method, r.target, R"({"id":"x"})", "obs:obspw").status, 403);
  }
  // Neither the file nor the manager's storages change, so no refused call got as far as applying
  // its body.
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().storages.size(), 1u);
}

// The GET body shows that only the fields that are set get written. The cases cover each kind of
// error that the storage routes map to a status.
TEST_F(StorageRoutesTest, StorageRecordsAndTheirErrors) {
  RawResponse got = Call("GET", "/api/ott/storage?id=arch");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"duration":1,"local":")" + Loc("a") + R"("})");
  EXPECT_EQ(got.Header("content-type"), "application/json");

  const std::string before = FileText();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // A missing id gives 400 and an unknown id 404. A duplicate id on create gives 409. A body with
  // fields of the wrong type, or one that is not JSON, fails decoding with 500.
  const Case cases[] = {
      {"GET", "/api/ott/storage", "", 400},
      {"GET", "/api/ott/storage?id=nope", "", 404},
      {"PUT", "/api/ott/storage?id=", R"({"duration":2})", 400},
      {"PUT", "/api/ott/storage?id=nope", R"({"duration":2})", 404},
      {"DELETE", "/api/ott/storage", "", 400},
      {"DELETE", "/api/ott/storage?id=nope", "", 404},
      {"POST", "/api/ott/storage", R"({"id":"arch","duration":9})", 409},
      {"POST", "/api/ott/storage", R"({"duration":9})", 400},
      {"POST", "/api/ott/storage", R"({"id":"x","duration":"long"})", 500},
      {"PUT", "/api/ott/storage?id=arch", R"({"local":7})", 500},
      {"PUT", "/api/ott/storage?id=arch", "{", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(Call(c.method, c.target, c.body).status, c.status);
  }
  // A valid body sent as text/plain is refused with 422, so the duration below stays 1.
  EXPECT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":2})", kAdmin, "text/plain").status, 422);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().storages.at("arch")->duration, 1);

  // A body without storage keys makes an empty record.
  ASSERT_EQ(Call("POST", "/api/ott/storage", R"({"id":"bare"})").status, 204);
  // Duration 0 is still written, while the empty location is left out.
  EXPECT_EQ(File()["storages"]["bare"], json::Parse(R"({"duration":0})").value());
  EXPECT_EQ(Call("GET", "/api/ott/storage?id=bare").body, R"({"duration":0})");
}

// Creating a storage attaches it to a running channel that already named it, without restarting
// that channel.
TEST_F(StorageRoutesTest, CreatedStorageReachesTheChannelsThatNameIt) {
  // A running channel names a storage nobody has created yet: it runs without archive.
  Status s = m->Change([](Config& c) -> Result<bool> {
    c.channels["late/hd"] = MakeChannel("spare2");
    c.channels["late/hd"].storage = "later";
    c.receivers["spare2"] = DummyReceiver();
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The new receiver is not started by a plain change; start the channel's receiver and channel.
  auto r = m->Snapshot().receivers.at("spare2");
  // Assigned by hand before Start, because this receiver was only added to the config and was
  // never started by the manager.
  r->ReceiverID = "spare2";
  ASSERT_TRUE(r->Start().ok());
  ASSERT_TRUE(m->StartChannel("late/hd", m->Snapshot().channels.at("late/hd")).ok());
  auto inst = Running("late/hd");
  ASSERT_TRUE(inst);
  // Naming a storage that does not exist leaves the channel running without an archive, rather
  // than failing its start.
  EXPECT_FALSE(inst->variant->HasStorage());

  ASSERT_EQ(
      Call("POST", "/api/ott/storage", R"({"id":"later","duration":2,"local":")" + Loc("b") + R"("})").status,
      204);
  // The same instance now archives, and it holds the very record the manager keeps, compared by
  // pointer.
  EXPECT_TRUE(inst->variant->HasStorage());
  EXPECT_EQ(inst->storage, m->Snapshot().storages.at("later"));
  Feed(*inst->variant, 1);
  // One fed segment appears under dir/b/late/hd, which is the new location joined with the channel
  // key.
  EXPECT_EQ(IndexItems(dir / "b/late/hd"), 1);
  EXPECT_EQ(File()["storages"]["later"]["duration"], 2);
}

// Only the depth changes in effect, since the new location differs just by a trailing slash. The
// running channels switch to the new record, and no archive is removed.
TEST_F(StorageRoutesTest, DepthOnlyUpdateSwitchesRunningChannelsAndRemovesNothing) {
  FeedAll();
  ASSERT_EQ(IndexItems(dir / "a/g/hd"), 2);
  auto hd = Running("g/hd");
  ASSERT_TRUE(hd);
  std::shared_ptr<channel::storage::Storage> was = hd->storage;

  // The same directory, spelled differently: nothing in it is anybody's leftover.
  ASSERT_EQ(
      Call("PUT", "/api/ott/storage?id=arch", R"({"duration":5,"local":")" + Loc("a") + R"(/"})").status,
      204);
  std::shared_ptr<channel::storage::Storage> now = m->Snapshot().storages.at("arch");
  // Holders of the old pointer still see duration 1, so nothing that reads the old record sees it
  // change.
  EXPECT_NE(now, was) << "a record is replaced, never changed in place";
  EXPECT_EQ(was->duration, 1);
  EXPECT_EQ(now->duration, 5);
  EXPECT_EQ(hd->storage, now);
  EXPECT_EQ(hd->config.storage, "arch");
  // Duration counts hours: 5 becomes a five-hour archive depth on the variant.
  EXPECT_EQ(hd->variant->StorageDuration(), std::chrono::hours(5));
  EXPECT_EQ(File()["storages"]["arch"]["duration"], 5);
  for (const char* key : {"g/hd", "g/sd", "g/off"}) EXPECT_EQ(StoredKey(key), "arch") << key;

  // The archives stay and go on growing.
  FeedAll();
  EXPECT_EQ(IndexItems(dir / "a/g/hd"), 4);
  EXPECT_EQ(IndexItems(dir / "a/g/sd"), 4);
  // The disabled channel's directory is also left in place, though nothing was ever fed to it.
  EXPECT_TRUE(fs::exists(dir / "a/g/off"));
}

// A real move. The storage key stays on every channel, the old archives are deleted, and the
// running channels go on archiving in the new place.
TEST_F(StorageRoutesTest, LocationChangeKeepsTheKeysAndMovesRunningChannels) {
  FeedAll();
  ASSERT_EQ(IndexItems(dir / "a/g/hd"), 2);
  // The disabled channel has an index even though no segment was fed to it, so its archive has to
  // be handled by the move as well.
  ASSERT_TRUE(fs::exists(dir / "a/g/off/index.json"));  // prepared for the disabled channel
  auto hd = Running("g/hd");
  ASSERT_TRUE(hd);

  ASSERT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":1,"local":")" + Loc("b") + R"("})").status,
            204);
  // The file and the running state agree: the channels still use the storage.
  json::Value saved = File();
  for (const char* key : {"g/hd", "g/sd", "g/off"}) {
    EXPECT_EQ(saved["channels"][key]["storage"], "arch") << key;
    EXPECT_EQ(StoredKey(key), "arch") << key;
  }
  EXPECT_EQ(saved["storages"]["arch"]["local"], Loc("b"));
  EXPECT_EQ(hd->config.storage, "arch");
  // The variant keeps an archive across the move instead of dropping it.
  EXPECT_TRUE(hd->variant->HasStorage());
  // Every archive in the old location went, and the location with it.
  EXPECT_FALSE(fs::exists(dir / "a")) << "old location left behind";
  // The running channels write into the new location.
  FeedAll();
  EXPECT_EQ(IndexItems(dir / "b/g/hd"), 2);
  EXPECT_EQ(IndexItems(dir / "b/g/sd"), 2);

  // Another move, with data of somebody else in the old location: only the archives go.
  std::ofstream(dir / "b/notes.txt") << "keep";
  ASSERT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":1,"local":")" + Loc("c") + R"("})").status,
            204);
  // Only the channel archives are removed, along with the directories they leave empty, so a
  // foreign file keeps the old location alive.
  EXPECT_TRUE(fs::exists(dir / "b/notes.txt"));
  // The g directory, emptied when the archives went, is removed even so.
  EXPECT_FALSE(fs::exists(dir / "b/g"));
  FeedAll();
  EXPECT_EQ(IndexItems(dir / "c/g/hd"), 2);

  // Without a location the channels keep no archive; the old one goes.
  ASSERT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":1})").status, 204);
  // A record without a local path leaves the running variant with no archive, while the channel
  // still names the storage.
  EXPECT_FALSE(hd->variant->HasStorage());
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_EQ(StoredKey("g/hd"), "arch");
}

// Deleting a storage that was just replaced must still reach the channels, which now hold the
// replacement record rather than the one the server started with.
TEST_F(StorageRoutesTest, DeleteAfterAnUpdateStillReachesTheRunningChannels) {
  FeedAll();
  ASSERT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":3,"local":")" + Loc("a") + R"("})").status,
            204);
  auto hd = Running("g/hd");
  auto sd = Running("g/sd");
  ASSERT_TRUE(hd && sd);
  ASSERT_TRUE(hd->variant->HasStorage());
  // A file that is not an archive, placed beside the archives, to check that a delete removes
  // archives only.
  std::ofstream(dir / "a/g/other.txt") << "not an archive";

  ASSERT_EQ(Call("DELETE", "/api/ott/storage?id=arch").status, 204);
  // Still running, in memory only, no longer naming the storage.
  EXPECT_EQ(m->ActiveChannel("g/hd"), hd);
  for (const auto& inst : {hd, sd}) {
    EXPECT_FALSE(inst->variant->HasStorage());
    EXPECT_EQ(inst->config.storage, "");
    EXPECT_EQ(inst->storage, nullptr);
  }
  json::Value saved = File();
  // The storages map is dropped from the file once it is empty. Each channel's storage key is
  // dropped too, rather than left naming nothing.
  EXPECT_FALSE(saved.contains("storages"));
  for (const char* key : {"g/hd", "g/sd", "g/off"}) {
    EXPECT_FALSE(saved["channels"][key].contains("storage")) << key;
    EXPECT_EQ(StoredKey(key), "") << key;
  }
  EXPECT_FALSE(fs::exists(dir / "a/g/hd"));
  EXPECT_FALSE(fs::exists(dir / "a/g/sd"));
  EXPECT_FALSE(fs::exists(dir / "a/g/off"));
  // Because this file remains, dir/a/g and dir/a remain as well.
  EXPECT_TRUE(fs::exists(dir / "a/g/other.txt")) << "other data in the location stays";
  // Nothing writes there any more.
  FeedAll();
  // After the delete, feeding writes nothing to disk.
  EXPECT_FALSE(fs::exists(dir / "a/g/hd"));

  // Once the location is empty, a delete takes it too.
  ASSERT_EQ(Call("POST", "/api/ott/storage", R"({"id":"b","local":")" + Loc("b") + R"("})").status, 204);
  // Points the disabled channel at "b" through the manager, which does not prepare its archive;
  // the call below does that.
  ASSERT_TRUE(m->Change([](Config& c) -> Result<bool> {
                 c.channels["g/off"].storage = "b";
                 return true;
               }).ok());
  // A stopped channel's archive exists once prepared (as at start-up).
  auto b = m->Snapshot().storages.at("b");
  // Prepares the archive for a one-hour depth, the way start-up does, so that the delete has
  // something to remove.
  ASSERT_TRUE(b->InitSegmentStorage("g/off", 1h, false).ok());
  ASSERT_TRUE(fs::exists(dir / "b/g/off"));
  ASSERT_EQ(Call("DELETE", "/api/ott/storage?id=b").status, 204);
  // With only that archive in it, the whole location directory goes.
  EXPECT_FALSE(fs::exists(dir / "b"));
}

// When the config file cannot be written, every changing storage route fails with 500. The running
// state is rolled back as well, not only the file.
TEST_F(StorageRoutesTest, UnwrittenStorageChangesLeaveEverythingAsItWas) {
  FeedAll();
  const std::string before = FileText();
  auto hd = Running("g/hd");
  ASSERT_TRUE(hd);
  std::shared_ptr<channel::storage::Storage> was = hd->storage;
  // Makes the fixture's save fail for the four calls below.
  failSave = true;
  EXPECT_EQ(Call("PUT", "/api/ott/storage?id=arch", R"({"duration":1,"local":")" + Loc("b") + R"("})").status,
            500);
  EXPECT_EQ(Call("DELETE", "/api/ott/storage?id=arch").status, 500);
  EXPECT_EQ(Call("POST", "/api/ott/storage", R"({"id":"n"})").status, 500);
  EXPECT_EQ(Call("PUT", "/api/ott/storagecommonsettings", R"({"disk_space_threshold_mb":77})").status, 500);
  failSave = false;

  EXPECT_EQ(FileText(), before);
  Config c = m->Snapshot();
  EXPECT_EQ(c.storages.size(), 1u);
  EXPECT_EQ(c.storages.at("arch"), was);
  EXPECT_FALSE(c.storage_common_settings.has_value());
  // Nothing reached the file, the storages map, the common settings or the process-wide threshold.
  EXPECT_EQ(channel::storage::local::GetDiskSpaceThresholdMB(), 0);
  for (const char* key : {"g/hd", "g/sd", "g/off"}) EXPECT_EQ(StoredKey(key), "arch") << key;
  // Back on the old record, still archiving where it did.
  EXPECT_EQ(hd->storage, was);
  // The channel is back on the old record. Its archive in the old location grows from two segments
  // to three.
  EXPECT_EQ(hd->config.storage, "arch");
  ASSERT_TRUE(hd->variant->HasStorage());
  EXPECT_EQ(IndexItems(dir / "a/g/hd"), 2);
  EXPECT_TRUE(fs::exists(dir / "a/g/off"));
  Feed(*hd->variant, 1);
  EXPECT_EQ(IndexItems(dir / "a/g/hd"), 3);
}

// Sizes are in bytes, and a channel's duration is its archived seconds.
TEST_F(StorageRoutesTest, StatusListsStoragesAndTheirChannels) {
  FeedAll();
  RawResponse r = Call("GET", "/api/ott/storage/status");
  ASSERT_EQ(r.status, 200);
  Result<json::Value> v = json::Parse(r.body);
  ASSERT_TRUE(v.ok()) << r.body;
  ASSERT_TRUE((*v)["storages"].contains("arch")) << r.body;
  const int64_t total = (*v)["storages"]["arch"]["size"];
  const int64_t hd = (*v)["channels"]["g/hd"]["size"];
  const int64_t sd = (*v)["channels"]["g/sd"]["size"];
  EXPECT_GT(hd, 0);
  // "g/off" archived nothing, so hd plus sd make up the storage's whole total.
  EXPECT_EQ(total, hd + sd);
  EXPECT_EQ((*v)["channels"]["g/hd"]["storage"], "arch");
  EXPECT_EQ((*v)["channels"]["g/hd"]["duration"], 6);  // two 3-second segments
}

// The forecast on a history whose clock the test moves and a disk whose free space it sets: for
// an hour, every ten minutes, "g/hd" archives two segments and "g/sd" one.
TEST_F(StorageRoutesTest, ForecastFollowsTheArchivedBytesOnAnInjectedClockAndDisk) {
  // The two channels together write 18 segments of 1880 bytes an hour, which is 33,840 bytes;
  // 33,840,000 / 33,840 = 1000.
  constexpr int64_t kFree = 33'840'000;  // a thousand hours of both channels' writing
  constexpr int64_t kThresholdMB = 10;
  // A fixed start second, so the full date that the forecast reports can be compared exactly.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600));
  // The fake clock is a shared atomic count of system-clock ticks. The history's clock function
  // holds its own copy of the pointer, and the atomic keeps reads well defined while the test
  // moves the clock forward.
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::rep>>(start.time_since_epoch().count());
  auto history = std::make_shared<WriteHistory>([now] {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now->load()));
  });
  // Every path reports the same free space, so the forecast does not depend on the real disk.
  // TearDown clears this hook.
  channel::storage::local::SetFreeSpaceFunc([](const std::string&) -> Result<uint64_t> { return kFree; });
  channel::storage::local::SetDiskSpaceThresholdMB(kThresholdMB);
  // Restarts the API so that the forecast route uses this history and its fake clock.
  StartApi([&](web::App& a) { RegisterStorageRoutes(a, m, history); });

  // A bad answer fails the check but still returns an empty object, so the lookups that follow
  // find nothing instead of reading a broken body.
  auto forecast = [&]() -> json::Value {
    RawResponse r = Call("GET", "/api/ott/storage/forecast");
    EXPECT_EQ(r.status, 200) << r.body;
    Result<json::Value> v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value::object();
  };
  // The cumulative bytes that the storage's stats count for a channel. The difference across the
  // loop is what the history should have seen.
  auto written = [&](const std::string& key) {
    return m->Snapshot().storages.at("arch")->stats().channels.at(key).written;
  };

  // Nothing written yet: no rate, so neither a depth nor a date.
  json::Value first = forecast();
  // This first call is the history's first sample, taken at the start time with nothing written
  // yet.
  ASSERT_TRUE(first.contains("arch")) << first.dump();
  EXPECT_EQ(first["arch"]["bytesPerHour"], 0);
  EXPECT_TRUE(first["arch"]["depthHours"].is_null()) << first.dump();
  EXPECT_TRUE(first["arch"]["fullAt"].is_null()) << first.dump();
  EXPECT_EQ(first["arch"]["free"], kFree);
  // With no rate, depth and full date are null rather than infinite. The threshold comes back in
  // bytes: 10 × 1,048,576 = 10,485,760.
  EXPECT_EQ(first["arch"]["threshold"], kThresholdMB * 1048576);

  const int64_t hd0 = written("g/hd"), sd0 = written("g/sd");
  // Six ten-minute steps make one hour. Each step "g/hd" writes 2 × 1880 bytes and "g/sd" 1880.
  // The clock moves after the feeding, so each sample sees the new bytes at its new time.
  for (int step = 0; step < 6; ++step) {
    Feed(*Running("g/hd")->variant, 2);
    Feed(*Running("g/sd")->variant, 1);
    *now += std::chrono::duration_cast<std::chrono::system_clock::duration>(10min).count();
    (void)forecast();  // every request samples the archives
  }
  // Segments of ten transport packets.
  ASSERT_EQ(written("g/hd") - hd0, 12 * 1880);
  // That is 22,560 bytes for hd and 11,280 for sd over the hour.
  ASSERT_EQ(written("g/sd") - sd0, 6 * 1880);

  // The final forecast, taken at the start time plus one hour.
  json::Value f = forecast()["arch"];
  SCOPED_TRACE(f.dump());
  // Comparing the exact key set catches any field that is added or dropped.
  const std::set<std::string> keys = {"archived", "bytesPerHour", "channels", "depthHours",
                                      "free",     "fullAt",       "threshold"};
  std::set<std::string> got;
  for (const auto& [key, value] : f.items()) got.insert(key);
  EXPECT_EQ(got, keys);
  // The history spans exactly one hour, so the last-hour and last-day rates are both that hour's
  // bytes.
  EXPECT_EQ(f["channels"]["g/hd"]["bytesPerHourLastHour"], 12 * 1880);
  EXPECT_EQ(f["channels"]["g/hd"]["bytesPerHourLastDay"], 12 * 1880);
  EXPECT_EQ(f["channels"]["g/sd"]["bytesPerHourLastHour"], 6 * 1880);
  EXPECT_EQ(f["channels"]["g/sd"]["bytesPerHourLastDay"], 6 * 1880);
  // The storage rate is the sum of its channels: (12 + 6) × 1880 = 33,840 bytes an hour.
  EXPECT_EQ(f["bytesPerHour"], 18 * 1880);
  int64_t archived = 0;
  for (const auto& [key, archive] : m->Snapshot().storages.at("arch")->stats().channels)
    archived += archive.size;
  EXPECT_EQ(f["archived"], archived);
  // The archive and the free space above the threshold, at 33,840 bytes an hour.
  ASSERT_TRUE(f["depthHours"].is_number()) << f.dump();
  // Depth is the archive plus the free space above the threshold, divided by the rate: (archived +
  // 33,840,000 − 10,485,760) / 33,840. The full date uses free space alone: 33,840,000 / 33,840
  // gives exactly 1000 hours after the last sample, with no threshold subtracted.
  EXPECT_NEAR(f["depthHours"].get<double>(),
              static_cast<double>(archived + kFree - kThresholdMB * 1048576) / (18 * 1880), 1e-9);
  // A thousand hours after the last sample, an hour after the first.
  EXPECT_EQ(f["fullAt"], "2024-06-12T03:00:00.000Z");
}

TEST_F(StorageRoutesTest, CommonSettingsApplyTheThresholdAtOnce) {
  const std::string before = FileText();
  // A negative threshold is refused as invalid with 422, and a string fails decoding with 500.
  // Neither touches the file or the threshold in effect.
  EXPECT_EQ(Call("PUT", "/api/ott/storagecommonsettings", R"({"disk_space_threshold_mb":-1})").status, 422);
  EXPECT_EQ(Call("PUT", "/api/ott/storagecommonsettings", R"({"disk_space_threshold_mb":"a"})").status, 500);
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(channel::storage::local::GetDiskSpaceThresholdMB(), 0);

  // The new threshold takes effect in the process at once, not after a restart, and it is also
  // written to the file.
  ASSERT_EQ(Call("PUT", "/api/ott/storagecommonsettings", R"({"disk_space_threshold_mb":4096})").status, 204);
  EXPECT_EQ(channel::storage::local::GetDiskSpaceThresholdMB(), 4096);
  EXPECT_EQ(File()["storage_common_settings"]["disk_space_threshold_mb"], 4096);
  // An empty object resets the threshold to 0. The 0 is still written, rather than the settings
  // being dropped.
  ASSERT_EQ(Call("PUT", "/api/ott/storagecommonsettings", R"({})").status, 204);
  EXPECT_EQ(channel::storage::local::GetDiskSpaceThresholdMB(), 0);
  EXPECT_EQ(File()["storage_common_settings"]["disk_space_threshold_mb"], 0);
}

TEST_F(StorageRoutesTest, AuthorizerRecords) {
  ASSERT_EQ(Call("POST", "/api/ott/authorizer", R"({"id":"tok","securetoken":"k1","default":"deny"})").status,
            204);
  EXPECT_EQ(File()["authorizers"]["tok"]["securetoken"], "k1");
  RawResponse got = Call("GET", "/api/ott/authorizer?id=tok");
  ASSERT_EQ(got.status, 200);
  // The stored record shows default only because it is deny; Auth's to_json leaves out an allow
  // default.
  EXPECT_EQ(got.body, R"({"securetoken":"k1","default":"deny"})");

  const std::string before = FileText();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // Create gives 400 without an id, 409 for a duplicate id and 500 for an ip rule the decoder
  // cannot read. Get, update and delete give 400 without an id and 404 for an unknown one.
  const Case cases[] = {
      {"POST", "/api/ott/authorizer", R"({"id":"tok"})", 409},
      {"POST", "/api/ott/authorizer", R"({"securetoken":"k"})", 400},
      {"POST", "/api/ott/authorizer", R"({"id":"x","ip":["maybe 1.2.3.4"]})", 500},
      {"GET", "/api/ott/authorizer", "", 400},
      {"GET", "/api/ott/authorizer?id=nope", "", 404},
      {"PUT", "/api/ott/authorizer?id=nope", R"({})", 404},
      {"PUT", "/api/ott/authorizer", R"({})", 400},
      {"DELETE", "/api/ott/authorizer?id=nope", "", 404},
      {"DELETE", "/api/ott/authorizer", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(Call(c.method, c.target, c.body).status, c.status);
  }
  EXPECT_EQ(FileText(), before);

  // An update replaces the whole record.
  ASSERT_EQ(Call("PUT", "/api/ott/authorizer?id=tok", R"({"ip":["deny 192.0.2.0/24"]})").status, 204);
  // Fields that are absent from the body are gone afterwards. The default is back to allow, which
  // is why it does not appear.
  EXPECT_EQ(Call("GET", "/api/ott/authorizer?id=tok").body, R"({"ip":["deny 192.0.2.0/24"]})");
  EXPECT_EQ(m->Snapshot().authorizers.at("tok").securetoken, "");

  // A channel naming a deleted authorizer keeps the id.
  ASSERT_EQ(Call("DELETE", "/api/ott/authorizer?id=tok").status, 204);
  // Removing the last authorizer drops the map from the file.
  EXPECT_FALSE(File().contains("authorizers"));
  // The channel is not edited, so it goes on naming an authorizer that no longer exists.
  EXPECT_EQ(m->Snapshot().channels.at("g/off").authorizer, "tok");
  EXPECT_EQ(File()["channels"]["g/off"]["authorizer"], "tok");
}

// Issues a token through the route and checks it with the manager's authorizer directly. The right
// address and time are allowed. Another address, a time past the end, or a changed token are
// denied.
TEST_F(StorageRoutesTest, SecureTokensThatTheAuthorizerAccepts) {
  ASSERT_EQ(
      Call("POST", "/api/ott/authorizer", R"({"id":"tok","securetoken":"s3cret","default":"deny"})").status,
      204);
  // An authorizer without a securetoken key, to show that only an authorizer with a key issues
  // tokens.
  ASSERT_EQ(Call("POST", "/api/ott/authorizer", R"({"id":"plain"})").status, 204);
  const std::string range = "&start=2030-01-01T10:00:00Z&end=2030-01-01T12:00:00Z";
  struct Case {
    std::string query;
    int status;
  };
  // No id gives 400, and an unknown or keyless authorizer gives 404. A start that is not a time,
  // lacks a zone or names a day that does not exist gives 400. So do a space in the time, a
  // missing end, and an end before the start.
  const Case cases[] = {
      {"path=/g/index.m3u8" + range, 400},
      {"id=nope" + range, 404},
      {"id=plain" + range, 404},
      {"id=tok&start=yesterday&end=2030-01-01T12:00:00Z", 400},
      {"id=tok&start=2030-01-01T10:00:00&end=2030-01-01T12:00:00Z", 400},
      {"id=tok&start=2030-02-30T10:00:00Z&end=2030-03-01T12:00:00Z", 400},
      {"id=tok&start=2030-01-01T10:00:00Z&end=2030-01-01%2012:00:00Z", 400},
      {"id=tok&start=2030-01-01T10:00:00Z", 400},
      {"id=tok&start=2030-01-01T12:00:00Z&end=2030-01-01T10:00:00Z", 400},  // ends before it starts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Call("GET", "/api/ott/securetoken?" + c.query).status, c.status);
  }

  // The start is 11:00 at +01:00, with the plus sign percent-encoded, and the end carries a
  // fraction of a second. The token ends with the end second and then the start second, 7200
  // apart, so the fraction is dropped.
  RawResponse r = Call("GET",
                       "/api/ott/securetoken?id=tok&path=/g/index.m3u8&ip=192.0.2.9"
                       "&start=2030-01-01T11:00:00%2B01:00&end=2030-01-01T12:00:00.75Z");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  Result<json::Value> v = json::Parse(r.body);
  ASSERT_TRUE(v.ok() && v->is_string()) << r.body;
  // The body is a JSON string, which is the token itself.
  const std::string token = *v;
  // start 10:00 UTC, end 12:00 UTC.
  EXPECT_TRUE(token.ends_with("-1893499200-1893492000")) << token;

  // Builds a request for authorizer "tok" with the token in its query. 1893495600 is the token's
  // start second plus 3600, inside the range.
  auto ask = [&](std::string path, const char* ip, int64_t unix, std::string tok) {
    authorizer::Request req;
    req.ip = *authorizer::Addr::Parse(ip);
    req.date = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
    req.path = std::move(path);
    req.query = "token=" + tok;
    return m->Authorize(req, "tok");
  };
  EXPECT_EQ(ask("/g/index.m3u8", "192.0.2.9", 1893495600, token), authorizer::Action::allow);
  EXPECT_EQ(ask("/g/index.m3u8", "192.0.2.8", 1893495600, token), authorizer::Action::deny);
  // One second past the end of the range is already refused.
  EXPECT_EQ(ask("/g/index.m3u8", "192.0.2.9", 1893499201, token), authorizer::Action::deny);
  std::string tampered = token;
  // Swaps the first character for a different letter, so this is no longer the token that was
  // issued.
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(ask("/g/index.m3u8", "192.0.2.9", 1893495600, tampered), authorizer::Action::deny);
}

}  // namespace
}  // namespace vexa::core::ott
