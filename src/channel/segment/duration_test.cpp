/*
 * Tests drive SegmentDuration through a fixture clock that returns now_, which each test advances
 * by hand to check when the ramp may step.
 */
#include "channel/segment/duration.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vexa::channel::segment {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SegmentDurationTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  SegmentDuration d_{[this] { return now_; }};
};

TEST_F(SegmentDurationTest, StartsAtThreeSecondsAndNeverRampsWhenOnlyInitialized) {
  EXPECT_EQ(d_.Get(), seconds(3));
  d_.Initialize(3);
  for (int i = 0; i < 5; ++i) {
    now_ += seconds(100);
    EXPECT_EQ(d_.Get(), seconds(3));
  }
  d_.Initialize(10);
  now_ += seconds(100);
  EXPECT_EQ(d_.Get(), seconds(10));
  EXPECT_EQ(d_.Target(), seconds(10));
}

// From 3 s, Set(6) gives 4 s at once; 4 s plus 1 ms later gives 5 s; 5 s plus 1 ms after that
// gives 6 s, which the target then caps.
TEST_F(SegmentDurationTest, RaisingClimbsOneSecondPerElapsedSegment) {
  d_.Initialize(3);
  d_.Set(6);
  EXPECT_EQ(d_.Target(), seconds(6));
  EXPECT_EQ(d_.Get(), seconds(4));
  now_ += seconds(4);  // exactly the current duration: not yet
  EXPECT_EQ(d_.Get(), seconds(4));
  now_ += milliseconds(1);
  EXPECT_EQ(d_.Get(), seconds(5));
  EXPECT_EQ(d_.Get(), seconds(5));  // the step restarted the wait
  now_ += seconds(5) + milliseconds(1);
  EXPECT_EQ(d_.Get(), seconds(6));
  now_ += seconds(60);
  EXPECT_EQ(d_.Get(), seconds(6));
}

TEST_F(SegmentDurationTest, LoweringAppliesAtOnce) {
  d_.Initialize(6);
  d_.Set(2);
  EXPECT_EQ(d_.Get(), seconds(2));
  d_.Set(2);
  EXPECT_EQ(d_.Get(), seconds(2));
}

// Each Set below the target takes its own step: two Sets of 6 from 3 s give 5 s, and the wait for
// the next step counts from the second Set.
TEST_F(SegmentDurationTest, SecondRaiseTakesAnotherStepAndRestartsTheWait) {
  d_.Initialize(3);
  d_.Set(6);
  now_ += milliseconds(500);
  d_.Set(6);
  EXPECT_EQ(d_.Get(), seconds(5));
  now_ += seconds(4) + milliseconds(600);  // more than 4 s after the first call, not after the second
  EXPECT_EQ(d_.Get(), seconds(5));
  now_ += milliseconds(500);
  EXPECT_EQ(d_.Get(), seconds(6));
}

// Five seconds after Set(10), the current 4 s has passed once. Every racing Get sees the same fake
// now, and a step resets the wait to it, so only one step to 5 s may happen.
TEST_F(SegmentDurationTest, ConcurrentCallersAdvanceTheRampOnce) {
  d_.Initialize(3);
  d_.Set(10);
  now_ += seconds(5);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      for (int j = 0; j < 100; ++j) d_.Get();
    });
  }
  threads.clear();
  EXPECT_EQ(d_.Get(), seconds(5));
}

TEST(ProcessSegmentDuration, FreeFunctionsShareOneInstance) {
  InitializeSegmentDuration(4);
  EXPECT_EQ(GetSegmentDuration(), seconds(4));
  SetSegmentDuration(2);
  EXPECT_EQ(GetSegmentDuration(), seconds(2));
  EXPECT_EQ(GetTargetSegmentDuration(), seconds(2));
  // Puts the process instance back at 3 s.
  InitializeSegmentDuration(3);
}

}  // namespace
}  // namespace vexa::channel::segment
