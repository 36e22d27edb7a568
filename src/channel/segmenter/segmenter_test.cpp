#include "channel/segmenter/segmenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/testing.h"
#include "encoding/aac/aac.h"
#include "encoding/h264/h264.h"
#include "mpegts/packet.h"
#include "mpegts/pes.h"
#include "transport/mpegts/demuxer.h"

namespace vexa::channel::segmenter {
namespace {

namespace ts = vexa::mpegts;
using namespace std::chrono_literals;
using transport::stream::Context;
using transport::stream::Element;

// Numbers segments like the channel variant and keeps what it is given.
class RecordingBackend : public SegmenterBackend {
 public:
  void AppendSegment(std::shared_ptr<segment::Segment> s) override { appended.push_back(std::move(s)); }
  std::shared_ptr<segment::Segment> CreateSegment() override {
    auto s = std::make_shared<segment::Segment>();
    s->Sequence = next++;
    created.push_back(s);
    return s;
  }
  void SetStreamInfo(const Context& ctx) override {
    ++stream_infos;
    last_resolution_elements = ctx.Elements.size();
  }
  std::vector<std::shared_ptr<segment::Segment>> appended;
  std::vector<std::shared_ptr<segment::Segment>> created;
  int64_t next = 0;
  int stream_infos = 0;
  size_t last_resolution_elements = 0;
};

std::vector<uint8_t> H264Frame(size_t size, bool key) {
  std::vector<uint8_t> v = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  v.resize(size, 0x9A);
  return v;
}

// Drives a segmenter the way a demuxer does: 25 fps video and 1920-tick audio, in DTS order.
class Feeder {
 public:
  explicit Feeder(Segmenter& s, bool with_video = true, bool with_audio = true, uint64_t base = 90000)
      : s_(s), vdts_(base), adts_(base) {
    if (with_video) {
      video_ = static_cast<int>(ctx.Elements.size());
      ctx.Elements.push_back(std::make_unique<Element>(encoding::h264::VideoH264::New()));
    }
    if (with_audio) {
      audio_ = static_cast<int>(ctx.Elements.size());
      ctx.Elements.push_back(std::make_unique<Element>(encoding::aac::AudioAAC::New()));
    }
    s_.UpdateStreamContext(ctx);
  }
  // Writes `frames` video frames (with the audio in between); a key frame whenever the frame
  // number is a multiple of `gop`.
  void Run(int frames, int gop) {
    for (int i = 0; i < frames; ++i, ++n_) {
      if (video_ >= 0) Write(video_, H264Frame(2000, n_ % gop == 0), vdts_, 3600);
      vdts_ += 3600;
      while (audio_ >= 0 && adts_ < vdts_) {
        Write(audio_, std::vector<uint8_t>(300, 0x11), adts_, 1920);
        adts_ += 1920;
      }
    }
  }
  void Write(int index, const std::vector<uint8_t>& frame, uint64_t dts, int64_t duration) {
    Element& e = *ctx.Elements[index];
    e.Encoder->Clear();
    e.Encoder->Assemble(frame);
    e.Encoder->DecodeFrame();
    e.Pts = dts;
    e.Dts = dts;
    e.Duration = duration;
    s_.WriteElement(ctx, index);
  }
  Context ctx;

