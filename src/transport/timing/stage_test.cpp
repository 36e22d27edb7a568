// The timing stage fed unit by unit, as any frame source feeds it: real encoders, a sink that
// records what reaches it, and clocks that move only when the test or a pacing wait moves them.
#include "transport/timing/stage.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing/testing.h"

namespace vexa::transport::timing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class FakePacing final : public PacingClock {
 public:
  TimePoint Now() override { return now; }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token) override {
    slept.push_back(d);
    now += d;
    return true;
  }
  std::chrono::nanoseconds Total() const {
    return std::accumulate(slept.begin(), slept.end(), std::chrono::nanoseconds(0));
  }
  TimePoint now{std::chrono::seconds(1000)};
  std::vector<std::chrono::nanoseconds> slept;
};

class Sink final : public stream::OutputWriterSink {
 public:
  struct Frame {
    int index;
    bool key;
    int64_t dts;
    int64_t duration;
  };
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return c_; }
  stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context& ctx) override { contexts.push_back(ctx.Elements.size()); }
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    const auto& el = *ctx.Elements.at(static_cast<size_t>(index));
    frames.push_back({index, el.Video() != nullptr && el.Video()->IsKeyFrame(),
                      static_cast<int64_t>(el.Dts.Value()), el.Duration});
  }
  std::vector<size_t> contexts;
  std::vector<Frame> frames;

 private:
  stream::TsCorrection c_;
};

// An H.264 access unit: an IDR slice (key frame) or a non-IDR slice.
Bytes H264Unit(bool key) {
  return key ? Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00} : Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x00};
}

class StageTest : public ::testing::Test {
 protected:
  StageTest() : stage_("src", out_, TestOptions()) {}

  void Build(std::initializer_list<stream::Codec> codecs) {
    ctx_.Elements.clear();
    stage_.ElementsCleared();
    for (auto c : codecs) ctx_.Elements.push_back(stream::NewElement(c));
    stage_.UpdateStreamContext(ctx_);
  }

  Options TestOptions() {
    Options o;
    o.clock = [this] { return wall_; };
    o.pacing = &pacing_;
    return o;
  }

  // Element `index` starts a new unit at `ts` (PTS = DTS) holding `bytes`, the way a demuxer
  // hands a unit boundary over. Returns the timestamp the stage made of it.
  int64_t Unit(int index, int64_t ts, const Bytes& bytes) {
    int64_t pts = ts, dts = ts;
    stage_.Unit(stop_.get_token(), ctx_, index, pts, dts);
    auto& enc = *ctx_.Elements[static_cast<size_t>(index)]->Encoder;
    enc.Clear();
    enc.Assemble(bytes);
    return dts;
  }

