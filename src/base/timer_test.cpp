#include "base/timer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A timer on a clock the test moves; callbacks record into `calls`.
struct ManualTimer {
  ManualClock clock;
  Timer timer{"test-timer", &clock};
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu

  std::function<void()> Record(std::string what) {
    return [this, what] {
      std::lock_guard lock(mu);
      calls.push_back(what);
    };
  }
  // Moves the clock and runs what came due.
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    timer.Settle();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(Timer, OneShotsFireInDueOrderThenInScheduleOrder) {
  ManualTimer t;
  auto a = t.timer.After(30ms, t.Record("a"));
  auto b = t.timer.After(10ms, t.Record("b"));
  auto c = t.timer.After(20ms, t.Record("c"));
  auto d = t.timer.After(10ms, t.Record("d"));
  t.Advance(9ms);
  EXPECT_TRUE(t.Calls().empty());
  t.Advance(6ms);
  EXPECT_THAT(t.Calls(), ElementsAre("b", "d"));
  EXPECT_FALSE(b.Active()) << "a one-shot that fired is over";
  EXPECT_TRUE(a.Active());
  t.Advance(1h);
  EXPECT_THAT(t.Calls(), ElementsAre("b", "d", "c", "a"));
  t.Advance(1h);
  EXPECT_EQ(t.Calls().size(), 4u) << "a one-shot fires once";
  EXPECT_EQ(t.timer.Pending(), 0u);
}

TEST(Timer, PeriodicTicksDropWhatTheyMissed) {
  // A ticker of 100 ms, with the clock moved by these steps; after each step the total of calls.
  struct Step {
    std::chrono::milliseconds advance;
    size_t calls;
  } steps[] = {
      {99ms, 0},   // t=99
      {1ms, 1},    // t=100: first tick one period after the start
      {100ms, 2},  // t=200
      {350ms, 3},  // t=550: the ticks of 300, 400 and 500 were missed: one call, not three
      {90ms, 3},   // t=640: the next tick is one period after the late one, at 650
      {10ms, 4},   // t=650
      {100ms, 5},  // t=750
  };
  ManualTimer t;
  auto h = t.timer.Every(100ms, t.Record("tick"));
  for (const auto& s : steps) {
    t.Advance(s.advance);
    EXPECT_EQ(t.Calls().size(), s.calls) << "after +" << s.advance.count() << " ms";
  }
  EXPECT_TRUE(h.Active());
  EXPECT_EQ(t.timer.Pending(), 1u);
  h.Cancel();
  EXPECT_FALSE(h.Active());
  EXPECT_EQ(t.timer.Pending(), 0u);
  t.Advance(1s);
  EXPECT_EQ(t.Calls().size(), 5u);
}

TEST(Timer, CancelInsideACallback) {
  ManualTimer t;
  // A ticker that cancels itself on its third call, and a one-shot that cancels a timer due at
  // the same time but scheduled after it.
  Timer::Handle self;
  int ticks = 0;
  self = t.timer.Every(10ms, [&] {
    if (++ticks == 3) self.Cancel();
  });
  Timer::Handle victim;
  auto killer = t.timer.After(5ms, [&] { victim.Cancel(); });
  victim = t.timer.After(5ms, t.Record("victim"));
  for (int i = 0; i < 10; ++i) t.Advance(10ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(self.Active());
  EXPECT_TRUE(t.Calls().empty()) << "a timer cancelled by an earlier callback never runs";
}

TEST(Timer, CallbacksMayScheduleMore) {
  ManualTimer t;
  std::vector<Timer::Handle> later;
  auto first = t.timer.After(10ms, [&] {
    t.Record("first")();
    later.push_back(t.timer.After(0ms, t.Record("now")));
    later.push_back(t.timer.After(10ms, t.Record("next")));
  });
  t.Advance(10ms);
  EXPECT_THAT(t.Calls(), ElementsAre("first", "now")) << "what a callback makes due runs in the same settle";
  t.Advance(10ms);
  EXPECT_THAT(t.Calls(), ElementsAre("first", "now", "next"));
}

TEST(Timer, DestroyingTheHandleCancels) {
  ManualTimer t;
  {
    auto h = t.timer.Every(10ms, t.Record("gone"));
    Timer::Handle moved = std::move(h);
    EXPECT_FALSE(h.Active());
    EXPECT_TRUE(moved.Active());
  }
  auto kept = t.timer.After(10ms, t.Record("kept"));
  Timer::Handle replaced = t.timer.After(10ms, t.Record("replaced"));
  replaced = t.timer.After(10ms, t.Record("replacement"));
  t.Advance(50ms);
  EXPECT_THAT(t.Calls(), ElementsAre("kept", "replacement"));
}

// A callback held inside its call until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;  // guarded by mu
  bool open = false;     // guarded by mu
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Timer, CancelFromAnotherThreadWaitsForTheRunningCall) {
  Timer timer("test-timer");
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  bool cancel_started = false;   // guarded by mu
  bool cancel_returned = false;  // guarded by mu
  bool returned_during_call = false;
  std::atomic<int> calls{0};
  auto h = timer.Every(1ms, [&] {
    ++calls;
    gate.Enter();
    // Gives a Cancel that would not wait every chance to return while this call still runs.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cancel_started; });
    returned_during_call = cv.wait_for(lock, 300ms, [&] { return cancel_returned; });
  });
  gate.WaitEntered();
  std::thread canceller([&] {
    {
      std::lock_guard lock(mu);
      cancel_started = true;
      cv.notify_all();
    }
    h.Cancel();
    std::lock_guard lock(mu);
    cancel_returned = true;
    cv.notify_all();
  });
  gate.Open();
  canceller.join();
  EXPECT_FALSE(returned_during_call) << "Cancel returned while the callback was still running";
  const int seen = calls;
  std::this_thread::sleep_for(5ms);
  timer.Settle();
  EXPECT_EQ(calls, seen) << "no call after Cancel returned";
}

TEST(Timer, NoCallAfterCancelReturnsUnderRaces) {
  // Owners that free what their callback uses right after cancelling it, on several threads at
  // once: under AddressSanitizer a late call is a use after free; without it, the flag tells.
  Timer timer("test-timer");
  std::atomic<int> late{0};
  std::atomic<int> fired{0};
  auto owner = [&] {
    for (int i = 0; i < 400; ++i) {
      auto state = std::make_unique<std::atomic<bool>>(false);  // true: cancelled
      auto h = (i % 2) ? timer.Every(0ns,
                                     [&, s = state.get()] {
                                       if (s->load()) ++late;
                                       ++fired;
                                     })
                       : timer.After(0ns, [&, s = state.get()] {
                           if (s->load()) ++late;
                           ++fired;
                         });
      if (i % 3 == 0) std::this_thread::yield();
      h.Cancel();
      state->store(true);
      state.reset();
    }
  };
  std::vector<std::thread> owners;
  for (int i = 0; i < 4; ++i) owners.emplace_back(owner);
  for (auto& o : owners) o.join();
  timer.Settle();
  EXPECT_EQ(late, 0);
  EXPECT_GT(fired, 0) << "the race was never run: no callback fired before its cancel";
}

TEST(Timer, DestructionJoinsARunningCallbackAndDropsTheRest) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<int> others{0};
  Timer::Handle outliving;
  std::thread destroyer;
  {
    auto timer = std::make_unique<Timer>("test-timer");
    auto running = timer->After(0ns, [&] {
      gate.Enter();
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    outliving = timer->After(1h, [&] { ++others; });
    gate.WaitEntered();
    destroyer = std::thread([&, t = std::move(timer)]() mutable {
      t.reset();
      EXPECT_TRUE(finished) << "the timer was destroyed under a running callback";
    });
    gate.Open();
    destroyer.join();
    running.Cancel();  // its timer is gone: a cancel is still safe
  }
  EXPECT_FALSE(outliving.Active()) << "the timer's end cancelled what was left";
  outliving.Cancel();
  EXPECT_EQ(others, 0);
}

TEST(Timer, SchedulingWhileTheThreadWaitsForALaterOne) {
  // The thread waits for a far deadline while many timers are added (the queue grows under it),
  // then an earlier one wakes it.
  Timer timer("test-timer");
  std::vector<Timer::Handle> far;
  far.push_back(timer.After(1h, [] {}));
  timer.Settle();
  for (int i = 0; i < 200; ++i) far.push_back(timer.After(2h, [] {}));
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;  // guarded by mu
  auto soon = timer.After(1ms, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return fired; }));
}

TEST(Timer, RealClockFiresAndNamesItsThread) {
  Timer timer("test-timer-nm");
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // guarded by mu
  auto h = timer.Every(1ms, [&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls >= 3; }));
  }
  bool named = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "test-timer-nm") named = true;
    }
    closedir(d);
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace vexa::base