 private:
  Segmenter& s_;
  int video_ = -1, audio_ = -1;
  int n_ = 0;
  uint64_t vdts_, adts_;
};

std::vector<uint8_t> Body(segment::Segment& s) {
  struct W : segment::Writer {
    segment::IoResult Write(std::span<const uint8_t> d) override {
      out.insert(out.end(), d.begin(), d.end());
      return {static_cast<int64_t>(d.size()), std::nullopt};
    }
    std::vector<uint8_t> out;
  } w;
  s.WriteTo(w);
  return w.out;
}

const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST(SegmenterTest, CutsAtFirstKeyFrameAfterDuration) {
  struct Case {
    std::chrono::seconds target;
    int gop;  // frames between key frames at 25 fps
    std::chrono::milliseconds expected;
  };
  for (Case c : {Case{3s, 50, 4000ms}, Case{3s, 25, 3000ms}, Case{2s, 25, 2000ms}, Case{3s, 40, 3200ms},
                 Case{2s, 1, 2000ms}}) {
    SCOPED_TRACE(testing::Message() << c.target.count() << "s gop " << c.gop);
    auto backend = std::make_shared<RecordingBackend>();
    Segmenter s(
        backend, [] { return kStart; }, [&] { return c.target; });
    Feeder f(s);
    f.Run(25 * 20, c.gop);
    ASSERT_GE(backend->appended.size(), 3u);
    auto start = kStart;
    for (size_t i = 0; i < backend->appended.size(); ++i) {
      const auto& seg = *backend->appended[i];
      EXPECT_EQ(seg.Sequence, static_cast<int64_t>(i));
      EXPECT_EQ(seg.Duration, c.expected) << i;
      // Only the first segment takes the wall clock; the rest follow in media time.
      EXPECT_EQ(seg.StartTime, start) << i;
      start += std::chrono::duration_cast<std::chrono::system_clock::duration>(seg.Duration);
      EXPECT_GT(seg.Size, 0);
      EXPECT_EQ(seg.Size % 188, 0);
    }
    EXPECT_EQ(backend->stream_infos, 1);
  }
}

TEST(SegmenterTest, EverySegmentStartsWithTablesAndKeyFrameAndEndsOnWholeFrames) {
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  s.UpdateStreamName("Test");
  Feeder f(s);
  f.Run(25 * 9, 25);
  ASSERT_GE(backend->appended.size(), 4u);
  for (const auto& seg : backend->appended) {
    auto body = Body(*seg);
    ASSERT_GE(body.size(), 4 * ts::kPacketSize);
    std::vector<ts::PID> pids;
    for (size_t i = 0; i < body.size(); i += ts::kPacketSize) pids.push_back(ts::TS(body.data() + i).PID());
    EXPECT_EQ(pids[0], 0);
    EXPECT_EQ(pids[1], 100);
    EXPECT_EQ(pids[2], 17);
    ts::TS first(body.data() + 3 * ts::kPacketSize);
    EXPECT_EQ(first.PID(), 101);
    EXPECT_TRUE(first.HasPUSI());
    ASSERT_TRUE(first.HasAF());
    EXPECT_EQ(body[3 * ts::kPacketSize + 5] & 0x40, 0x40);
    // Whole frames only: each PID's last packet completes its PES, which a packet with
    // stuffing shows here (the frame sizes are not multiples of the payload size).
    for (ts::PID pid : {ts::PID{101}, ts::PID{102}}) {
      size_t last = 0;
      for (size_t i = 0; i < pids.size(); ++i)
        if (pids[i] == pid) last = i;
      ts::TS p(body.data() + last * ts::kPacketSize);
      EXPECT_TRUE(p.HasAF()) << "PID " << pid << " ends inside a frame";
    }
  }
}

TEST(SegmenterTest, NothingBeforeFirstVideoKeyFrame) {
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  Feeder f(s);
  // Audio frames and a non-key video frame before the first key frame.
  f.Write(1, std::vector<uint8_t>(300, 1), 80000, 1920);
  f.Write(0, H264Frame(1000, false), 86400, 3600);
  EXPECT_EQ(s.Current(), nullptr);
  EXPECT_EQ(backend->stream_infos, 0);
  f.Write(0, H264Frame(1000, true), 90000, 3600);
  ASSERT_NE(s.Current(), nullptr);
  EXPECT_EQ(backend->stream_infos, 1);
  EXPECT_EQ(s.Current()->StartTime, kStart);
  auto body = Body(*s.Current());
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(ts::TS(body.data()).PID(), 0);
  for (size_t i = 0; i < body.size(); i += ts::kPacketSize) EXPECT_NE(ts::TS(body.data() + i).PID(), 102);
}

TEST(SegmenterTest, WithoutVideoNoSegment) {
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  Feeder f(s, /*with_video=*/false);
  f.Run(25 * 10, 25);
  EXPECT_EQ(s.Current(), nullptr);
  EXPECT_TRUE(backend->created.empty());
  EXPECT_TRUE(backend->appended.empty());
}

TEST(SegmenterTest, ContextChangeAndCloseDropThePartialSegment) {
  const size_t base = segment::BlockPool::Global().stats().in_use;
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "context change");
    auto backend = std::make_shared<RecordingBackend>();
    Segmenter s(
        backend, [] { return kStart; }, [] { return 2s; });
    Feeder f(s);
    f.Run(25 * 5 + 10, 25);  // two segments appended, the third one partly filled
    ASSERT_EQ(backend->appended.size(), 2u);
    std::shared_ptr<segment::Segment> partial = s.Current();
    ASSERT_NE(partial, nullptr);
    EXPECT_GT(partial->Size, 0);
    if (close) {
      s.Close();
    } else {
      s.UpdateStreamContext(f.ctx);
    }
    EXPECT_EQ(s.Current(), nullptr);
    EXPECT_EQ(partial->Size, 0);
    EXPECT_EQ(partial->FirstBlock(), nullptr);
    backend->appended.clear();
    backend->created.clear();
    partial.reset();
    EXPECT_EQ(segment::BlockPool::Global().stats().in_use, base);
    if (close) {
      // Nothing reaches a closed segmenter's output until a key frame starts a new segment.
      f.Run(10, 25);
      EXPECT_TRUE(backend->appended.empty());
      continue;
    }
    // The next segment starts at the next key frame and reports the stream again.
    f.Run(25 * 5, 25);
    ASSERT_FALSE(backend->appended.empty());
    EXPECT_EQ(backend->stream_infos, 2);
    EXPECT_EQ(backend->appended[0]->Sequence, 3);
  }
}

