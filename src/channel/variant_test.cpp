#include "channel/variant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/mac.h"
#include "base/random.h"
#include "base/testing/testing.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/temporary_storage.h"
#include "encoding/aac/aac.h"
#include "encoding/h262/h262.h"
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
  }
  void TearDown() override {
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
  base::testing::LogCapture logs_capture_;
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

  // The third field carries the session under a mask the check binds: altered in any way,
  // hexadecimal or not, the name is no longer one this variant issued.
  for (std::string third : {"00000000", "not-hex.ts", "123456789", "0"}) {
    EXPECT_FALSE(v->GetSegment(good.substr(0, d2) + "-" + third)) << third;
  }
  // Names of every number round-trip, including session ids with high bits.
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(31), int64_t(32), int64_t(33), int64_t(65535),
                    int64_t(65536), int64_t(4294967296)}) {
    auto split = v->SplitName(v->MakeName(n, 0xFFFFFFFFu - uint32_t(n)));
    ASSERT_TRUE(split) << n;
    EXPECT_EQ(split->sequence, n);
    EXPECT_EQ(split->session, 0xFFFFFFFFu - uint32_t(n));
  }
}

// The three fields of a name.
struct NameFields {
  int64_t n;
  uint32_t check, third;
};
NameFields Fields(const std::string& name) {
  const size_t d1 = name.find('-'), d2 = name.find('-', d1 + 1);
  return {std::stoll(name.substr(0, d1)), uint32_t(std::stoul(name.substr(d1 + 1, d2 - d1 - 1), nullptr, 16)),
          uint32_t(std::stoul(name.substr(d2 + 1), nullptr, 16))};
}
std::string Join(int64_t n, uint32_t check, uint32_t third) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld-%08x-%08x", static_cast<long long>(n), check, third);
  return buf;
}

TEST_F(VariantTest, NamesCannotBeForgedFromAViewersOwnNames) {
  // A viewer sees every name of its own session; from them it must not be able to make a valid
  // name for another sequence number or another session.
  auto v = Make();
  for (int i = 0; i < 3; ++i) Append(*v);
  const uint32_t mine = 0x11112222, theirs = 0x33334444;
  std::vector<NameFields> seen;
  for (int64_t n = 0; n < 40; ++n) seen.push_back(Fields(v->MakeName(n, mine)));
  const NameFields& at8 = seen[8];
  struct Case {
    const char* how;
    std::string name;
  };
  const Case cases[] = {
      // The number moved by a multiple of 32, its difference folded into the check.
      {"next lap", Join(40, at8.check ^ 8u ^ 40u, at8.third)},
      {"earlier lap of a later name", Join(7, seen[39].check ^ 39u ^ 7u, seen[39].third)},
      // The session swapped by the difference of the two ids.
      {"other session", Join(8, at8.check, at8.third ^ mine ^ theirs)},
      {"other session, next lap", Join(40, at8.check ^ 8u ^ 40u, at8.third ^ mine ^ theirs)},
      // The fields of two names combined.
      {"check of one, session of another", Join(8, at8.check, seen[9].third)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(v->SplitName(c.name)) << c.how << ": " << c.name;
    EXPECT_FALSE(v->GetSegment(c.name)) << c.how << ": " << c.name;
  }
  // The genuine names still resolve, each to its own session.
  auto split = v->SplitName(v->MakeName(2, theirs));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->session, theirs);
}

TEST_F(VariantTest, TheMaskTellsNothingAboutOtherSessions) {
  // Knowing its own id, a viewer can take the mask off its own names; applied to another
  // viewer's name of the same number it must not give that viewer's id.
  auto v = Make();
  const uint32_t mine = 0x0badcafe, theirs = 0x5eed5eed;
  for (int64_t n : {int64_t(0), int64_t(5), int64_t(31), int64_t(32), int64_t(1000)}) {
    const uint32_t my_mask = Fields(v->MakeName(n, mine)).third ^ mine;
    EXPECT_NE(Fields(v->MakeName(n, theirs)).third ^ my_mask, theirs) << n;
  }
}

