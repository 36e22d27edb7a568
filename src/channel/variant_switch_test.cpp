// Switching a variant's store while viewers read it: the old store is closed outside the lock
// viewers read under, and a store handed out again is not closed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/storage.h"
#include "channel/variant.h"

namespace vexa::channel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store whose Close can be held up until the test lets it go.
class SlowCloseStore final : public storage::SegmentStorage {
 public:
  explicit SlowCloseStore(int64_t sequence, bool block) : sequence_(sequence), block_(block) {}

  Status Close() override {
    std::unique_lock lock(mu_);
    ++closes_;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !block_; });
    return Ok();
  }
  int64_t FindSequence(std::chrono::system_clock::time_point) override { return -1; }
  std::vector<storage::SegmentInfo> GetSegments(int64_t, int64_t) override { return {}; }
  Result<std::shared_ptr<segment::Sender>> Load(int64_t) override { return storage::NotStoredError(); }
  Status Save(segment::Segment&) override { return Ok(); }
  int64_t Sequence() override { return sequence_; }

  bool WaitEntered(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_ = false;
    cv_.notify_all();
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const int64_t sequence_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool block_;
  bool entered_ = false;
  int closes_ = 0;
};

// Appends a 3-second segment; each one starts where the one before ended.
void Append(Variant& v) {
  static auto next = std::chrono::system_clock::now();
  std::shared_ptr<segment::Segment> s = v.CreateSegment();
  std::vector<uint8_t> data(1880, 0x47);
  (void)s->Write(data);
  s->StartTime = next;
  next += 3s;
  s->Duration = 3s;
  v.AppendSegment(s);
}

TEST(VariantStoreSwitch, ReadersDoNotWaitForTheOldStoreToClose) {
  SetSegmentPlaylistCount(8);
  Variant v("grp/hd");
  auto slow = std::make_shared<SlowCloseStore>(40, true);
  v.UseSegmentStorage(slow);
  Append(v);
  Append(v);

  std::thread switcher([&] { v.UseStorage(nullptr, 0); });
  ASSERT_TRUE(slow->WaitEntered(60s));

  // A viewer reading the ring, the numbering and a segment while the close is still held up.
  auto reader = std::async(std::launch::async, [&] {
    int64_t seq = v.Sequence();
    size_t ring = v.RingLength();
    bool archived = v.HasStorage();
    std::optional<Variant::Found> f = v.GetSegment(v.MakeName(seq + 1, 7));
    bool found = f.has_value();
    if (f) (void)f->sender->Close();
    return std::tuple(seq, ring, archived, found);
  });
  const bool finished = reader.wait_for(60s) == std::future_status::ready;
  slow->Release();
  switcher.join();
  ASSERT_TRUE(finished) << "a reader waited for the old store's close";
  auto [seq, ring, archived, found] = reader.get();
  EXPECT_EQ(seq, 40);
  EXPECT_EQ(ring, 2u);
  EXPECT_FALSE(archived);  // the switch is in place before the old store closes
  EXPECT_TRUE(found);
  EXPECT_EQ(slow->Closes(), 1);
}

TEST(VariantStoreSwitch, OldStoreClosesOnceAndTheNewOneStaysOpen) {
  Variant v("grp/hd");
  auto a = std::make_shared<SlowCloseStore>(10, false);
  auto b = std::make_shared<SlowCloseStore>(20, false);
  v.UseSegmentStorage(a);
  v.UseSegmentStorage(a);  // the same store again: it stays open
  EXPECT_EQ(a->Closes(), 0);
  v.UseSegmentStorage(b);
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(b->Closes(), 0);
  EXPECT_EQ(v.Sequence(), 20);
  EXPECT_TRUE(v.HasStorage());
  v.UseSegmentStorage(nullptr);
  EXPECT_EQ(b->Closes(), 1);
  EXPECT_FALSE(v.HasStorage());
  EXPECT_EQ(v.Sequence(), 20);  // numbering goes on without an archive
}

TEST(VariantStoreSwitch, SameArchiveTakenAgainStaysActive) {
  fs::path dir = fs::temp_directory_path() / ("variant_switch_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  storage::Storage st;
  st.duration = 1;
  st.local = std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir.string()});
  // The archive the storage keeps for the channel, opened as a start does.
  std::shared_ptr<storage::SegmentStorage> opened = st.GetSegmentStorage("grp/hd", 1h);
  auto* archive = dynamic_cast<storage::local::LocalInstance*>(opened.get());
  ASSERT_NE(archive, nullptr);
  {
    Variant v("grp/hd");
    v.UseStorage(&st, 0);
    Append(v);
    // The storage hands out the same open archive for the same channel: it must stay active.
    v.UseStorage(&st, 0);
    ASSERT_TRUE(v.HasStorage());
    EXPECT_TRUE(archive->Active());
    Append(v);
    v.UseStorage(nullptr, 0);
    EXPECT_FALSE(archive->Active());
  }
  std::ifstream in(dir / "grp" / "hd" / "index.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<storage::index::StorageIndex> idx = storage::index::StorageIndex::Decode(text.str());
  ASSERT_TRUE(idx.ok()) << text.str();
  EXPECT_EQ(idx->Items.size(), 2u) << text.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::channel
