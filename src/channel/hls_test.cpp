/*
 * Exercises the playlist builders against variants driven by a hand-advanced clock and against
 * archives written straight into a temporary directory. Make builds variants that share one naming
 * key, and Append adds segments back to back while advancing now_. MakeArchive writes an index and
 * matching files under the storage root. Lines turns a playlist into text lines and Numbers into
 * segment numbers, using the variant's own name splitting. The tests cover the live ring window,
 * master bandwidth and filtering, timeshift windows, VOD ranges, and an archive reopened after a
 * restart.
 */
#include "channel/hls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/mac.h"
#include "base/testing/testing.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/local/test_media.h"

namespace vexa::channel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Start, in Unix seconds, of the first segment of every archive MakeArchive writes.
constexpr int64_t kArchiveStart = 1700000000;

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Splits the encoded playlist at newlines, dropping them, so tests can index single tag and URI
// lines.
std::vector<std::string> Lines(const m3u8::Playlist& p) {
  std::vector<std::string> out;
  std::string text = p.Encode();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Recovers each listed segment's number: the variant's SplitName splits the URI's last part
// without ".ts", and a name it rejects appears as -1.
std::vector<int64_t> Numbers(const Variant& v, const m3u8::Playlist& p) {
  std::vector<int64_t> out;
  for (const m3u8::Item& item : p.Items) {
    if (const auto* inf = std::get_if<m3u8::ExtInf>(&item)) {
      std::string name = inf->Address.substr(inf->Address.rfind('/') + 1);
      name = name.substr(0, name.size() - 3);
      auto split = v.SplitName(name);
      out.push_back(split ? split->sequence : -1);
    }
  }
  return out;
}

class HlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is set to 8 here and in TearDown, so every test starts and ends with that window.
    SetSegmentPlaylistCount(8);
    // The process id and test name keep each test's archive directory separate.
    dir_ = fs::temp_directory_path() / ("hls_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    storage_.duration = 24;
    storage_.local =
        std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir_.string()});
  }
  void TearDown() override {
    SetSegmentPlaylistCount(8);
    fs::remove_all(dir_);
  }

  // Every variant names its segments under the same fixed key, so that names can be checked
  // against values worked out by hand (HMAC-SHA-256 with 32 bytes of 0x6b).
  std::shared_ptr<Variant> Make(std::string path = "grp/hd") {
    static const std::array<uint8_t, base::MacKey::kSize> kKey = [] {
      std::array<uint8_t, base::MacKey::kSize> k;
      k.fill(0x6b);
      return k;
    }();
    // The clock callback reads now_, so the variant sees time move as Append advances it; the
    // second callback always returns 3 seconds.
    return std::make_shared<Variant>(
        std::move(path), [this] { return now_; }, [] { return seconds(3); },
        std::make_shared<const base::MacKey>(std::span<const uint8_t, base::MacKey::kSize>(kKey)));
  }

  std::shared_ptr<segment::Segment> Append(Variant& v, int64_t ms,
                                           std::string_view bytes = std::string(1880, 'G')) {
    std::shared_ptr<segment::Segment> s = v.CreateSegment();
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // Each segment starts at now_, and now_ then moves by its duration, so segments are contiguous
    // and now_ ends at the newest segment's end.
    s->StartTime = now_;
    s->Duration = milliseconds(ms);
    v.AppendSegment(s);
    now_ += milliseconds(ms);
    return s;
  }

  // An archive for channel `key` listing `count` 3-second segments from number `first`.
  void MakeArchive(const std::string& key, int64_t first, int count) {
    fs::path d = dir_ / key;
    fs::create_directories(d);
    storage::index::StorageIndex idx;
    idx.Sequence = first;
    for (int i = 0; i < count; ++i) {
      int64_t start = kArchiveStart + i * 3;
      // Entry i starts at kArchiveStart + 3i with a size of 3000 + i. Its file is resized to the
      // same size, so a bandwidth of (3000 + 7) * 8000 / 3000 traces back to entry 7.
      idx.Append({start, 3000, 3000 + i});
      fs::path f = d / storage::local::SegmentFileName(start, 3000);
      std::ofstream(f).close();
      fs::resize_file(f, uintmax_t(3000 + i));
    }
    std::ofstream(d / "index.json") << idx.Encode();
  }

  system_clock::time_point now_ = At(1800000000);
  fs::path dir_;
  storage::Storage storage_;
  base::testing::LogCapture quiet_;  // the archive's notices stay out of the output
};

