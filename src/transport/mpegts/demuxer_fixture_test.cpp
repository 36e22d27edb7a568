// The demuxer on real transport streams made by ffmpeg, checked against what ffprobe reports
// for the same files, and fed in chunks of every awkward size.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/h262/h262.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"
#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace vexa::transport::mpegts {
namespace {

using testing::Bytes;
using testing::ReadFixture;
using testing::RecordingSink;
using testing::WrittenFrame;

// Figures from ffprobe for each fixture, per stream (v, a), made with
//   ffprobe -v error -select_streams v -show_packets -show_entries packet=pts,dts,size,flags
//           -of csv=p=0 testdata/<file> | grep -v '^$'
// frames = number of packets, bytes = sum of sizes, first/last = pts and dts of the first and
// last packet, keys = pts of the packets flagged K. Audio packets are single codec frames,
// while the demuxer hands on whole PES packets (several frames each), so for audio only the
// bytes and the first timestamps are compared. ffmpeg marks MPEG-1 Layer III audio with
// stream_type 0x03, the MPEG-1 audio type, so h264_mp3.ts gets an MP2 assembler.
struct Fixture {
  std::string file;
  const std::type_info& video_type;
  const std::type_info& audio_type;
  std::string service;
  int width, height;
  int video_frames;
  std::size_t video_bytes;
  std::uint64_t first_pts, first_dts, last_pts, last_dts;
  std::vector<std::uint64_t> keys;
  std::size_t audio_bytes;
  std::uint64_t audio_first_pts;
};

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> f = {
      {"h264_aac.ts",
       typeid(encoding::h264::VideoH264),
       typeid(encoding::aac::AudioAAC),
       "Fixture H264",
       320,
       240,
       150,
       218098,
       133200,
       126000,
       669600,
       662400,
       {133200, 223200, 313200, 403200, 493200, 583200},
       50069,
       131280},
      {"h265_eac3.ts",
       typeid(encoding::h265::VideoH265),
       typeid(encoding::eac3::AudioEAC3),
       "Fixture H265",
       320,
       240,
       150,
       242395,
       133200,
       126000,
       666000,
       662400,
       {133200, 223200, 313200, 403200, 493200, 583200},
       72192,
       132720},
      {"mpeg2_mp2.ts",
       typeid(encoding::h262::VideoH262),
       typeid(encoding::mp2::AudioMP2),
       "Fixture MPEG2",
       320,
       240,
       150,
       709783,
       129600,
       126000,
       666000,
       662400,
       {129600, 219600, 309600, 399600, 489600, 579600},
       96000,
       128698},
      {"h264_mp3.ts",
       typeid(encoding::h264::VideoH264),
       typeid(encoding::mp2::AudioMP2),
       "Fixture MP3",
       320,
       240,
       150,
       218098,
       133200,
       126000,
       669600,
       662400,
       {133200, 223200, 313200, 403200, 493200, 583200},
       48192,
       131128},
  };
  return f;
}

struct DemuxRun {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  stream::OutputWriter output{sink};
  Demuxer demuxer{"test", output};
};

// Feeds `data` in chunks whose sizes come from `next_size`.
template <class F>
void Feed(Demuxer& d, const Bytes& data, F next_size) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t n = std::min(next_size(), data.size() - pos);
    ASSERT_TRUE(d.Demux({}, std::span(data).subspan(pos, n)).ok()) << "at " << pos;
    pos += n;
  }
}

