#include "channel/variant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/temporary_storage.h"
#include "encoding/aac/aac.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"

namespace vexa::channel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

class NullWriter : public segment::Writer {
 public:
  segment::IoResult Write(std::span<const uint8_t> d) override { return {int64_t(d.size()), std::nullopt}; }
};

class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSegmentPlaylistCount(8);
    dir_ = fs::temp_directory_path() / ("variant_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    log::SetStderrSink([this](std::string_view line) { logs_ += line; });
  }
  void TearDown() override {
    log::SetStderrSink(nullptr);
    SetSegmentPlaylistCount(8);
    fs::remove_all(dir_);
  }

  std::unique_ptr<Variant> Make(std::string path = "grp/hd") {
    return std::make_unique<Variant>(
        std::move(path), [this] { return now_; }, [] { return seconds(3); });
  }

  // Appends one segment of `bytes` bytes and `ms` milliseconds, as the segmenter would.
  std::shared_ptr<segment::Segment> Append(Variant& v, size_t bytes = 1880, int64_t ms = 3000) {
    std::shared_ptr<segment::Segment> s = v.CreateSegment();
    std::vector<uint8_t> data(bytes, 0x47);
    (void)s->Write(data);
    s->StartTime = now_;
    s->Duration = milliseconds(ms);
    v.AppendSegment(s);
    now_ += milliseconds(ms);
    return s;
  }

  std::vector<int64_t> Ring(Variant& v) {
    std::vector<int64_t> out;
    for (int64_t n = v.Sequence(); n < v.Sequence() + int64_t(v.RingLength()); ++n) {
      std::optional<Variant::Found> f = v.GetSegment(v.MakeName(n, 1));
      if (!f) {
        out.push_back(-1);
        continue;
      }
      out.push_back(static_cast<segment::Segment*>(f->sender.get())->Sequence);
      EXPECT_TRUE(f->sender->Close().ok());
    }
    return out;
  }

  // An archive directory whose index lists `count` 3-second segments from number `first`.
  void MakeArchive(const fs::path& dir, int64_t first, int count, int64_t start = 1700000000) {
    fs::create_directories(dir);
    storage::index::StorageIndex idx;
    idx.Sequence = first;
    for (int i = 0; i < count; ++i) {
      idx.Append({start + i * 3, 3000, 1000 + i});
      std::ofstream(dir / storage::local::SegmentFileName(start + i * 3, 3000))
          << std::string(size_t(1000 + i), 'x');
    }
    std::ofstream(dir / "index.json") << idx.Encode();
  }

  system_clock::time_point now_ = system_clock::time_point(seconds(1800000000));
  fs::path dir_;
  std::string logs_;
};