TEST_F(HlsTest, LivePlaylist) {
  auto v = Make("g/1");
  HlsRequest req{now_, std::nullopt, "http://tv.example:8080"};
  // An empty ring gives no playlist and leaves LastModified unset.
  EXPECT_FALSE(req.MediaPlaylist(*v, nullptr, 5));
  EXPECT_FALSE(req.LastModified);

  for (int i = 0; i < 120; ++i) Append(*v, 4000);  // numbering moves on to 112..119
  Append(*v, 4000);
  Append(*v, 4040);
  // 122 segments are numbered 0..121, and the 8-segment ring holds 114..121.
  std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, nullptr, 0xabc);
  ASSERT_TRUE(p);
  std::vector<std::string> lines = Lines(*p);
  ASSERT_EQ(lines.size(), 4u + 2 * 8);
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_EQ(lines[1], "#EXT-X-VERSION:3");
  EXPECT_EQ(lines[2], "#EXT-X-MEDIA-SEQUENCE:114");
  // With 4.040 s as the longest entry, the target duration is 5.
  EXPECT_EQ(lines[3], "#EXT-X-TARGETDURATION:5");
  EXPECT_EQ(lines[18], "#EXTINF:4.040,");
  // The last URI carries number 121; the rest of the name depends on the session and the key.
  EXPECT_EQ(lines[19], "http://tv.example:8080/g/1/121-c60c8c31-2a8e0c18.ts");
  EXPECT_EQ(Numbers(*v, *p), (std::vector<int64_t>{114, 115, 116, 117, 118, 119, 120, 121}));
  ASSERT_TRUE(req.LastModified);
  // Append advanced now_ by the newest segment's duration, so that segment's end is now_.
  EXPECT_EQ(*req.LastModified, now_);  // end of the newest segment

  // A single segment; an empty origin gives URIs starting with "/".
  auto one = Make("solo");
  Append(*one, 3000);
  HlsRequest bare{now_, std::nullopt, ""};
  std::optional<m3u8::Playlist> q = bare.MediaPlaylist(*one, nullptr, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(Lines(*q)[2], "#EXT-X-MEDIA-SEQUENCE:0");
  // Index 5 is the first URI: four header lines, then one EXTINF.
  EXPECT_EQ(Lines(*q)[5], "/solo/0-22d2fc15-07cb1000.ts");
}

TEST_F(HlsTest, MasterPlaylist) {
  auto hd = Make("g/hd");
  auto sd = Make("g/sd");
  auto idle = Make("g/idle");  // never produced a segment
  transport::stream::Context ctx;
  HlsRequest req{now_, std::nullopt, "http://h"};
  // No variant has segments, so only the header line remains.
  EXPECT_EQ(req.MasterPlaylist({hd, sd, idle}, 1, nullptr).Encode(), "#EXTM3U\n");

  Append(*hd, 3000, std::string(3000, 'G'));
  Append(*hd, 3000, std::string(6000, 'G'));
  Append(*sd, 3000, std::string(1500, 'G'));
  // hd's 3000 and 6000 bytes over 3 s are 8000 and 16000 bit/s, and the larger one wins; sd's 1500
  // bytes give 4000. idle is dropped and the given order is kept.
  m3u8::Playlist master = req.MasterPlaylist({hd, idle, sd}, 0x1f, nullptr);
  std::vector<std::string> lines = Lines(master);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "#EXT-X-STREAM-INF:BANDWIDTH=16000");
  EXPECT_EQ(lines[2], "http://h/g/hd/0000001f.m3u8");
  EXPECT_EQ(lines[3], "#EXT-X-STREAM-INF:BANDWIDTH=4000");
  EXPECT_EQ(lines[4], "http://h/g/sd/0000001f.m3u8");

  // A variant that stopped producing is left out.
  now_ += seconds(3 * 8 + 1);
  Append(*sd, 3000);
  EXPECT_EQ(Lines(req.MasterPlaylist({hd, sd}, 0, nullptr)).size(), 3u);
}

TEST_F(HlsTest, MasterPlaylistForTimeshiftUsesTheArchive) {
  MakeArchive("g/hd", 10, 20);  // numbers 10..29, bitrates grow with the number
  auto v = Make("g/hd");
  v->UseStorage(&storage_, 0);
  Append(*v, 3000, std::string(188, 'G'));
  HlsRequest req{now_, std::nullopt, ""};
  struct Case {
    int64_t start;
    int64_t bandwidth;
  };
  // A start before the oldest finds number 10, and the window 10..17 peaks at entry 7. Start +45 s
  // finds 25, and only 25..29 exist, peaking at entry 19. Start +75 s is past the archive, so the
  // ring's single 188-byte segment gives 501.
  const Case cases[] = {
      {kArchiveStart - 1000, (3000 + 7) * 8000 / 3000},  // before the oldest: 8 from the oldest
      {kArchiveStart + 3 * 15, (3000 + 19) * 8000 / 3000},
      {kArchiveStart + 3 * 25, 188 * 8000 / 3000},  // nothing at or after: the ring decides
  };
  for (const Case& c : cases) {
    // Duration 0 makes an open-ended timeshift session.
    HlsSession ts(At(c.start), std::chrono::nanoseconds(0));
    std::vector<std::string> lines = Lines(req.MasterPlaylist({v}, 2, &ts));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(c.bandwidth)) << c.start;
  }
}