TEST_F(VariantTest, NameKeysComeFromTheCryptographicSource) {
  // Two variants of the same channel made after the same seed of the process-wide generator,
  // as two runs of the service started in the same nanosecond would be: neither accepts the
  // other's names.
  base::SeedRandom(3);
  auto a = Make();
  base::SeedRandom(3);
  auto b = Make();
  for (int i = 0; i < 3; ++i) {
    Append(*a);
    Append(*b);
  }
  EXPECT_FALSE(b->SplitName(a->MakeName(1, 0x1234)));
  EXPECT_FALSE(a->SplitName(b->MakeName(1, 0x1234)));
}

TEST_F(VariantTest, AGivenNameKeyMakesRepeatableNamesPerChannel) {
  std::array<uint8_t, base::MacKey::kSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  auto key = std::make_shared<const base::MacKey>(bytes);
  auto make = [&](std::string path) {
    return std::make_unique<Variant>(
        std::move(path), [this] { return now_; }, [] { return seconds(3); }, key);
  };
  auto hd = make("grp/hd"), hd_again = make("grp/hd"), sd = make("grp/sd");
  const std::string name = hd->MakeName(17, 0xabcdef01);
  EXPECT_EQ(hd_again->MakeName(17, 0xabcdef01), name);
  auto split = hd_again->SplitName(name);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->sequence, 17);
  EXPECT_EQ(split->session, 0xabcdef01u);
  // The channel's path is part of the check: the same key does not carry names across channels.
  EXPECT_FALSE(sd->SplitName(name));
}

TEST_F(VariantTest, RememberedNamesMatchFreshOnesAcrossRingMoves) {
  // A variant remembers the names it made; what it hands out and accepts from memory must be
  // exactly what the MACs give. A twin with the same key and path but nothing remembered works
  // every name out afresh. The ring moves between rounds, which rolls the remembered
  // generations over: names come from memory, are carried along and are forgotten.
  std::array<uint8_t, base::MacKey::kSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + 1);
  auto key = std::make_shared<const base::MacKey>(bytes);
  auto make = [&] {
    return std::make_unique<Variant>(
        "grp/hd", [this] { return now_; }, [] { return seconds(3); }, key);
  };
  auto v = make();
  for (int i = 0; i < 10; ++i) Append(*v);  // the ring has moved on
  constexpr uint32_t kSessions = 1500;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t s = 1; s <= kSessions; ++s) {
      const int64_t n = v->Sequence() + int64_t((s + uint32_t(round)) % 8);
      const std::string name = v->MakeName(n, s);
      // Every 97th name is checked against the twin; all of them resolve back to their own pair.
      if (s % 97 == 0) {
        auto twin = make();
        ASSERT_EQ(twin->MakeName(n, s), name) << n << " " << s;
      }
      auto split = v->SplitName(name);
      ASSERT_TRUE(split) << name;
      ASSERT_EQ(split->sequence, n);
      ASSERT_EQ(split->session, s);
    }
    Append(*v);
  }
  // Remembered or not, a name of one session never opens another's, nor another number.
  for (uint32_t s : {1u, 2u, kSessions - 1, kSessions}) {
    const std::string mine = v->MakeName(5, s);
    ASSERT_EQ(v->MakeName(5, s), mine);
    EXPECT_NE(v->MakeName(5, s + 1), mine);
    EXPECT_NE(v->MakeName(6, s), mine);
    const NameFields f = Fields(mine);
    EXPECT_FALSE(v->SplitName(Join(f.n, f.check, f.third ^ 1u))) << mine;
    EXPECT_FALSE(v->SplitName(Join(f.n + 1, f.check, f.third))) << mine;
  }
  // A ring segment is served to the session its remembered name names.
  std::optional<Variant::Found> found = v->GetSegment(v->MakeName(v->Sequence(), 77));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session, 77u);
  EXPECT_TRUE(found->sender->Close().ok());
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
  EXPECT_NE(logs_capture_.All().find("storage: file save: "), std::string::npos) << logs_capture_.All();
  EXPECT_EQ(v->RingLength(), 1u);
  EXPECT_EQ(v->stats().archive_errors, 1u);
  Append(*v);  // the next name is free: saved
  EXPECT_EQ(v->stats().archive_errors, 1u);
  EXPECT_EQ(v->stats().segments, 2u);
}

