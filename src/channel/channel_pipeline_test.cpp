// A real stream through the whole packaging path: demuxer -> segmenter -> variant -> archive,
// then the playlists over it, checked with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "channel/hls.h"
#include "channel/segmenter/segmenter.h"
#include "channel/storage/local/test_media.h"
#include "channel/variant.h"
#include "transport/mpegts/demuxer.h"
#include "transport/stream/output_writer.h"

namespace vexa::channel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Appends every span to one string and reports the whole span as written, with no error.
struct StringWriter : segment::Writer {
  std::string data;
  segment::IoResult Write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {int64_t(d.size()), std::nullopt};
  }
};

// Maps a segment URI back to its bytes: GetSegment resolves the last path part without its ".ts"
// suffix. An unknown name gives an empty string, which callers treat as failure.
std::string SegmentBytes(Variant& v, const std::string& uri) {
  std::string name = uri.substr(uri.rfind('/') + 1);
  std::optional<Variant::Found> f = v.GetSegment(name.substr(0, name.size() - 3));
  if (!f) return {};
  StringWriter w;
  (void)f->sender->WriteTo(w);
  (void)f->sender->Close();
  return w.data;
}

TEST(ChannelPipeline, DemuxedStreamIsSegmentedArchivedAndPlayable) {
  SetSegmentPlaylistCount(8);
  base::testing::LogCapture quiet;  // the archive's notices stay out of the output
  fs::path dir = fs::temp_directory_path() / ("channel_pipeline_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  storage::Storage st;
  st.duration = 1;
  st.local = std::make_shared<storage::local::LocalStorage>(storage::local::LocalStorage{dir.string()});

  auto variant = std::make_shared<Variant>("demo/main");
  variant->UseStorage(&st, 0);
  // A fixed wall clock lets the archive's first start time be compared exactly below.
  const system_clock::time_point wall = system_clock::time_point(seconds(1750000000));
  // The second callback returns a 3-second cut length, which the ring and duration checks below
  // assume.
  auto segmenter = std::make_shared<segmenter::Segmenter>(
      variant, [wall] { return wall; }, [] { return std::chrono::nanoseconds(seconds(3)); });
  transport::stream::OutputWriter holder;
  holder.Attach(segmenter);
  transport::mpegts::Demuxer demuxer("pipeline", holder);
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", std::ios::binary);
  std::string ts((std::istreambuf_iterator<char>(in)), {});
  // The file goes in as 64 KiB chunks, so the demuxer must carry packets across buffer boundaries.
  for (size_t off = 0; off < ts.size(); off += 65536) {
    size_t n = std::min<size_t>(65536, ts.size() - off);
    (void)demuxer.Demux({}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ts.data() + off), n));
  }
  // Finish runs inside the writer's With, so it uses the same attached sink as the demuxed
  // packets.
  holder.With([&](transport::stream::OutputWriterSink&) { segmenter->Finish(demuxer.Context()); });

  // 10 s with a key frame every 2 s, cut at 3 s: segments of two groups of pictures.
  ASSERT_GE(variant->RingLength(), 2u);
  m3u8::ExtStreamInf info = variant->Info();
  EXPECT_EQ(info.Codecs.rfind("avc1.", 0), 0u) << info.Codecs;
  EXPECT_NE(info.Codecs.find(",mp4a.40.2"), std::string::npos) << info.Codecs;
  EXPECT_EQ(info.ResolutionH, 640);
  EXPECT_EQ(info.ResolutionV, 360);

  fs::path www = dir / "www";
  // The origin is a local directory, so each segment URI is a file path that the bytes can be
  // written to and that ffprobe can follow from the playlist.
  HlsRequest req{wall, std::nullopt, www.string()};
  // A null session selects the live ring playlist; 42 is the session id carried in the URIs.
  std::optional<m3u8::Playlist> live = req.MediaPlaylist(*variant, nullptr, 42);
  ASSERT_TRUE(live);
  std::vector<const m3u8::ExtInf*> entries;
  for (const auto& item : live->Items)
    if (const auto* inf = std::get_if<m3u8::ExtInf>(&item)) entries.push_back(inf);
  ASSERT_EQ(entries.size(), variant->RingLength());
  double probed = 0;
  for (const m3u8::ExtInf* inf : entries) {
    EXPECT_GE(inf->Duration, seconds(3));
    std::string bytes = SegmentBytes(*variant, inf->Address);
    ASSERT_FALSE(bytes.empty());
    fs::create_directories(fs::path(inf->Address).parent_path());
    // Writing each segment to the path the playlist names is what lets the playlist probe below
    // resolve it.
    std::ofstream(inf->Address, std::ios::binary) << bytes;
    EXPECT_EQ(testmedia::ProbeErrors(inf->Address), "") << inf->Address;
    probed += testmedia::ProbeDuration(inf->Address);
  }
  EXPECT_GT(probed, 8.0);  // nearly all of the 10-second input
  std::ofstream(www / "live.m3u8") << live->Encode();
  EXPECT_EQ(testmedia::ProbeErrors((www / "live.m3u8").string()), "");

  // The archive holds the same segments under the same numbers.
  std::shared_ptr<storage::SegmentStorage> store = st.GetSegmentStorage("demo/main", std::chrono::hours(1));
  // The archive's number is the ring's first number plus the ring length, one past the newest
  // segment.
  EXPECT_EQ(store->Sequence(), variant->Sequence() + int64_t(variant->RingLength()));
  // Asks for up to 100 entries from number 0, more than this input produces.
  std::vector<storage::SegmentInfo> archived = store->GetSegments(0, 100);
  ASSERT_EQ(archived.size(), entries.size());
  EXPECT_EQ(archived.front().StartTime, wall);
  for (size_t i = 0; i < archived.size(); ++i) {
    Result<std::shared_ptr<segment::Sender>> f = store->Load(archived[i].Sequence);
    ASSERT_TRUE(f.ok());
    StringWriter w;
    (void)(*f)->WriteTo(w);
    (void)(*f)->Close();
    // The archived copy must match the ring's bytes for the same position.
    EXPECT_EQ(w.data, SegmentBytes(*variant, entries[i]->Address)) << i;
  }
  // The storage is detached before its directory is removed.
  variant->UseStorage(nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::channel