TEST(SegmenterTest, NewSegmenterOnSameBackendContinuesNumbering) {
  auto backend = std::make_shared<RecordingBackend>();
  {
    Segmenter s(
        backend, [] { return kStart; }, [] { return 2s; });
    Feeder f(s);
    f.Run(25 * 7, 25);
    s.Close();
  }
  ASSERT_EQ(backend->appended.size(), 3u);
  Segmenter s2(
      backend, [] { return kStart + 1h; }, [] { return 2s; });
  Feeder f2(s2);
  f2.Run(25 * 5, 25);
  ASSERT_EQ(backend->appended.size(), 5u);
  EXPECT_EQ(backend->appended[3]->Sequence, 4);  // 3 was the discarded partial one
  EXPECT_EQ(backend->appended[3]->StartTime, kStart + 1h);
}

// The DTS (PTS when alone) of every PES start in a segment's bytes, video and audio apart.
struct PesTimes {
  std::vector<uint64_t> video, audio;
};
PesTimes TimesOf(segment::Segment& seg) {
  PesTimes t;
  const std::vector<uint8_t> body = Body(seg);
  for (size_t off = 0; off + ts::kPacketSize <= body.size(); off += ts::kPacketSize) {
    ts::BasicTS<const uint8_t> p(body.data() + off);
    if (!p.HasPUSI()) continue;
    std::span<const uint8_t> payload = p.Payload();
    if (payload.size() < 19 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) continue;
    ts::PES pes(payload.data());
    const uint64_t when = pes.HasDTS() ? uint64_t(pes.DTS()) : uint64_t(pes.PTS());
    if ((pes.StreamID() & 0xF0) == 0xE0) t.video.push_back(when);
    if ((pes.StreamID() & 0xE0) == 0xC0) t.audio.push_back(when);
  }
  return t;
}

