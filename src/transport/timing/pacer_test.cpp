#include "transport/timing/pacer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vexa::transport::timing {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test or a sleep moves it.
class FakeClock final : public PacingClock {
 public:
  TimePoint Now() override { return now; }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    slept.push_back(d);
    if (stop.stop_requested()) return false;
    now += d;
    return true;
  }
  TimePoint now{std::chrono::seconds(1000)};
  std::vector<std::chrono::nanoseconds> slept;
};

TEST(Pacer, InstantSourceWaitsOneGroupPerKeyFrame) {
  FakeClock clock;
  Pacer pacer(clock);
  std::stop_source stop;
  for (int i = 0; i < 5; ++i) pacer.delayVideo(stop.get_token(), 2s);
  ASSERT_EQ(clock.slept.size(), 5u);
  EXPECT_EQ(clock.slept[0], 2s - 10ms);
  for (size_t i = 1; i < clock.slept.size(); ++i) EXPECT_EQ(clock.slept[i], 2s) << i;
  EXPECT_EQ(pacer.negativePause, 0ns);
}

TEST(Pacer, LatenessIsMadeUpByShorterWaits) {
  // Reading takes this long before each key frame; each group holds 2 s of media.
  struct Case {
    std::chrono::nanoseconds read;
    std::vector<std::chrono::nanoseconds> waits;  // expected sleeps after the first key frame
  } cases[] = {
      {500ms, {1500ms, 1500ms}}, {2500ms, {}},  // always late: never sleeps, lateness accumulates
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Pacer pacer(clock);
    std::stop_source stop;
    pacer.delayVideo(stop.get_token(), 2s);
    clock.slept.clear();
    for (int i = 0; i < 2; ++i) {
      clock.now += c.read;
      pacer.delayVideo(stop.get_token(), 2s);
    }
    EXPECT_EQ(clock.slept, c.waits) << c.read.count();
    if (c.waits.empty()) {
      EXPECT_EQ(pacer.negativePause, -1s);
    }
  }
  // One late group followed by instant reads: the debt shortens the next wait only.
  FakeClock clock;
  Pacer pacer(clock);
  std::stop_source stop;
  pacer.delayVideo(stop.get_token(), 2s);
  clock.now += 2600ms;
  pacer.delayVideo(stop.get_token(), 2s);
  EXPECT_EQ(pacer.negativePause, -600ms);
  clock.slept.clear();
  pacer.delayVideo(stop.get_token(), 2s);
  pacer.delayVideo(stop.get_token(), 2s);
  EXPECT_EQ(clock.slept, (std::vector<std::chrono::nanoseconds>{1400ms, 2s}));
}

TEST(Pacer, WallClockFollowsMediaTimeOverManyGroups) {
  FakeClock clock;
  Pacer pacer(clock);
  std::stop_source stop;
  const auto start = clock.now;
  // Irregular reading times and group lengths; the total media time is 60 s.
  const std::chrono::nanoseconds groups[] = {1s, 3s, 2s, 500ms, 3500ms, 2s, 1s, 3s, 2s, 2s};
  const std::chrono::nanoseconds reads[] = {0ms, 4s, 10ms, 0ms, 1s, 0ms, 2500ms, 0ms, 300ms, 0ms};
  std::chrono::nanoseconds media{0};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(groups); ++i) {
      clock.now += reads[i];
      pacer.delayVideo(stop.get_token(), groups[i]);
      media += groups[i];
    }
  }
  // Groups leave no earlier than their media time after the first pacing point.
  EXPECT_GE(clock.now - start + 10ms, media - 1s);
  EXPECT_LE(clock.now - start, media + 10ms);
}

TEST(Pacer, NonPositiveDurationDoesNothing) {
  FakeClock clock;
  Pacer pacer(clock);
  std::stop_source stop;
  pacer.delayVideo(stop.get_token(), 0s);
  pacer.delayVideo(stop.get_token(), -1s);
  EXPECT_TRUE(clock.slept.empty());
  EXPECT_FALSE(pacer.delayVideoTime.has_value());
}

TEST(Pacer, CancelledWaitKeepsThePacingPoint) {
  FakeClock clock;
  Pacer pacer(clock);
  std::stop_source stop;
  pacer.delayVideo(stop.get_token(), 2s);
  const auto point = pacer.delayVideoTime;
  stop.request_stop();
  pacer.delayVideo(stop.get_token(), 2s);
  EXPECT_EQ(pacer.delayVideoTime, point);
}

TEST(SystemPacingClock, SleepEndsOnStop) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(SystemPacingClock().Sleep(1h, stop.get_token()));
  stopper.join();
  std::stop_source idle;
  EXPECT_TRUE(SystemPacingClock().Sleep(1ms, idle.get_token()));
}

}  // namespace
}  // namespace vexa::transport::timing