TEST_F(HlsTest, TimeshiftPlaylistWindow) {
  MakeArchive("ch", 0, 600);  // numbers 0..599
  auto v = Make("ch");
  v->UseStorage(&storage_, 0);
  HlsRequest req{now_, std::nullopt, "o"};

  HlsSession at500(At(kArchiveStart + 500 * 3), std::chrono::nanoseconds(0));
  std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, &at500, 9);
  ASSERT_TRUE(p);
  // The first request stored the found number in the session.
  EXPECT_EQ(at500.Sequence(), 500);
  EXPECT_EQ(Lines(*p)[2], "#EXT-X-MEDIA-SEQUENCE:500");
  EXPECT_EQ(Lines(*p)[3], "#EXT-X-TARGETDURATION:3");
  // The window starts two before the position, while the media sequence shows the position itself.
  EXPECT_EQ(Numbers(*v, *p), (std::vector<int64_t>{498, 499, 500, 501, 502, 503, 504, 505}));
  // The session moves on as the viewer fetches; the window follows.
  at500.SetSequence(598);
  std::optional<m3u8::Playlist> later = req.MediaPlaylist(*v, &at500, 9);
  ASSERT_TRUE(later);
  // At 598 the window would run to 605 but stops at the archive's last number, 599.
  EXPECT_EQ(Numbers(*v, *later), (std::vector<int64_t>{596, 597, 598, 599}));

  // Positions 0 and 1 both clamp the window's start to 0, while the header keeps the position.
  for (int64_t pos : {0, 1}) {
    HlsSession s;
    s.SetSequence(pos);
    std::optional<m3u8::Playlist> q = req.MediaPlaylist(*v, &s, 9);
    ASSERT_TRUE(q) << pos;
    EXPECT_EQ(Numbers(*v, *q).front(), 0) << pos;
    EXPECT_EQ(Lines(*q)[2], "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(pos));
  }
  // A start at 600 * 3 s is past the last segment's start, so nothing is found and the session
  // stays unset.
  HlsSession after(At(kArchiveStart + 600 * 3), std::chrono::nanoseconds(0));
  EXPECT_FALSE(req.MediaPlaylist(*v, &after, 9));
  EXPECT_EQ(after.Sequence(), -1);
}

