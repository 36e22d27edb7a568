#include "core/segmon/segmon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::core::segmon {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A monitor on a hand-moved clock whose log lines are kept.
class Monitor {
 public:
  Monitor() : Monitor([] { return seconds(3); }) {}
  explicit Monitor(SegmentMonitor::DurationSource target)
      : m(SegmentMonitor::Options{.clock = [this] { return now.load(); },
                                  .log =
                                      [this](std::string_view line) {
                                        std::lock_guard lock(mu);
                                        lines.emplace_back(line);
                                      },
                                  .target_duration = std::move(target)}) {}

  // The lines logged since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // One check, `by` after the previous one.
  std::vector<std::string> CheckAfter(nanoseconds by = seconds(10)) {
    now = now.load() + by;
    m.Check();
    return Take();
  }

  std::atomic<steady_clock::time_point> now{steady_clock::time_point(seconds(1000))};
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  SegmentMonitor m;
};

std::shared_ptr<channel::Variant> NewVariant(const std::string& key) {
  return std::make_shared<channel::Variant>(
      key, [] { return std::chrono::system_clock::now(); }, [] { return seconds(3); });
}

// Appends one segment, as the segmenter does.
void Append(channel::Variant& v, size_t bytes = 1880) {
  std::shared_ptr<channel::segment::Segment> s = v.CreateSegment();
  std::vector<uint8_t> data(bytes, 0x47);
  (void)s->Write(data);
  s->StartTime = std::chrono::system_clock::now();
  s->Duration = seconds(3);
  v.AppendSegment(s);
}

using Lines = std::vector<std::string>;

TEST(CheckPeriod, FollowsTheTargetDurationAndNeverFallsBelowTenSeconds) {
  struct Case {
    nanoseconds target;
    seconds period;
  } cases[] = {
      {seconds(2), seconds(10)},  {seconds(3), seconds(10)},         {seconds(4), seconds(10)},
      {seconds(5), seconds(11)},  {seconds(6), seconds(13)},         {seconds(8), seconds(17)},
      {seconds(30), seconds(61)}, {milliseconds(7600), seconds(16)}, {seconds(0), seconds(10)},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckPeriod(c.target), c.period) << c.target.count();
}

TEST(SegmentMonitor, SegmentsFirstCheckSilentThenFailedOnceAndRestoredOnce) {
  Monitor t;
  auto v = NewVariant("g/main");
  t.m.StartVariant("g/main", v, "r1");
  auto feed = [&] { t.m.UpdateReceiver("r1", 1316); };

  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{})
      << "a channel registered just now is only recorded, even with an empty ring";
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: segment failed for channel g/main"});
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{}) << "a channel that stays failed is reported once";
  Append(*v);  // segment 0: the first segment is new too
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: segment restored for channel g/main"});
  Append(*v);
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{});
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: segment failed for channel g/main"})
      << "no segment since the previous check";
  Append(*v);
  Append(*v);
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: segment restored for channel g/main"});

  // Registered again (a restart of the channel): the first check is silent once more.
  auto fresh = NewVariant("g/main");
  t.m.StartVariant("g/main", fresh, "r1");
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{});
  feed();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: segment failed for channel g/main"});

  // Unregistered: no more checks of it.
  t.m.StopVariant("g/main");
  EXPECT_EQ(t.CheckAfter(), Lines{});
}

TEST(SegmentMonitor, ReceiverStates) {
  Monitor t;
  auto a = NewVariant("a");
  auto b = NewVariant("b");
  t.m.StartVariant("a", a, "silent");
  t.m.StartVariant("b", b, "live");
  // The counter an input client holds, and the locked report: one entry.
  std::shared_ptr<receiver::input::ByteCounter> live = t.m.CounterFor("live");
  EXPECT_EQ(live, t.m.CounterFor("live"));
  auto tick = [&] {
    Append(*a);
    Append(*b);
  };

  tick();
  live->Add(100);
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: receiver failed for channel a"})
      << "a receiver that never reported fails at the first check";
  tick();
  t.m.UpdateReceiver("live", 5);
  EXPECT_EQ(t.CheckAfter(), Lines{}) << "reported once only";
  tick();
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: receiver failed for channel b"})
      << "each check consumes the bytes it judged";
  tick();
  t.m.UpdateReceiver("silent", 1);
  live->Add(1);
  EXPECT_EQ(t.CheckAfter(), (Lines{"SegmentMonitor: receiver restored for channel a",
                                   "SegmentMonitor: receiver restored for channel b"}));
  EXPECT_EQ(live->bytes.load(), 0);
}