  // Media time of the frames the sink received from element `index`.
  std::chrono::nanoseconds Written(int index) const {
    int64_t ticks = 0;
    for (const auto& f : sink_->frames)
      if (f.index == index) ticks += f.duration;
    return std::chrono::nanoseconds(ticks * 100000 / 9);
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  stream::OutputWriter out_{sink_};
  FakePacing pacing_;
  int64_t wall_ = 1'000'000'000;
  std::stop_source stop_;
  stream::Context ctx_;
  base::testing::LogCapture logs_;
  Stage stage_;
};

TEST_F(StageTest, AudioOnlyStreamIsPacedToItsMediaTime) {
  Build({stream::Codec::kAAC});
  ASSERT_EQ(sink_->contexts, (std::vector<size_t>{1})) << "the stage hands the context to the sink";
  stage_.UseDelay = true;
  // Six seconds of AAC frames (1920 ticks each), read at once.
  for (int i = 0; i < 282; ++i) Unit(0, 90000 + int64_t{i} * 1920, Bytes(200, 0x11));
  const auto written = Written(0);
  ASSERT_GT(written, 5s);
  // Waits in steps of about kAudioPacingStep; together they take the written media time, less
  // the first 10 ms the pacer takes as already spent and what has not reached a step yet.
  ASSERT_FALSE(pacing_.slept.empty());
  for (size_t i = 1; i < pacing_.slept.size(); ++i) {
    EXPECT_GE(pacing_.slept[i], kAudioPacingStep) << i;
    EXPECT_LT(pacing_.slept[i], kAudioPacingStep + 25ms) << i;
  }
  EXPECT_LE(pacing_.Total(), written);
  EXPECT_GT(pacing_.Total(), written - 10ms - kAudioPacingStep);
}

TEST_F(StageTest, PacingFollowsTheStreamsVideoOrItsFirstAudio) {
  // Elements in the order given; key frames every 25 video frames (1 s at 25 fps).
  struct Case {
    const char* name;
    std::vector<stream::Codec> codecs;
    int pacer;  // the element whose media time the waits add up to
  } cases[] = {
      {"video and audio: video paces", {stream::Codec::kAAC, stream::Codec::kH264}, 1},
      {"two audio tracks: the first paces", {stream::Codec::kMP2, stream::Codec::kAAC}, 0},
  };
  for (const auto& c : cases) {
    pacing_.slept.clear();
    sink_->frames.clear();
    ctx_.Elements.clear();
    stage_.ElementsCleared();
    for (auto codec : c.codecs) ctx_.Elements.push_back(stream::NewElement(codec));
    stage_.UpdateStreamContext(ctx_);
    stage_.UseDelay = true;
    for (int i = 0; i < 4 * 25; ++i) {
      for (size_t e = 0; e < c.codecs.size(); ++e) {
        const int idx = static_cast<int>(e);
        if (encoding::IsVideo(c.codecs[e])) {
          Unit(idx, 90000 + int64_t{i} * 3600, H264Unit(i % 25 == 0));
        } else {
          // Two audio frames per video frame's time, roughly.
          Unit(idx, 90000 + int64_t{2 * i} * 1800, Bytes(100, 0x22));
          Unit(idx, 90000 + int64_t{2 * i + 1} * 1800, Bytes(100, 0x22));
        }
      }
    }
    ASSERT_FALSE(pacing_.slept.empty()) << c.name;
    // Each wait belongs to the pacing element alone: the other tracks' media time is not added.
    EXPECT_LE(pacing_.Total(), Written(c.pacer)) << c.name;
    EXPECT_GT(pacing_.Total(), Written(c.pacer) - 10ms - 1s) << c.name;
    if (encoding::IsVideo(c.codecs[static_cast<size_t>(c.pacer)])) {
      for (size_t i = 1; i < pacing_.slept.size(); ++i) EXPECT_EQ(pacing_.slept[i], 1s) << c.name << " " << i;
    }
  }
}

TEST_F(StageTest, WithoutUseDelayNothingWaits) {
  Build({stream::Codec::kH264, stream::Codec::kAAC});
  for (int i = 0; i < 60; ++i) {
    Unit(0, 90000 + int64_t{i} * 3600, H264Unit(i % 25 == 0));
    Unit(1, 90000 + int64_t{i} * 3600, Bytes(50, 0x33));
  }
  EXPECT_GT(sink_->frames.size(), 100u);
  EXPECT_TRUE(pacing_.slept.empty());
}

TEST_F(StageTest, AfterARestartNothingIsWrittenBeforeAKeyFrame) {
  Build({stream::Codec::kH264, stream::Codec::kAAC});
  stage_.WaitForKeyFrame();
  // Video: non-key frames 0..9, a key frame at 10, then non-key frames; audio alongside.
  for (int i = 0; i < 20; ++i) {
    Unit(0, 90000 + int64_t{i} * 3600, H264Unit(i == 10));
    Unit(1, 90000 + int64_t{i} * 3600 + 100, Bytes(50, 0x44));
  }
  ASSERT_FALSE(sink_->frames.empty());
  const auto& first = sink_->frames.front();
  EXPECT_EQ(first.index, 0);
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.dts, 90000 + 10 * 3600);
  EXPECT_FALSE(stage_.waitingForKeyFrame);
}

TEST_F(StageTest, AVideoJumpBackIsRepairedInPlace) {
  Build({stream::Codec::kH264, stream::Codec::kAAC});
  // Four seconds, more than a segment: going back to the start is a restarted file.
  for (int i = 0; i < 100; ++i) {
    Unit(0, 900000 + int64_t{i} * 3600, H264Unit(i % 25 == 0));
    Unit(1, 900000 + int64_t{i} * 3600, Bytes(50, 0x55));
  }
  // The source starts again from its beginning (a file that loops): the new unit is moved to
  // follow the previous one by one frame step, and so is everything after it.
  const int64_t last = 900000 + 99 * 3600;
  EXPECT_EQ(Unit(0, 900000, H264Unit(true)), last + 3600);
  EXPECT_NE(logs_.All().find("{ src } Play file from the beginning"), std::string::npos);
  EXPECT_EQ(stage_.tsCorrectionDelta, last + 3600 - 900000);
  EXPECT_EQ(Unit(0, 903600, H264Unit(false)), last + 7200);
  // The audio checker starts over: the next audio unit is only remembered, the one after is
  // accepted on the corrected clock.
  const size_t before = sink_->frames.size();
  Unit(1, 900000, Bytes(50, 0x55));
  Unit(1, 903600, Bytes(50, 0x55));
  Unit(1, 907200, Bytes(50, 0x55));
  ASSERT_GT(sink_->frames.size(), before);
  EXPECT_EQ(sink_->frames.back().index, 1);
  EXPECT_EQ(sink_->frames.back().dts, last + 7200);
}

