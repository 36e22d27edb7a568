#include "transport/timing/timestamp_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/testing/testing.h"

namespace vexa::transport::timing {
namespace {

using ::testing::HasSubstr;

using base::testing::LogCapture;

TEST(TicksToNs, IntegerStepsOfTheLogLines) {
  EXPECT_EQ(TicksToNs(3600), 40'000'000);
  EXPECT_EQ(TicksToNs(1'080'001), 12'000'011'000);
  EXPECT_EQ(TicksToNs(-90000), -1'000'000'000);
}

TEST(NowTS, FollowsTheWallClockIn90kHzTicks) {
  const int64_t a = NowTS();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const int64_t b = NowTS();
  EXPECT_LE(a, us * 9 / 100);
  EXPECT_GE(b, us * 9 / 100);
}

TEST(AudioChecker, StepRules) {
  // Feeds 1920-tick steps until the average is 1920, then the step under test.
  struct Case {
    int64_t step;
    bool ok;
    bool logs;
  } cases[] = {
      {1920, true, false},     {0, true, false},  {4 * 1920 - 1, true, false},
      {4 * 1920, false, true}, {-1, false, true}, {10 * 1920, false, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    AudionElementSync a("ch");
    int64_t dts = 100000;
    EXPECT_FALSE(a.check(dts)) << "the first DTS is only remembered";
    for (int i = 0; i < 5; ++i) {
      dts += 1920;
      ASSERT_TRUE(a.check(dts));
    }
    ASSERT_EQ(a.avgPacketTs, 1920);
    dts += c.step;
    EXPECT_EQ(a.check(dts), c.ok) << c.step;
    EXPECT_EQ(logs.All().find("{ch} Audio strream error") != std::string::npos, c.logs) << c.step;
    EXPECT_EQ(a.prevTs, dts);
  }
}

TEST(AudioChecker, ErrorLineCarriesTheExcessAsDuration) {
  LogCapture logs;
  AudionElementSync a("radio");
  ASSERT_FALSE(a.check(9000));
  ASSERT_TRUE(a.check(9000 + 1800));
  EXPECT_FALSE(a.check(9000 + 1800 + 90000 + 1800));  // one second too far
  EXPECT_THAT(logs.All(), HasSubstr("{radio} Audio strream error 1s"));
}

TEST(AudioChecker, ResetForgetsThePreviousTimestamp) {
  AudionElementSync a("x");
  ASSERT_FALSE(a.check(1000));
  ASSERT_TRUE(a.check(2000));
  a.Reset();
  EXPECT_FALSE(a.check(500000)) << "after a reset the next DTS is only remembered again";
  EXPECT_TRUE(a.check(501000));
}

// Plays frames into the checker the way the demuxer does: the correction accumulated so far is
// added to every DTS read, a rejected frame's correction is added to it, and the corrected DTS
// is observed by Analyze. Frames arrive in bursts, as receivers hand data over in batches.
class Feeder {
 public:
  static constexpr int64_t kStep = 3600;            // 25 frames per second
  static constexpr int64_t kSegmentTicks = 270000;  // 3 s

  Feeder()
      : sync_(
            "feed", [] { return kSegmentTicks; }, [this] { return now_; }) {}

  // Delivers `frames` frames with raw DTS values raw(i) in bursts of `burst` frames whose wall
  // clock arrival follows the media time, plus a per-burst jitter pattern.
  template <class RawDts>
  void Play(int frames, RawDts raw, int burst = 5) {
    for (int i = 0; i < frames; ++i) {
      if (i % burst == 0) {
        const int64_t jitter = kJitter[(burst_count_++) % std::size(kJitter)];
        now_ = wall_origin_ + media_ + jitter;
      }
      Frame(raw(index_));
      ++index_;
      media_ += kStep;
    }
  }

  void Frame(int64_t raw) {
    int64_t dts = raw + delta_;
    auto [correction, ok] = sync_.check(dts);
    if (!ok && correction != 0) {
      delta_ += correction;
      dts += correction;
    }
    out_.push_back(dts);
    sync_.Analyze(dts);
  }

  // Largest and smallest step between consecutive output DTS values from output index `from`.
  std::pair<int64_t, int64_t> StepRange(size_t from = 1) const {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = std::max<size_t>(from, 1); i < out_.size(); ++i) {
      lo = std::min(lo, out_[i] - out_[i - 1]);
      hi = std::max(hi, out_[i] - out_[i - 1]);
    }
    return {lo, hi};
  }

  VideoElementSync& sync() { return sync_; }
  const std::vector<int64_t>& out() const { return out_; }
  int64_t delta() const { return delta_; }
  int64_t index() const { return index_; }

 private:
  static constexpr int64_t kJitter[] = {0, 450, -300, 900, -600, 200, -900, 100};
  int64_t wall_origin_ = 1'000'000'000;
  int64_t now_ = wall_origin_;
  int64_t media_ = 0;
  int64_t burst_count_ = 0;
  int64_t index_ = 0;
  int64_t delta_ = 0;
  std::vector<int64_t> out_;
  VideoElementSync sync_;
};

constexpr int64_t kRawStart = 900000;
auto Linear(int64_t start = kRawStart) {
  return [start](int64_t i) { return start + i * Feeder::kStep; };
}

TEST(VideoChecker, AnalysisEndsWithTheObservedRangeWidenedByHalf) {
  LogCapture logs;
  Feeder f;
  f.Play(5 * 80, Linear());
  ASSERT_TRUE(f.sync().initialized);
  EXPECT_EQ(f.sync().avgPacketTs, Feeder::kStep);
  // The reference is taken at the second burst (jitter 450); a burst with jitter j then differs
  // by 450 - j, so the pattern spans -450..1350 ticks.
  EXPECT_EQ(f.sync().maxBlockDifference, 1350 + 1350 / 2);
  EXPECT_EQ(f.sync().minBlockDifference, -450 - 450 / 2);
  EXPECT_THAT(logs.All(), HasSubstr("{ feed } End of analysis video stream. minBlockDifference: -675, "
                                    "maxBlockDifference: 2025, Avg packet: 3600 "));
  EXPECT_EQ(f.delta(), 0);
  auto [lo, hi] = f.StepRange();
  EXPECT_EQ(lo, Feeder::kStep);
  EXPECT_EQ(hi, Feeder::kStep);
}

TEST(VideoChecker, FileRestartBeforeAnalysisContinuesAfterThePreviousFrame) {
  LogCapture logs;
  Feeder f;
  f.Play(100, Linear());
  ASSERT_FALSE(f.sync().initialized);
  const int64_t last = f.out().back();
  // The file starts again: the raw DTS falls back to its start.
  f.Play(100, [](int64_t i) { return kRawStart + (i - 100) * Feeder::kStep; });
  EXPECT_THAT(logs.All(), HasSubstr("{ feed } Play file from the beginning"));
  EXPECT_EQ(f.out()[100], last + Feeder::kStep);
  auto [lo, hi] = f.StepRange();
  EXPECT_EQ(lo, Feeder::kStep);
  EXPECT_EQ(hi, Feeder::kStep);
}

TEST(VideoChecker, DuringAnalysisJumpsAreReportedButNotCorrected) {
  struct Case {
    const char* what;
    int64_t jump;  // added to the raw DTS from frame 50 on
  } cases[] = {
      {"forward jump of four frames", 4 * Feeder::kStep},
      {"forward jump of ten seconds", 900000},
      {"backward jump shorter than a segment", -100000},
      {"zero step", -Feeder::kStep},
  };
  for (const auto& c : cases) {
    Feeder f;
    f.Play(50, Linear());
    const int64_t raw = kRawStart + 50 * Feeder::kStep + c.jump;
    int64_t dts = raw;
    auto [correction, ok] = f.sync().check(dts);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(correction, 0) << c.what;
  }
}

TEST(VideoChecker, InitializedCheckerPullsJumpsBack) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  struct Case {
    const char* what;
    int64_t start;    // raw DTS of frame 0
    int64_t jump_at;  // first frame index with the offset
    int64_t offset;
  } cases[] = {
      {"forward jump at a burst start", kRawStart, 500, 10 * 90000},
      {"file restart at a burst start", kRawStart, 500, -500 * Feeder::kStep},
      {"backward jump inside a burst", kRawStart, 502, -1234567},
      {"wrap at 2^33 inside a burst", kWrap - 502 * Feeder::kStep, 0, 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Feeder f;
    auto raw = [&](int64_t i) {
      return (c.start + i * Feeder::kStep + (i >= c.jump_at ? c.offset : 0)) % kWrap;
    };
    f.Play(500, raw);
    ASSERT_TRUE(f.sync().initialized) << c.what;
    ASSERT_EQ(f.delta(), 0) << c.what;
    f.Play(200, raw);
    EXPECT_THAT(logs.All(), HasSubstr("{feed} ")) << c.what;
    EXPECT_THAT(logs.All(), HasSubstr("Sync correcton")) << c.what;
    // The output continues: no step leaves the plausible range around one frame.
    auto [lo, hi] = f.StepRange(500);
    EXPECT_GT(lo, 0) << c.what;
    EXPECT_LT(hi, 4 * Feeder::kStep) << c.what;
    EXPECT_NE(f.delta(), 0) << c.what;
  }
}

TEST(VideoChecker, SteadyInitializedStreamIsLeftAlone) {
  LogCapture logs;
  Feeder f;
  f.Play(1500, Linear());
  ASSERT_TRUE(f.sync().initialized);
  EXPECT_EQ(f.delta(), 0);
  EXPECT_EQ(logs.All().find("Sync correcton"), std::string::npos);
}

TEST(VideoChecker, BypassedCheckDuringAnalysisForgetsTheRange) {
  Feeder f;
  f.Play(100, Linear());
  ASSERT_FALSE(f.sync().initialized);
  ASSERT_NE(f.sync().maxBlockDifference - f.sync().minBlockDifference, 0);
  const int64_t start_ts = f.sync().startTS;
  f.sync().Analyze(kRawStart + 100 * Feeder::kStep);  // no check before: bypassed
  EXPECT_EQ(f.sync().maxBlockDifference, 0);
  EXPECT_EQ(f.sync().minBlockDifference, 0);
  EXPECT_EQ(f.sync().maxDeltaCounter, 0);
  EXPECT_EQ(f.sync().startTS, start_ts) << "the reference point is kept";
}

}  // namespace
}  // namespace vexa::transport::timing