TEST_F(HlsTest, TimeshiftOfTrimmedArchiveStartsOnlyInsideIt) {
  MakeArchive("ch", 50, 50);  // numbers 50..99
  auto v = Make("ch");
  v->UseStorage(&storage_, 0);
  HlsRequest req{now_, std::nullopt, ""};
  HlsSession oldest(At(kArchiveStart - 60), std::chrono::nanoseconds(0));
  // FindSequence finds 50 and stores it, but the window would begin at 48, below the archive, and
  // comes back empty.
  EXPECT_FALSE(req.MediaPlaylist(*v, &oldest, 1));  // window would start before the oldest
  EXPECT_EQ(oldest.Sequence(), 50);
  HlsSession third;
  third.SetSequence(52);
  // From 52 the window starts at 50, the oldest number kept.
  std::optional<m3u8::Playlist> p = req.MediaPlaylist(*v, &third, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(Numbers(*v, *p).front(), 50);
}

TEST_F(HlsTest, VodPlaylistRanges) {
  MakeArchive("ch", 0, 20);
  auto v = Make("ch");
  v->UseStorage(&storage_, 0);
  HlsRequest req{now_, std::nullopt, "http://x"};
  // Segments start every 3 s, so +30 s is number 10 and the end at +42 s is number 14, which is
  // included.
  std::optional<m3u8::Playlist> p = req.VodMediaPlaylist(*v, At(kArchiveStart + 30), seconds(12), 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(Numbers(*v, *p), (std::vector<int64_t>{10, 11, 12, 13, 14}));
  std::vector<std::string> lines = Lines(*p);
  EXPECT_EQ(lines[1], "#EXT-X-VERSION:4");
  EXPECT_EQ(lines[2], "#EXT-X-MEDIA-SEQUENCE:0");
  EXPECT_EQ(lines[3], "#EXT-X-TARGETDURATION:3");
  EXPECT_EQ(lines[4], "#EXT-X-PLAYLIST-TYPE:VOD");
  EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");

  // Through a session with a duration, MediaPlaylist gives the same.
  HlsSession vod(At(kArchiveStart + 30), seconds(12));
  EXPECT_EQ(req.MediaPlaylist(*v, &vod, 3)->Encode(), p->Encode());

  struct None {
    int64_t start;
    std::chrono::nanoseconds duration;
  };
  // A negative duration gives none. An end at +58 s lies past the newest start at +57 s, and a
  // start at +58 s is past it too.
  for (None n : {None{kArchiveStart + 30, seconds(-1)}, None{kArchiveStart + 55, seconds(3)},
                 None{kArchiveStart + 58, seconds(0)}}) {
    EXPECT_FALSE(req.VodMediaPlaylist(*v, At(n.start), n.duration, 3)) << n.start;
  }
  // A zero duration on an exact segment start lists only that segment.
  std::optional<m3u8::Playlist> newest = req.VodMediaPlaylist(*v, At(kArchiveStart + 57), seconds(0), 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ(Numbers(*v, *newest), (std::vector<int64_t>{19}));
}

// A channel's archive survives a restart: new objects on the same directory find it, continue
// its numbering, and a VOD playlist over the past lists the stored segments, which resolve to
// their bytes and which ffprobe reads back as one clean stream.
TEST_F(HlsTest, ArchiveAfterRestartServesVodThatFfprobeReads) {
  const std::vector<std::string> pieces =
      testmedia::KeyFramePieces(std::string(VEXA_SOURCE_DIR) + "/testdata/h264_aac.ts");
  ASSERT_GE(pieces.size(), 5u);
  // Starting the clock at kArchiveStart makes segment i start at kArchiveStart + i seconds, with
  // 1000 ms segments.
  now_ = At(kArchiveStart);
  {
    auto v = Make("grp/hd");
    v->UseStorage(&storage_, 0);
    for (const std::string& piece : pieces) Append(*v, 1000, piece);
    v->UseStorage(nullptr, 0);
    // Detaching and stopping the channel ends the first run before a copied Storage reopens the
    // same directory.
    storage_.Stop("grp/hd");
  }
  storage::Storage restarted(storage_);
  auto v = Make("grp/hd");
  v->UseStorage(&restarted, 0);
  // The reopened variant continues numbering after the stored segments, and the next appended
  // segment takes that number.
  EXPECT_EQ(v->Sequence(), int64_t(pieces.size()));
  EXPECT_EQ(Append(*v, 1000, pieces[0])->Sequence, int64_t(pieces.size()));

  fs::path www = dir_ / "www";
  HlsRequest req{now_, std::nullopt, www.string()};
  const int64_t last = int64_t(pieces.size()) - 1;
  // The end, kArchiveStart + last, is exactly the last stored segment's start, so the range is
  // 0..last and excludes the segment appended after the restart.
  std::optional<m3u8::Playlist> p = req.VodMediaPlaylist(*v, At(kArchiveStart), seconds(last), 77);
  ASSERT_TRUE(p);
  std::vector<int64_t> want;
  for (int64_t i = 0; i <= last; ++i) want.push_back(i);
  EXPECT_EQ(Numbers(*v, *p), want);

  std::string all;
  for (const m3u8::Item& item : p->Items) {
    const auto* inf = std::get_if<m3u8::ExtInf>(&item);
    if (inf == nullptr) continue;
    std::string name = inf->Address.substr(inf->Address.rfind('/') + 1);
    std::optional<Variant::Found> f = v->GetSegment(name.substr(0, name.size() - 3));
    ASSERT_TRUE(f) << name;
    struct FileWriter : segment::Writer {
      std::string data;
      segment::IoResult Write(std::span<const uint8_t> d) override {
        data.append(reinterpret_cast<const char*>(d.data()), d.size());
        return {int64_t(d.size()), std::nullopt};
      }
    } w;
    segment::IoResult r = f->sender->WriteTo(w);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(f->sender->Close().ok());
    fs::create_directories(fs::path(inf->Address).parent_path());
    std::ofstream(inf->Address, std::ios::binary) << w.data;
    // Concatenated in playlist order, the stored segments must reproduce the input pieces byte for
    // byte.
    all += w.data;
  }
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  EXPECT_EQ(all, whole);

  fs::path playlist = www / "vod.m3u8";
  std::ofstream(playlist) << p->Encode();
  EXPECT_EQ(testmedia::ProbeErrors(playlist.string()), "");
  EXPECT_GT(testmedia::ProbeDuration(playlist.string()), 5.0);
}

}  // namespace
}  // namespace vexa::channel