TEST(SegmenterTest, AContinuedTimeLineCarriesOnWhereTheLastSegmentEnded) {
  // The second input's clock is far from the first one's, ahead or behind (across the wrap).
  for (uint64_t base2 : {uint64_t(50'000'000), uint64_t(1000), (uint64_t(1) << 33) - 40'000}) {
    auto backend = std::make_shared<RecordingBackend>();
    auto continuity = std::make_shared<Continuity>();
    {
      Segmenter s(
          backend, [] { return kStart; }, [] { return 2s; });
      s.UseContinuity(continuity);
      Feeder f(s);
      f.Run(25 * 7 + 10, 25);  // three segments handed over, part of a fourth dropped at close
      s.Close();
    }
    ASSERT_EQ(backend->appended.size(), 3u);
    const PesTimes before = TimesOf(*backend->appended.back());
    ASSERT_FALSE(before.video.empty());

    Segmenter s2(
        backend, [] { return kStart; }, [] { return 2s; });
    s2.UseContinuity(continuity);
    Feeder f2(s2, true, true, base2);
    f2.Run(25 * 5, 25);
    ASSERT_GE(backend->appended.size(), 5u);
    const PesTimes first = TimesOf(*backend->appended[3]);
    const PesTimes second = TimesOf(*backend->appended[4]);
    ASSERT_FALSE(first.video.empty());
    // The next frame after the last one handed over, as if the input had never changed.
    EXPECT_EQ(first.video.front(), before.video.back() + 3600) << base2;
    for (size_t i = 1; i < first.video.size(); ++i) EXPECT_EQ(first.video[i], first.video[i - 1] + 3600);
    EXPECT_EQ(second.video.front(), first.video.back() + 3600) << base2;
    // The audio moved with the video: it starts within a frame of it.
    ASSERT_FALSE(first.audio.empty());
    EXPECT_LT(first.audio.front() - first.video.front() + 3600, 2 * 3600u) << base2;
  }
}

TEST(SegmenterTest, WithoutAKnownTimeLineTheInputsTimestampsStay) {
  auto backend = std::make_shared<RecordingBackend>();
  auto continuity = std::make_shared<Continuity>();  // nothing handed over yet
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  s.UseContinuity(continuity);
  Feeder f(s, true, false, 777'000);
  f.Run(25 * 3, 25);
  ASSERT_FALSE(backend->appended.empty());
  EXPECT_EQ(TimesOf(*backend->appended[0]).video.front(), 777'000u);
  EXPECT_TRUE(continuity->known.load());
  EXPECT_EQ(continuity->next_dts.load(), 777'000u + 50 * 3600);
}

TEST(SegmenterTest, CorrectionsStartInvalidAndResetKeepsFlag) {
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(backend);
  EXPECT_TRUE(s.PtsCorrection().IsStartInvalid);
  EXPECT_TRUE(s.DtsCorrection().IsStartInvalid);
  s.PtsCorrection().UpdateLast(5000);
  s.DtsCorrection().UpdateLast(6000);
  s.ResetStartPtsDtsTime();
  EXPECT_EQ(s.PtsCorrection().LastTime(), 0u);
  EXPECT_EQ(s.DtsCorrection().LastTime(), 0u);
  EXPECT_TRUE(s.PtsCorrection().IsStartInvalid);
}

TEST(SegmenterTest, FinishHandsOverTheLastSegment) {
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  Feeder f(s);
  f.Run(25 * 3, 25);
  ASSERT_EQ(backend->appended.size(), 1u);
  s.Finish(f.ctx);
  ASSERT_EQ(backend->appended.size(), 2u);
  // Frames 51..74: the key frame that opened it counted in the segment before.
  EXPECT_EQ(backend->appended[1]->Duration, 24 * 40ms);
  EXPECT_EQ(s.Current(), nullptr);
}

// Real media from ffmpeg, fed through the demuxer into a segmenter.
class SegmenterMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-segmenter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs ffmpeg with `args` writing an MPEG-TS file; returns its bytes.
  std::vector<uint8_t> Make(const std::string& args) {
    const std::string path = (dir_ / "in.ts").string();
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " -f mpegts '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Feeds `ts` in receiver-sized chunks; after each one, records how large the segment being
  // filled has grown.
  void Run(Segmenter& s, const std::vector<uint8_t>& ts) {
    auto sink = std::shared_ptr<Segmenter>(&s, [](Segmenter*) {});
    transport::stream::OutputWriter out(sink);
    transport::mpegts::Demuxer d("media", out);
    for (size_t pos = 0; pos < ts.size(); pos += 1316) {
      ASSERT_TRUE(d.Demux({}, std::span(ts).subspan(pos, std::min<size_t>(1316, ts.size() - pos))).ok());
      if (s.Current()) largest_ = std::max(largest_, s.Current()->Size);
    }
  }

  size_t LinesWith(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : logs_capture_.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::filesystem::path dir_;
  base::testing::LogCapture logs_capture_;
  int64_t largest_ = 0;
};

TEST_F(SegmenterMedia, WithoutKeyFramesSegmentsAreCutAtFourDurations) {
  // One key frame at the start of 30 seconds, then none. (The encoder's SEI goes, so that the
  // first key frame's slice lies within the bytes the parser looks at.)
  const auto ts = Make(
      "-f lavfi -i testsrc=size=128x96:rate=25:duration=30 -f lavfi -i sine=duration=30 "
      "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -bsf:v filter_units=remove_types=6 -g 100000 "
      "-keyint_min 100000 -sc_threshold 0 -c:a aac -b:a 32k -metadata service_name=Cam");
  ASSERT_GT(ts.size(), 100000u);
  auto backend = std::make_shared<RecordingBackend>();
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; });
  s.UpdateStreamName("Test");
  Run(s, ts);

  // 30 s of video: segments of 8 s (four durations of 2 s), then the rest in the current one.
  ASSERT_EQ(backend->appended.size(), 3u);
  auto start = kStart;
  for (const auto& seg : backend->appended) {
    EXPECT_GE(seg->Duration, 8s);
    EXPECT_LE(seg->Duration, 8s + 40ms);
    EXPECT_EQ(seg->StartTime, start);
    start += std::chrono::duration_cast<std::chrono::system_clock::duration>(seg->Duration);
    EXPECT_EQ(seg->Size % 188, 0);
    EXPECT_EQ(Body(*seg)[0], 0x47);
  }
  // Memory stays bounded: the segment being filled never held much more than a cut one.
  int64_t most = 0;
  for (const auto& seg : backend->appended) most = std::max(most, seg->Size);
  EXPECT_LE(largest_, most + most / 4);
  // Told once, not at every cut, under the service name the source gives.
  EXPECT_EQ(LinesWith("[Cam] segmenter: no video key frame for 8s; cutting segments without one"), 1u)
      << ::testing::PrintToString(logs_capture_.Lines());
  EXPECT_EQ(LinesWith("segment dropped"), 0u);
}

TEST_F(SegmenterMedia, ASegmentWhoseVideoStoppedIsDroppedAtItsByteBound) {
  // Two seconds of video with a key frame, then audio alone for a minute.
  const auto ts = Make(
      "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=60 "
      "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -bsf:v filter_units=remove_types=6 -g 100000 -c:a aac "
      "-b:a 32k -metadata service_name=Cam");
  auto backend = std::make_shared<RecordingBackend>();
  // 2-second segments at 25,000 bytes/s: at most 200,000 bytes in a segment.
  Segmenter s(
      backend, [] { return kStart; }, [] { return 2s; }, 25000);
  s.UpdateStreamName("Test");
  ASSERT_EQ(s.MaxSegmentBytes(), 200000);
  Run(s, ts);

  EXPECT_TRUE(backend->appended.empty());
  EXPECT_LE(largest_, 200000 + 64 * 1024);
  EXPECT_EQ(s.Current(), nullptr) << "no key frame came after the drop";
  EXPECT_EQ(LinesWith("[Cam] segmenter: segment dropped at "), 1u)
      << ::testing::PrintToString(logs_capture_.Lines());
  // The segment's blocks went back to the pool: nothing but the recorder holds a segment.
  ASSERT_FALSE(backend->created.empty());
  EXPECT_EQ(backend->created.front()->Size, 0);
}

}  // namespace
}  // namespace vexa::channel::segmenter