TEST(SegmentMonitor, TimedReportsAreJudgedOnlyOnceTheirDurationPassed) {
  Monitor t;
  auto v = NewVariant("hls/ch");
  t.m.StartVariant("hls/ch", v, "hls");
  Append(*v);
  t.m.UpdateReceiverWithDuration("hls", 500000, seconds(6));
  EXPECT_EQ(t.CheckAfter(seconds(4)), Lines{});
  EXPECT_EQ(t.m.CounterFor("hls")->bytes.load(), 500000) << "not judged 4 s into a 6 s segment: kept";
  Append(*v);
  EXPECT_EQ(t.CheckAfter(seconds(10)), Lines{});
  EXPECT_EQ(t.m.CounterFor("hls")->bytes.load(), 0) << "judged once the segment's duration passed";

  // Silent since: the next check that judges it finds nothing.
  Append(*v);
  EXPECT_EQ(t.CheckAfter(seconds(10)), Lines{"SegmentMonitor: receiver failed for channel hls/ch"});

  // A failed request reports 0 bytes: recent, so not judged; the failure stands meanwhile
  // instead of flapping to restored and back.
  Append(*v);
  t.m.UpdateReceiverWithDuration("hls", 0, seconds(6));
  EXPECT_EQ(t.CheckAfter(seconds(2)), Lines{});
  Append(*v);
  EXPECT_EQ(t.CheckAfter(seconds(10)), Lines{});

  // A segment arrives 4 s before a check, the one before it long ago: judged at the check
  // after, and restored there.
  Append(*v);
  t.m.UpdateReceiverWithDuration("hls", 400000, seconds(6));
  EXPECT_EQ(t.CheckAfter(seconds(4)), Lines{});
  Append(*v);
  EXPECT_EQ(t.CheckAfter(seconds(10)), Lines{"SegmentMonitor: receiver restored for channel hls/ch"});
}