TEST_F(VariantTest, RingNumberingAndLookup) {
  auto v = Make();
  for (int i = 0; i < 8; ++i) Append(*v);
  EXPECT_EQ(Ring(*v), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(v->Sequence(), 0);
  Append(*v);
  EXPECT_EQ(Ring(*v), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(v->Sequence(), 1);
  std::optional<Variant::Found> f = v->GetSegment(v->MakeName(5, 0xdeadbeef));
  ASSERT_TRUE(f);
  EXPECT_EQ(static_cast<segment::Segment*>(f->sender.get())->Sequence, 5);
  EXPECT_EQ(f->session, 0xdeadbeefu);
  EXPECT_EQ(f->sender->ContentLength(), 1880);
  EXPECT_TRUE(f->sender->Close().ok());
  // Left the ring, no archive: not found. Beyond the ring: not found.
  EXPECT_FALSE(v->GetSegment(v->MakeName(0, 1)));
  EXPECT_FALSE(v->GetSegment(v->MakeName(9, 1)));
  EXPECT_EQ(v->GetLastSegmentSMInfo().Sequence, 8);
  EXPECT_EQ(v->GetLastSegmentSMInfo().Size, 1880);
  EXPECT_EQ(v->SegmentCapacity(), 8 * 1880);
  EXPECT_EQ(Make()->GetLastSegmentSMInfo().Sequence, 0);
}

TEST_F(VariantTest, BitrateAndLiveReadiness) {
  auto v = Make();
  for (int i = 0; i < 4; ++i) Append(*v);
  EXPECT_FALSE(v->IsLiveReady());
  std::shared_ptr<segment::Segment> fifth = Append(*v, 3008, 4040);
  EXPECT_TRUE(v->IsLiveReady());
  EXPECT_EQ(fifth->Bitrate, 3008 * 8000 / 4040);
  EXPECT_EQ(Append(*v, 188, 0)->Bitrate, 0);
}

TEST_F(VariantTest, NamesAreOnlyValidForTheIssuer) {
  auto v = Make();
  auto other = Make();
  for (int i = 0; i < 3; ++i) {
    Append(*v);
    Append(*other);
  }
  const std::string good = v->MakeName(2, 0x1234);
  ASSERT_TRUE(v->SplitName(good));
  EXPECT_EQ(v->SplitName(good)->sequence, 2);
  EXPECT_EQ(v->SplitName(good)->session, 0x1234u);
  EXPECT_FALSE(other->GetSegment(good));  // another variant (or another process run)

  // Alter the check field in every way that keeps it hexadecimal.
  const size_t d1 = good.find('-'), d2 = good.find('-', d1 + 1);
  std::string check = good.substr(d1 + 1, d2 - d1 - 1);
  for (size_t i = 0; i < check.size(); ++i) {
    std::string altered = good;
    altered[d1 + 1 + i] = check[i] == '0' ? '1' : '0';
    EXPECT_FALSE(v->GetSegment(altered)) << altered;
  }
  const std::string bad[] = {"",
                             "2",
                             "2-",
                             "2-" + check,
                             "x-" + check + "-0",
                             "-2-" + check + "-0",
                             "+2-" + check + "-0",
                             "2-" + check + "0-0",
                             "2-zz-0",
                             "99999999999999999999-" + check + "-0"};
  for (const std::string& name : bad) EXPECT_FALSE(v->GetSegment(name)) << name;

  // A third field that is not hexadecimal still resolves; the session then derives from 0.
  std::string zero = good.substr(0, d2) + "-00000000";
  std::string junk = good.substr(0, d2) + "-not-hex.ts";
  std::optional<Variant::Found> a = v->GetSegment(zero), b = v->GetSegment(junk);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session, b->session);
  std::string huge = good.substr(0, d2) + "-123456789";
  std::optional<Variant::Found> c = v->GetSegment(huge);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, v->SplitName(good.substr(0, d2) + "-ffffffff")->session);
  for (auto* f : {&a, &b, &c}) EXPECT_TRUE((*f)->sender->Close().ok());
  // Names of every number round-trip, including session ids with high bits.
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(31), int64_t(32), int64_t(33), int64_t(65535),
                    int64_t(65536), int64_t(4294967296)}) {
    auto split = v->SplitName(v->MakeName(n, 0xFFFFFFFFu - uint32_t(n)));
    ASSERT_TRUE(split) << n;
    EXPECT_EQ(split->sequence, n);
    EXPECT_EQ(split->session, 0xFFFFFFFFu - uint32_t(n));
  }
}

TEST_F(VariantTest, SegmentBeingSentIsClearedAfterItsSendingEnds) {
  auto v = Make();
  for (int i = 0; i < 8; ++i) Append(*v);
  std::optional<Variant::Found> f = v->GetSegment(v->MakeName(0, 7));
  ASSERT_TRUE(f);
  auto* seg = static_cast<segment::Segment*>(f->sender.get());
  EXPECT_TRUE(seg->Busy());
  Append(*v);  // segment 0 leaves the ring while handed out
  EXPECT_EQ(v->BusySegments(), 1u);
  EXPECT_EQ(seg->Size, 1880);  // its bytes are intact
  NullWriter w;
  EXPECT_EQ(seg->WriteTo(w).count, 1880);
  EXPECT_TRUE(f->sender->Close().ok());
  EXPECT_FALSE(seg->Busy());
  Append(*v);
  EXPECT_EQ(v->BusySegments(), 0u);
  EXPECT_EQ(seg->Size, 0);
}

