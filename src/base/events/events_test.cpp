/*
 * Checks the event timeline: that a ring keeps only its newest events in order and counts the rest
 * as dropped, that receiver events follow the current Feed and Unfeed mapping, that concurrent
 * reports all land, and that events encode to the expected JSON and kind names. A hand-driven
 * clock makes event times predictable.
 */
#include "base/events/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexa::base::events {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A clock the test moves by hand, one millisecond per reading.
struct StepClock {
  system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Timeline::Clock Fn() {
    // Each reading first adds a millisecond, so successive events get strictly increasing times,
    // which the flapping test checks.
    return [this] { return now += milliseconds(1); };
  }
};

TEST(RingTest, KeepsOrderAndDropsOldestPastCapacity) {
  struct Case {
    size_t capacity;
    int pushed;
    size_t kept;
    uint64_t dropped;
  };
  // For example, capacity 4 with 11 pushes keeps events 7 to 10 and drops 7; capacity 256 with
  // 10,000 pushes drops 10,000 − 256 = 9,744.
  for (const Case& c : std::vector<Case>{{4, 0, 0, 0},
                                         {4, 3, 3, 0},
                                         {4, 4, 4, 0},
                                         {4, 5, 4, 1},
                                         {4, 11, 4, 7},
                                         {256, 10'000, 256, 9'744}}) {
    Ring ring(c.capacity);
    for (int i = 0; i < c.pushed; ++i)
      ring.Push({system_clock::time_point(), Kind::kSourceDown, std::to_string(i)});
    const Snapshot s = ring.Read();
    ASSERT_EQ(s.events.size(), c.kept) << c.capacity << "/" << c.pushed;
    EXPECT_EQ(s.dropped, c.dropped);
    // The newest `kept` events, oldest first.
    for (size_t i = 0; i < s.events.size(); ++i)
      EXPECT_EQ(s.events[i].details,
                std::to_string(c.pushed - static_cast<int>(c.kept) + static_cast<int>(i)));
  }
}

TEST(TimelineTest, FlappingSourceKeepsCapacityAndCountsDropped) {
  StepClock clock;
  Timeline t(256, clock.Fn());
  t.Feed("r1", "ch");
  // 5,000 rounds of two events push 10,000 into a ring of 256; the newest one is the last
  // kSourceUp.
  for (int i = 0; i < 5'000; ++i) {
    t.Receiver("r1", Kind::kSourceDown, "receiving timeout");
    t.Receiver("r1", Kind::kSourceUp, "");
  }
  const Snapshot s = t.Read("ch");
  ASSERT_EQ(s.events.size(), 256u);
  EXPECT_EQ(s.dropped, 10'000u - 256u);
  for (size_t i = 1; i < s.events.size(); ++i) {
    EXPECT_LT(s.events[i - 1].time, s.events[i].time);
    EXPECT_NE(s.events[i - 1].kind, s.events[i].kind);  // still alternating
  }
  EXPECT_EQ(s.events.back().kind, Kind::kSourceUp);
}

TEST(TimelineTest, ReceiverEventsReachEveryChannelItFeedsNow) {
  StepClock clock;
  Timeline t(16, clock.Fn());
  t.Feed("r1", "a");
  t.Feed("r1", "b");
  t.Feed("r2", "c");
  t.Receiver("r1", Kind::kSourceDown, "x");
  // Feed replaces b's receiver, so the next r1 event skips b while the r2 event still reaches it.
  t.Feed("r2", "b");  // b moves to r2
  t.Receiver("r1", Kind::kSourceUp, "y");
  // After Unfeed, c gets no receiver events, only its own channel event.
  t.Unfeed("c");
  t.Receiver("r2", Kind::kPlayBufferStart, "z");
  t.Channel("c", Kind::kChannelStopped, "");

  auto kinds = [&](const std::string& id) {
    std::vector<Kind> out;
    for (const Event& e : t.Read(id).events) out.push_back(e.kind);
    return out;
  };
  EXPECT_EQ(kinds("a"), (std::vector<Kind>{Kind::kSourceDown, Kind::kSourceUp}));
  EXPECT_EQ(kinds("b"), (std::vector<Kind>{Kind::kSourceDown, Kind::kPlayBufferStart}));
  EXPECT_EQ(kinds("c"), (std::vector<Kind>{Kind::kChannelStopped}));
  EXPECT_TRUE(kinds("unknown").empty());
  t.Forget("a");
  EXPECT_TRUE(kinds("a").empty());
}

TEST(TimelineTest, ConcurrentReportersLoseNothing) {
  // A capacity above the 4,000 reports means any shortfall comes from lost events, not from
  // dropping.
  Timeline t(100'000);
  t.Feed("r", "ch");
  std::vector<std::jthread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 1'000; ++i) t.Receiver("r", Kind::kTimestampJumpRepaired, "");
    });
  // Clearing the vector joins every jthread, so all reports are done before the read.
  threads.clear();
  EXPECT_EQ(t.Read("ch").events.size(), 4'000u);
}

TEST(EventsJsonTest, TimesKindsAndShape) {
  const auto t = system_clock::time_point(std::chrono::seconds(1'714'557'600)) + milliseconds(250);
  EXPECT_EQ(FormatTime(t), "2024-05-01T10:00:00.250Z");
  // The epoch checks that every field, milliseconds included, is zero-padded.
  EXPECT_EQ(FormatTime(system_clock::time_point()), "1970-01-01T00:00:00.000Z");

  ChannelEvents ce{"news", Snapshot{{Event{t, Kind::kTimestampJumpRepaired, "corrected by 2s"}}, 3}};
  json::Value j;
  to_json(j, ce);
  EXPECT_EQ(j.dump(),
            R"({"id":"news","events":[{"time":"2024-05-01T10:00:00.250Z","kind":"timestamp_jump_repaired",)"
            R"("details":"corrected by 2s"}],"dropped":3})");

  // Every kind has its own name.
  std::vector<std::string_view> names;
  // The loop runs up to kSourceSwitched, so it covers every kind only while that stays the last
  // enumerator.
  for (int k = 0; k <= static_cast<int>(Kind::kSourceSwitched); ++k) {
    const std::string_view name = KindName(static_cast<Kind>(k));
    EXPECT_NE(name, "unknown");
    for (std::string_view other : names) EXPECT_NE(name, other);
    names.push_back(name);
  }
}

}  // namespace
}  // namespace vexa::base::events