TEST(SegmentMonitor, MovedChannelIsJudgedOnItsNewReceiver) {
  struct Case {
    const char* what;
    bool old_live;      // the old receiver keeps reading after the move
    int64_t new_stale;  // bytes the new receiver read before the channel came to it
    bool new_live;      // the new receiver reads after the move
    Lines lines;        // at the first check after the move
  } cases[] = {
      {"old receiver stopped, new one live: no false failure", false, 0, true, {}},
      {"old receiver still live, new one silent: the failure is not missed",
       true,
       0,
       false,
       {"SegmentMonitor: receiver failed for channel g/v"}},
      {"new receiver silent since its bytes of long ago",
       true,
       9000,
       false,
       {"SegmentMonitor: receiver failed for channel g/v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Monitor t;
    auto v = NewVariant("g/v");
    t.m.StartVariant("g/v", v, "old");
    auto oldc = t.m.CounterFor("old");
    auto newc = t.m.CounterFor("new");
    oldc->Add(1000);
    Append(*v);
    ASSERT_EQ(t.CheckAfter(), Lines{});
    newc->Add(c.new_stale);
    t.now = t.now.load() + seconds(3);
    t.m.MoveVariant("g/v", "new");
    if (c.old_live) oldc->Add(1000);
    if (c.new_live) newc->Add(1000);
    Append(*v);
    EXPECT_EQ(t.CheckAfter(seconds(7)), c.lines);
  }
}

TEST(SegmentMonitor, MoveRightBeforeACheckIsJudgedAtTheNextAndStatesCarryOver) {
  Monitor t;
  auto v = NewVariant("g/v");
  t.m.StartVariant("g/v", v, "dead");
  Append(*v);
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: receiver failed for channel g/v"});
  // Moved to a working receiver a moment before the check: it has had no time to report.
  t.now = t.now.load() + milliseconds(9900);
  t.m.MoveVariant("g/v", "live");
  Append(*v);
  EXPECT_EQ(t.CheckAfter(milliseconds(100)), Lines{});
  t.m.UpdateReceiver("live", 1316);
  Append(*v);
  EXPECT_EQ(t.CheckAfter(), Lines{"SegmentMonitor: receiver restored for channel g/v"})
      << "the failure of the old receiver ends on the new one";
  // Moved to a receiver that does not exist: failed at the next check, grace or not.
  t.m.MoveVariant("g/v", "nowhere");
  Append(*v);
  EXPECT_EQ(t.CheckAfter(milliseconds(100)), Lines{"SegmentMonitor: receiver failed for channel g/v"});
  // Moving an unregistered channel changes nothing.
  t.m.MoveVariant("other", "live");
  Append(*v);
  EXPECT_EQ(t.CheckAfter(), Lines{});
}

TEST(SegmentMonitor, RestartTakesTheNewPeriodAndKeepsTheRegistrations) {
  std::atomic<int64_t> target{3};
  Monitor t([&] { return seconds(target.load()); });
  auto v = NewVariant("g/v");
  t.m.StartVariant("g/v", v, "r");

  t.m.RestartSegmentMonitor();
  EXPECT_EQ(t.m.Period(), seconds(0)) << "nothing to replace before Start";
  t.m.Start();
  EXPECT_EQ(t.m.Period(), seconds(10));
  target = 8;
  EXPECT_EQ(t.m.Period(), seconds(10)) << "the period is taken when the task starts";
  t.m.RestartSegmentMonitor();
  EXPECT_EQ(t.m.Period(), seconds(17));
  t.m.Stop();
  EXPECT_EQ(t.m.Period(), seconds(0));

  // The channel registered before is still watched.
  t.m.UpdateReceiver("r", 1);
  EXPECT_EQ(t.CheckAfter(), Lines{});
  EXPECT_EQ(t.CheckAfter(), (Lines{"SegmentMonitor: segment failed for channel g/v",
                                   "SegmentMonitor: receiver failed for channel g/v"}));
  t.m.Start();
  EXPECT_EQ(t.m.Period(), seconds(17));
}

TEST(SegmentMonitor, CountsFromManyThreadsWhileChecksRun) {
  Monitor t;
  constexpr int kReceivers = 4;
  constexpr int kWriters = 8;
  std::vector<std::shared_ptr<channel::Variant>> variants;
  for (int i = 0; i < kReceivers; ++i) {
    variants.push_back(NewVariant(fmt::format("g/{}", i)));
    t.m.StartVariant(fmt::format("g/{}", i), variants.back(), fmt::format("r{}", i));
  }
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string id = fmt::format("r{}", w % kReceivers);
      std::shared_ptr<receiver::input::ByteCounter> c = t.m.CounterFor(id);
      for (int n = 0; !done; ++n) {
        if (n % 64 == 0) {
          t.m.UpdateReceiverWithDuration(id, 1, nanoseconds(0));
        } else {
          c->Add(188);
        }
      }
    });
  }
  std::jthread registrar([&] {
    for (int n = 0; !done; ++n) {
      const std::string key = fmt::format("g/{}", n % kReceivers);
      t.m.MoveVariant(key, fmt::format("r{}", (n + 1) % kReceivers));
      t.m.StopVariant(key);
      t.m.StartVariant(key, variants[n % kReceivers], fmt::format("r{}", n % kReceivers));
    }
  });
  std::jthread appender([&] {
    for (int n = 0; !done; ++n) Append(*variants[n % kReceivers]);
  });
  for (int i = 0; i < 200; ++i) t.CheckAfter(milliseconds(1));
  done = true;
  writers.clear();
  registrar.join();
  appender.join();

  // Quiet now: every channel is judged on what came after the writers ended, which is nothing.
  (void)t.CheckAfter(seconds(10));
  (void)t.CheckAfter(seconds(10));
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(t.m.CounterFor(fmt::format("r{}", i))->bytes.load(), 0);
  Lines all = t.CheckAfter(seconds(10));
  EXPECT_EQ(all, Lines{}) << "failed states are stable: nothing new to report";
}

}  // namespace
}  // namespace vexa::core::segmon