TEST_F(VariantTest, FollowsThePlaylistCount) {
  auto v = Make();
  for (int i = 0; i < 8; ++i) Append(*v);
  SetSegmentPlaylistCount(5);
  const size_t expect_len[] = {7, 6, 5, 5};
  for (size_t len : expect_len) {
    Append(*v);
    EXPECT_EQ(v->RingLength(), len);
    EXPECT_EQ(Ring(*v).front(), v->Sequence());
  }
  SetSegmentPlaylistCount(8);
  const size_t grow[] = {6, 7, 8, 8};
  for (size_t len : grow) {
    Append(*v);
    EXPECT_EQ(v->RingLength(), len);
  }
  std::vector<int64_t> ring = Ring(*v);
  for (size_t i = 1; i < ring.size(); ++i) EXPECT_EQ(ring[i], ring[i - 1] + 1);
}

TEST_F(VariantTest, ContinuesTheArchiveNumberingAndServesFromIt) {
  MakeArchive(dir_ / "grp/hd", 120 - 4, 4);  // the index lists 116..119
  storage::Storage st;
  st.duration = 24;
  st.local = std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir_.string()});
  auto v = Make();
  v->UseStorage(&st, 0);
  ASSERT_TRUE(v->HasStorage());
  EXPECT_EQ(v->Sequence(), 120);
  EXPECT_TRUE(v->IsLiveReady());
  std::shared_ptr<segment::Segment> first = Append(*v);
  EXPECT_EQ(first->Sequence, 120);
  // The archive got the segment under the same number.
  std::optional<Variant::Found> archived = v->GetSegment(v->MakeName(117, 99));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->session, 0u);
  EXPECT_EQ(archived->sender->ContentLength(), 1001);
  EXPECT_TRUE(archived->sender->Close().ok());
  EXPECT_FALSE(v->GetSegment(v->MakeName(115, 99)));
  for (int i = 0; i < 8; ++i) Append(*v);
  // Segment 120 left the ring and is now served from the archive.
  std::optional<Variant::Found> from_disk = v->GetSegment(v->MakeName(120, 5));
  ASSERT_TRUE(from_disk);
  EXPECT_EQ(from_disk->session, 0u);
  EXPECT_EQ(from_disk->sender->ContentLength(), 1880);
  EXPECT_TRUE(from_disk->sender->Close().ok());

  v->UseStorage(nullptr, 0);
  EXPECT_FALSE(v->HasStorage());
  EXPECT_EQ(v->Sequence(), 121);  // detaching keeps the numbering
  EXPECT_FALSE(v->GetSegment(v->MakeName(120, 5)));
}

TEST_F(VariantTest, FailedArchiveSaveIsLoggedAndRingUnaffected) {
  MakeArchive(dir_ / "c", 0, 0);
  storage::Storage st;
  st.duration = 1;
  st.local = std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir_.string()});
  auto v = Make("c");
  v->UseStorage(&st, 0);
  // A file with the name of the next segment already exists.
  int64_t start = std::chrono::duration_cast<seconds>(now_.time_since_epoch()).count();
  std::ofstream(dir_ / "c" / storage::local::SegmentFileName(start, 3000)) << "x";
  Append(*v);
  EXPECT_NE(logs_.find("storage: file save: "), std::string::npos) << logs_;
  EXPECT_EQ(v->RingLength(), 1u);
}

