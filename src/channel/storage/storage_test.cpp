/*
 * Tests for the storage configuration records and the channel archives a Storage opens. The first
 * tests check JSON encoding, rejection of bad shapes and copying. The StorageChannels fixture then
 * gives each test its own directory, a log capture and a 24-hour Storage on that directory. Those
 * tests drive the open, stop, reopen and fallback paths, and check the messages logged on failure.
 */
#include "channel/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/testing/testing.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/temporary_storage.h"

namespace vexa::channel::storage {
namespace {

TEST(StorageConfig, EncodesLocationAsBareStringAndOmitsAbsentLocal) {
  struct Case {
    const char* input;
    const char* compact;  // what the record writes back
  };
  const Case cases[] = {
      {R"({"duration":24,"local":"/srv/archive"})", R"({"duration":24,"local":"/srv/archive"})"},
      {R"({"local":"/a<b>","duration":6})", R"({"duration":6,"local":"/a\u003cb\u003e"})"},
      {R"({"duration":0})", R"({"duration":0})"},
      {R"({})", R"({"duration":0})"},
      {R"({"duration":3,"local":null,"other":1})", R"({"duration":3})"},
  };
  for (const Case& c : cases) {
    Storage s;
    ASSERT_TRUE(json::Decode(c.input, s).ok()) << c.input;
    EXPECT_EQ(json::EncodeCompact(s), c.compact) << c.input;
  }
}

TEST(StorageConfig, ReadsLocationAndRejectsObjectForm) {
  Storage s;
  ASSERT_TRUE(json::Decode(R"({"duration":2,"local":"/x/y"})", s).ok());
  ASSERT_NE(s.local, nullptr);
  EXPECT_EQ(s.local->String(), "/x/y");
  EXPECT_EQ(s.duration, 2);

  // A local given as an object or a number, a duration given as a string, and a top-level array
  // are each rejected with a "value error".
  const char* bad[] = {R"({"local":{"location":"/x"}})", R"({"local":5})", R"({"duration":"1"})", R"([1])"};
  for (const char* text : bad) {
    Storage t;
    Status st = json::Decode(text, t);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_NE(st.error().Text().find("value error"), std::string::npos) << st.error().Text();
  }
}

TEST(StorageConfig, CopyKeepsConfiguration) {
  Storage a;
  a.duration = 5;
  a.local = std::make_shared<local::LocalStorage>(local::LocalStorage{"/data"});
  // Copying carries both fields; the copy's local points at the same LocalStorage object.
  Storage b(a);
  EXPECT_EQ(json::EncodeCompact(b), json::EncodeCompact(a));
  Storage c;
  c = a;
  EXPECT_EQ(c.duration, 5);
  EXPECT_EQ(c.local->location, "/data");
}

TEST(StorageCommonSettingsConfig, RoundTrip) {
  StorageCommonSettings s;
  ASSERT_TRUE(json::Decode(R"({"disk_space_threshold_mb":2048})", s).ok());
  EXPECT_EQ(s.disk_space_threshold_mb, 2048);
  // Indented output uses four spaces and ends with a newline; a zero threshold is still written.
  EXPECT_EQ(json::EncodeIndent(s), "{\n    \"disk_space_threshold_mb\": 2048\n}\n");
  StorageCommonSettings zero;
  EXPECT_EQ(json::EncodeCompact(zero), R"({"disk_space_threshold_mb":0})");
}

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class StorageChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep each test's directory separate, and remove_all clears
    // leftovers before the test runs.
    dir_ = fs::temp_directory_path() / ("storage_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    storage_.duration = 24;
    storage_.local = std::make_shared<local::LocalStorage>(local::LocalStorage{dir_.string()});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Saves one segment of three 188-byte packets (564 bytes) lasting 3000 ms, starting at `start`
  // seconds since the epoch.
  static Status SaveOne(SegmentStorage& s, int64_t start) {
    segment::Segment seg;
    std::string bytes(188 * 3, '\x47');
    (void)seg.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    seg.StartTime = std::chrono::system_clock::time_point(seconds(start));
    seg.Duration = milliseconds(3000);
    return s.Save(seg);
  }

  fs::path dir_;
  base::testing::LogCapture logs_capture_;
  Storage storage_;
};

TEST(TemporaryStorage, KeepsNothing) {
  const std::shared_ptr<SegmentStorage>& t = TemporaryStorage();
  // Both calls return the same pointer, so every channel without an archive shares one object.
  EXPECT_EQ(t.get(), TemporaryStorage().get());
  segment::Segment seg;
  EXPECT_TRUE(t->Save(seg).ok());
  EXPECT_TRUE(t->Close().ok());
  EXPECT_EQ(t->Sequence(), 0);
  EXPECT_EQ(t->FindSequence(std::chrono::system_clock::now()), -1);
  EXPECT_TRUE(t->GetSegments(0, 10).empty());
  Result<std::shared_ptr<segment::Sender>> f = t->Load(0);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(ErrorKind::kNotFound));
}

TEST_F(StorageChannels, WithoutLocationChannelsGetTemporaryStorage) {
  Storage none;
  none.duration = 5;
  Result<std::shared_ptr<SegmentStorage>> inst = none.InitSegmentStorage("c", hours(5), true);
  ASSERT_TRUE(inst.ok());
  // With no location the open succeeds but yields a null archive, so GetSegmentStorage hands out
  // the temporary store.
  EXPECT_EQ(*inst, nullptr);
  EXPECT_EQ(none.GetSegmentStorage("c", hours(5)), TemporaryStorage());
  EXPECT_TRUE(none.stats().channels.empty());
}

TEST_F(StorageChannels, OpensStopsAndReopensAcrossRestart) {
  std::shared_ptr<SegmentStorage> store = storage_.GetSegmentStorage("grp/hd", hours(24));
  ASSERT_NE(store, TemporaryStorage());
  // Segments start at 1700000000, 1700000003 and 1700000006 and get sequences 0, 1 and 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SaveOne(*store, 1700000000 + i * 3).ok());
  ASSERT_TRUE(store->Close().ok());
  // The same object hands the (re-activated) archive back.
  std::shared_ptr<SegmentStorage> again = storage_.GetSegmentStorage("grp/hd", hours(24));
  EXPECT_EQ(again, store);
  // The closed archive is re-activated and continues with the next number, 3.
  EXPECT_EQ(again->Sequence(), 3);

  StorageStats stats = storage_.stats();
  ASSERT_EQ(stats.channels.size(), 1u);
  ASSERT_EQ(stats.channels.count("grp/hd"), 1u);
  // Three segments of 564 bytes make 1692 bytes, and three times 3 s makes 9 s.
  EXPECT_EQ(stats.channels["grp/hd"].size, 3 * 188 * 3);
  EXPECT_EQ(stats.channels["grp/hd"].duration, seconds(9));
  EXPECT_FALSE(stats.channels["grp/hd"].disk_full);

  storage_.Stop("grp/hd");
  EXPECT_TRUE(storage_.stats().channels.empty());

  // A fresh configuration object on the same location (a restart) finds the archive again.
  Storage restarted(storage_);
  Result<std::shared_ptr<SegmentStorage>> inst = restarted.InitSegmentStorage("grp/hd", hours(24), false);
  ASSERT_TRUE(inst.ok());
  auto archive = std::dynamic_pointer_cast<local::LocalInstance>(*inst);
  ASSERT_NE(archive, nullptr);
  // With keep_open false the archive is stopped but stays in the map.
  EXPECT_FALSE(archive->Active());
  std::shared_ptr<SegmentStorage> reopened = restarted.GetSegmentStorage("grp/hd", hours(24));
  EXPECT_EQ(reopened.get(), inst->get());
  EXPECT_EQ(reopened->Sequence(), 3);
  // The first segment starting at or after 1700000004 is the one at 1700000006, which is sequence
  // 2.
  EXPECT_EQ(reopened->FindSequence(std::chrono::system_clock::time_point(seconds(1700000004))), 2);
}

TEST_F(StorageChannels, BrokenArchivesAndBadKeysFallBackToTemporaryStorage) {
  fs::create_directories(dir_ / "bad");
  std::ofstream(dir_ / "bad" / "index.json") << "{not json";
  // An index that does not decode makes the open fail, and the failure is logged with the key and
  // the error.
  EXPECT_EQ(storage_.GetSegmentStorage("bad", hours(1)), TemporaryStorage());
  EXPECT_NE(logs_capture_.All().find("InitSegmentStorage bad: index restore: syntax error"),
            std::string::npos)
      << logs_capture_.All();
  for (const char* key : {"../outside", "/abs", "a/../../b"}) {
    // Keys that would leave the location fail with "invalid channel key", and the next checks show
    // nothing was created outside it.
    EXPECT_EQ(storage_.GetSegmentStorage(key, hours(1)), TemporaryStorage()) << key;
    EXPECT_NE(logs_capture_.All().find(std::string("InitSegmentStorage ") + key + ": invalid channel key"),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "outside"));
  EXPECT_FALSE(fs::exists("/abs/index.json"));
}

TEST_F(StorageChannels, UpdateDurationLogsBadDepth) {
  std::shared_ptr<SegmentStorage> store = storage_.GetSegmentStorage("c", hours(24));
  auto* inst = dynamic_cast<local::LocalInstance*>(store.get());
  ASSERT_NE(inst, nullptr);
  storage_.UpdateStorageDuration("c", hours(2));
  EXPECT_EQ(inst->Depth(), hours(2));
  // A zero depth is rejected: the depth stays at 2 h and the failure is logged with "0s".
  storage_.UpdateStorageDuration("c", std::chrono::nanoseconds(0));
  EXPECT_EQ(inst->Depth(), hours(2));
  EXPECT_NE(logs_capture_.All().find("UpdateStorageDuration c: invalid duration: 0s"), std::string::npos)
      << logs_capture_.All();
  storage_.UpdateStorageDuration("unknown", hours(1));  // no entry: nothing happens
}

}  // namespace
}  // namespace vexa::channel::storage