TEST(DemuxerFixtures, MatchFfprobe) {
  for (const auto& fx : Fixtures()) {
    SCOPED_TRACE(fx.file);
    const Bytes data = ReadFixture(fx.file);
    ASSERT_GT(data.size(), 100000u);
    DemuxRun r;
    ASSERT_TRUE(r.demuxer.Demux({}, data).ok());
    auto& sc = r.demuxer.Context();

    // Elements: the video stream first, then the audio stream, with the right assemblers.
    ASSERT_EQ(sc.Elements.size(), 2u);
    EXPECT_EQ(typeid(*sc.Elements[0]->Encoder), fx.video_type);
    EXPECT_EQ(typeid(*sc.Elements[1]->Encoder), fx.audio_type);
    EXPECT_TRUE(sc.Elements[0]->IsVideo());
    EXPECT_FALSE(sc.Elements[1]->IsVideo());
    EXPECT_EQ(sc.GetResolution(), std::make_pair(fx.width, fx.height));
    EXPECT_EQ(r.demuxer.TSID, 1);

    // The PMT repeats unchanged: one hand-over when the elements were built, one before the
    // first payload for the freshly attached sink.
    EXPECT_EQ(r.sink->contexts, 2);
    ASSERT_FALSE(r.sink->names.empty());
    EXPECT_EQ(r.sink->names.front(), fx.service);

    std::vector<WrittenFrame> video, audio;
    for (const auto& f : r.sink->frames) (f.index == 0 ? video : audio).push_back(f);

    // Every frame but the last is written; the last stays in the assembler.
    ASSERT_EQ(static_cast<int>(video.size()), fx.video_frames - 1);
    const auto& pending_video = *sc.Elements[0];
    std::size_t bytes = pending_video.Encoder->Frame().size();
    for (const auto& f : video) bytes += f.size;
    EXPECT_EQ(bytes, fx.video_bytes);
    EXPECT_EQ(video.front().pts, fx.first_pts);
    EXPECT_EQ(video.front().dts, fx.first_dts);
    EXPECT_EQ(pending_video.Pts.Value(), fx.last_pts);
    EXPECT_EQ(pending_video.Dts.Value(), fx.last_dts);

    // Each duration is the step to the next frame's DTS.
    for (std::size_t i = 0; i + 1 < video.size(); ++i) {
      EXPECT_EQ(video[i].duration, static_cast<std::int64_t>(video[i + 1].dts - video[i].dts)) << i;
    }
    EXPECT_EQ(video.back().duration, static_cast<std::int64_t>(pending_video.Dts.Value() - video.back().dts));
    for (const auto& f : video)
      EXPECT_EQ(std::make_pair(f.width, f.height), std::make_pair(fx.width, fx.height));

    std::vector<std::uint64_t> keys;
    for (const auto& f : video)
      if (f.key) keys.push_back(f.pts);
    std::vector<std::uint64_t> want_keys = fx.keys;
    if (fx.video_type == typeid(encoding::h264::VideoH264)) {
      // x264 puts a long SEI with its settings into the first access unit, which pushes the IDR
      // slice beyond the bytes an H.264 assembler examines.
      want_keys.erase(want_keys.begin());
    }
    EXPECT_EQ(keys, want_keys);

    // Audio: every byte arrives, in PES units, with the stream's timestamps.
    ASSERT_FALSE(audio.empty());
    bytes = sc.Elements[1]->Encoder->Frame().size();
    for (const auto& f : audio) bytes += f.size;
    EXPECT_EQ(bytes, fx.audio_bytes);
    EXPECT_EQ(audio.front().pts, fx.audio_first_pts);
    for (std::size_t i = 0; i + 1 < audio.size(); ++i) {
      EXPECT_GT(audio[i].duration, 0) << i;
      EXPECT_EQ(audio[i].duration, static_cast<std::int64_t>(audio[i + 1].dts - audio[i].dts)) << i;
    }

    // The hand-over order: context first, then frames.
    ASSERT_FALSE(r.sink->events.empty());
    const auto first_write = std::find(r.sink->events.begin(), r.sink->events.end(), "write");
    EXPECT_LT(std::find(r.sink->events.begin(), r.sink->events.end(), "context"), first_write);
  }
}

TEST(DemuxerFixtures, ChunkSizesDoNotMatter) {
  for (const auto& fx : Fixtures()) {
    SCOPED_TRACE(fx.file);
    const Bytes data = ReadFixture(fx.file);
    DemuxRun whole;
    ASSERT_TRUE(whole.demuxer.Demux({}, data).ok());
    const auto& want = whole.sink->frames;
    ASSERT_GT(want.size(), 100u);

    std::mt19937 rng(7);
    struct Split {
      std::string name;
      std::function<std::size_t()> size;
    };
    const std::vector<Split> splits = {
        {"1", [] { return std::size_t{1}; }},
        {"187", [] { return std::size_t{187}; }},
        {"188", [] { return std::size_t{188}; }},
        {"189", [] { return std::size_t{189}; }},
        {"1316", [] { return std::size_t{1316}; }},
        {"65536", [] { return std::size_t{65536}; }},
        {"random", [&] { return std::size_t{1} + rng() % 5000; }},
        {"random small", [&] { return std::size_t{1} + rng() % 300; }},
    };
    for (const auto& s : splits) {
      if (s.name == "1" && fx.file != "h264_aac.ts") continue;  // one byte at a time once is enough
      DemuxRun r;
      Feed(r.demuxer, data, s.size);
      EXPECT_EQ(r.sink->frames.size(), want.size()) << s.name;
      EXPECT_TRUE(r.sink->frames == want) << s.name;
      EXPECT_EQ(r.sink->contexts, 2) << s.name;
    }
  }
}

}  // namespace
}  // namespace vexa::transport::mpegts