TEST_F(VariantTest, StreamDescription) {
  auto v = Make();
  {
    transport::stream::Context ctx;
    auto h264 = encoding::h264::VideoH264::New();
    h264->ProfileIDC = 77;
    h264->ConstraintFlags = 0x40;
    h264->LevelIDC = 40;
    h264->width = 1280;
    h264->height = 720;
    auto video = std::make_unique<transport::stream::Element>(std::move(h264));
    video->Duration = 3600;  // 25 frames per second at 90 kHz
    ctx.Elements.push_back(std::move(video));
    ctx.Elements.push_back(std::make_unique<transport::stream::Element>());  // no encoder
    ctx.Elements.push_back(std::make_unique<transport::stream::Element>(encoding::aac::AudioAAC::New()));
    v->SetStreamInfo(ctx);
    m3u8::ExtStreamInf info = v->Info();
    EXPECT_EQ(info.Codecs, "avc1.4d4028,mp4a.40.2");
    EXPECT_EQ(info.ResolutionH, 1280);
    EXPECT_EQ(info.ResolutionV, 720);
    EXPECT_FLOAT_EQ(info.Framerate, 25);
  }
  {
    transport::stream::Context ctx;
    auto h265 = encoding::h265::VideoH265::New();
    h265->width = 1920;
    h265->height = 1080;
    auto video = std::make_unique<transport::stream::Element>(std::move(h265));
    video->Duration = 0;  // no second frame yet: the rate stays as it was
    ctx.Elements.push_back(std::move(video));
    ctx.Elements.push_back(std::make_unique<transport::stream::Element>(encoding::aac::AudioAAC::New()));
    v->SetStreamInfo(ctx);
    m3u8::ExtStreamInf info = v->Info();
    EXPECT_EQ(info.Codecs, "mp4a.40.2");
    EXPECT_EQ(info.ResolutionH, 1920);
    EXPECT_EQ(info.ResolutionV, 1080);
    EXPECT_FLOAT_EQ(info.Framerate, 25);
  }
  {
    transport::stream::Context audio_only;
    audio_only.Elements.push_back(
        std::make_unique<transport::stream::Element>(encoding::aac::AudioAAC::New()));
    v->SetStreamInfo(audio_only);
    EXPECT_EQ(v->Info().ResolutionH, 1920);  // kept when no video sets it
  }
}

TEST_F(VariantTest, ValidityFollowsTheLastAppend) {
  auto v = Make();
  EXPECT_FALSE(v->IsValid());
  Append(*v, 1880, 3000);  // end time = append time + 3 s
  EXPECT_TRUE(v->IsValid());
  // Valid for 3 s x 8 after the recorded end time, not a moment longer.
  now_ += seconds(24);
  EXPECT_TRUE(v->IsValid());
  now_ += milliseconds(1);
  EXPECT_FALSE(v->IsValid());
  // An empty segment does not count as produced.
  Append(*v, 0, 3000);
  EXPECT_FALSE(v->IsValid());
}

// Viewers read ring segments while the segmenter appends and the ring recycles blocks: every
// body a viewer receives is exactly the bytes of the segment its name designates.
TEST_F(VariantTest, ConcurrentReadersGetIntactSegments) {
  SetSegmentPlaylistCount(3);
  auto v = std::make_shared<Variant>(
      "c", [] { return system_clock::now(); }, [] { return seconds(3); });
  std::atomic<bool> done{false};
  std::atomic<int64_t> checked{0}, damaged{0};
  auto reader = [&] {
    while (!done.load()) {
      int64_t newest = v->Sequence() + int64_t(v->RingLength()) - 1;
      if (newest < 0) continue;
      std::optional<Variant::Found> f = v->GetSegment(v->MakeName(newest, 1));
      if (!f) continue;
      struct Check : segment::Writer {
        uint8_t want = 0;
        int64_t bad = 0;
        segment::IoResult Write(std::span<const uint8_t> d) override {
          for (uint8_t b : d) bad += b != want;
          return {int64_t(d.size()), std::nullopt};
        }
      } w;
      w.want = uint8_t(newest);
      segment::IoResult r = f->sender->WriteTo(w);
      EXPECT_EQ(r.count, int64_t(segment::kBlockSize) + 100);
      damaged += w.bad;
      ++checked;
      EXPECT_TRUE(f->sender->Close().ok());
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 300; ++i) {
    std::shared_ptr<segment::Segment> s = v->CreateSegment();
    std::vector<uint8_t> data(size_t(segment::kBlockSize) + 100, uint8_t(s->Sequence));
    (void)s->Write(data);
    s->Duration = seconds(3);
    v->AppendSegment(s);
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(v->Sequence(), 297);
}

}  // namespace
}  // namespace vexa::channel