TEST_F(VariantTest, StatsCountSegmentsDurationsAndServedRequests) {
  auto v = Make();
  VariantStats empty = v->stats();
  EXPECT_EQ(empty.segments, 0u);
  EXPECT_FALSE(empty.last_segment);
  // Durations on a bucket bound fall into that bucket; past the last bound, into the last one.
  const int64_t durations_ms[] = {500, 1000, 1001, 3000, 3000, 6500, 30000, 45000};
  system_clock::time_point last_start;
  for (int64_t ms : durations_ms) {
    last_start = now_;
    Append(*v, 188, ms);
  }
  VariantStats s = v->stats();
  EXPECT_EQ(s.segments, 8u);
  ASSERT_TRUE(s.last_segment);
  EXPECT_EQ(*s.last_segment, last_start);  // the clock's time of the append
  //                         bounds: 1  2  3  4  6  8 10 15 30 +Inf
  const decltype(s.durations) want = {2, 1, 2, 0, 0, 1, 0, 0, 1, 1};
  EXPECT_EQ(s.durations, want);
  EXPECT_EQ(s.duration_sum, milliseconds(500 + 1000 + 1001 + 3000 + 3000 + 6500 + 30000 + 45000));

  // Only requests answered with a segment count: a name of the ring, not one past it or forged.
  const int64_t newest = v->Sequence() + int64_t(v->RingLength()) - 1;
  for (int i = 0; i < 3; ++i) {
    std::optional<Variant::Found> f = v->GetSegment(v->MakeName(newest, 7));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->sender->Close().ok());
  }
  EXPECT_FALSE(v->GetSegment(v->MakeName(newest + 1, 7)));
  EXPECT_FALSE(v->GetSegment("5-0-0"));
  EXPECT_EQ(v->stats().served, 3u);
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

TEST_F(VariantTest, EveryCodecNamesItselfInTheCodecList) {
  using transport::stream::Codec;
  auto v = Make();
  {
    // Set a rate first: MPEG-2 video gives its size but leaves the rate as it was.
    transport::stream::Context ctx;
    auto h264 = transport::stream::NewElement(Codec::kH264);
    h264->Duration = 3000;  // 30 frames per second
    ctx.Elements.push_back(std::move(h264));
    v->SetStreamInfo(ctx);
    EXPECT_EQ(v->Info().Codecs, "avc1.000000") << "no SPS seen yet";
  }
  transport::stream::Context ctx;
  auto mpeg2 = transport::stream::NewElement(Codec::kH262);
  auto& h262 = static_cast<encoding::h262::VideoH262&>(*mpeg2->Encoder);
  h262.width = 720;
  h262.height = 576;
  mpeg2->Duration = 3600;
  ctx.Elements.push_back(std::move(mpeg2));
  for (Codec c : {Codec::kMP2, Codec::kMP3, Codec::kAAC, Codec::kEAC3})
    ctx.Elements.push_back(transport::stream::NewElement(c));
  v->SetStreamInfo(ctx);
  const m3u8::ExtStreamInf info = v->Info();
  EXPECT_EQ(info.Codecs, "mp4a.40.33,mp4a.40.34,mp4a.40.2,mp4a.a6");
  EXPECT_EQ(info.ResolutionH, 720);
  EXPECT_EQ(info.ResolutionV, 576);
  EXPECT_FLOAT_EQ(info.Framerate, 30);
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