// A reader starved of CPU for a while reads the backlog in one burst: the wall-clock check first
// pulls the burst forward, then pulls it back at the next block. Whatever the repairs do, the
// video timestamps written stay strictly rising, and the channel keeps its pace afterwards.
TEST_F(StageTest, VideoTimestampsKeepRisingThroughAStarvedReader) {
  // A fresh stage per case.
  struct Run : StageTest {
    using StageTest::Build;
    using StageTest::logs_;
    using StageTest::out_;
    using StageTest::sink_;
    using StageTest::Unit;
    using StageTest::wall_;
    void TestBody() override {}
  };
  for (int64_t stall_ms : {300, 1000, 2500, 6000}) {
    SCOPED_TRACE(stall_ms);
    Run t;
    auto& wall_ = t.wall_;
    auto& sink_ = t.sink_;
    auto& logs_ = t.logs_;
    auto Unit = [&t](int index, int64_t ts, const Bytes& bytes) { return t.Unit(index, ts, bytes); };
    t.Build({stream::Codec::kH264});
    int64_t ts = 900000;
    int i = 0;
    // Blocks of five frames read at once, the reader a little early or late each time, long
    // enough for the checker to learn the range.
    auto block = [&](int frames, int64_t wall_step) {
      wall_ += wall_step;
      for (int k = 0; k < frames; ++k, ++i) {
        Unit(0, ts, H264Unit(i % 25 == 0));
        ts += 3600;
      }
    };
    for (int b = 0; b < 120; ++b) block(5, 5 * 3600 + (b % 2 ? 900 : -900));
    ASSERT_NE(logs_.All().find("End of analysis video stream"), std::string::npos);
    // The stall: no frame for stall_ms, then the backlog at once, then the usual rhythm.
    wall_ += stall_ms * 90;
    block(static_cast<int>(stall_ms * 90 / 3600) + 5, 0);
    for (int b = 0; b < 40; ++b) block(5, 5 * 3600 + (b % 2 ? 900 : -900));
    size_t video = 0;
    int64_t prev = 0;
    for (const auto& f : sink_->frames) {
      if (f.index != 0) continue;
      if (video++ > 0) EXPECT_GT(f.dts, prev) << "video frame " << video;
      prev = f.dts;
    }
    EXPECT_GT(video, 500u);
    // The stall was repaired (the counter moved), and the checker does not pull against the
    // repair block after block for the 40 blocks that follow.
    const uint64_t repairs = t.out_.Counters.repairs[stream::InputCounters::kVideoJump].load();
    EXPECT_GE(repairs, 1u);
    EXPECT_LE(repairs, 6u);
  }
}

// Every repair the stage makes is counted in the receiver's holder, by kind; a clean stream
// and the warm-up of a checker count none.
TEST_F(StageTest, RepairsAreCountedByKind) {
  using C = stream::InputCounters;
  // A fresh stage per case.
  struct Run : StageTest {
    using StageTest::Build;
    using StageTest::out_;
    using StageTest::Unit;
    void TestBody() override {}
  };
  struct Case {
    std::string name;
    std::function<void(Run&)> feed;
    std::array<uint64_t, C::kRepairKinds> want;  // video jump, audio dropped, duration fixed
  };
  // Four seconds of video and audio in step, from `at`.
  auto steady = [](Run& t, int64_t at) {
    for (int i = 0; i < 100; ++i) {
      t.Unit(0, at + int64_t{i} * 3600, H264Unit(i % 25 == 0));
      t.Unit(1, at + int64_t{i} * 3600, Bytes(50, 0x55));
    }
  };
  const std::vector<Case> cases = {
      {"clean", [&](Run& t) { steady(t, 900000); }, {0, 0, 0}},
      {"video back to the start",
       [&](Run& t) {
         steady(t, 900000);
         t.Unit(0, 900000, H264Unit(true));
         t.Unit(0, 903600, H264Unit(false));
         // The audio checker starts over: its first unit is only remembered.
         t.Unit(1, 900000, Bytes(50, 0x55));
         t.Unit(1, 903600, Bytes(50, 0x55));
       },
       {1, 0, 0}},
      {"audio leaps 100 s ahead",
       [&](Run& t) {
         steady(t, 900000);
         const int64_t far = 900000 + 99 * 3600 + 9'000'000;
         t.Unit(1, far, Bytes(50, 0x55));
         t.Unit(1, far + 3600, Bytes(50, 0x55));
       },
       {0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run t;
    t.Build({stream::Codec::kH264, stream::Codec::kAAC});
    c.feed(t);
    std::array<uint64_t, C::kRepairKinds> got{};
    for (size_t i = 0; i < got.size(); ++i) got[i] = t.out_.Counters.repairs[i].load();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vexa::transport::timing
