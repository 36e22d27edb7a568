#include "base/timer.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <queue>
#include <vector>

#include "base/log.h"

namespace vexa::base {

ManualClock::time_point ManualClock::Now() const {
  return time_point(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

// One scheduled callback. Every field but fn is guarded by Core::mu; fn is changed only under
// Core::mu while the entry is not firing, and called only by the timer thread while firing.
struct Timer::Entry {
  std::function<void()> fn;
  std::chrono::nanoseconds period{0};  // 0: once
  bool cancelled = false;
  bool firing = false;
  bool done = false;  // cancelled, or fired for the last time
};

struct Timer::Core {
  ManualClock* clock = nullptr;
  mutable std::mutex mu;
  std::condition_variable wake;      // the thread: a new first timer, a settle, the end
  std::condition_variable finished;  // Cancel and Settle: a call ended, the thread went idle
  struct Item {
    time_point due;
    uint64_t seq;  // keeps timers due at the same time in the order they were scheduled
    std::shared_ptr<Entry> entry;
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;  // guarded by mu
  uint64_t seq = 0;                                                    // guarded by mu
  bool stopping = false;                                               // guarded by mu
  uint64_t settle_asked = 0;                                           // guarded by mu
  uint64_t settle_done = 0;                                            // guarded by mu
  size_t active = 0;       // guarded by mu: timers neither cancelled nor fired for the last time
  uint64_t firsts = 0;     // guarded by mu: timers scheduled ahead of every other one
  std::thread::id thread;  // set before the thread starts

  time_point Now() const { return clock ? clock->Now() : std::chrono::steady_clock::now(); }
};

Timer::Handle::Handle(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry)
    : core_(std::move(core)), entry_(std::move(entry)) {}

Timer::Handle& Timer::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Cancel();
    core_ = std::move(other.core_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Timer::Handle::Cancel() {
  if (!entry_) return;
  std::function<void()> drop;  // the callback's captures go outside the lock
  {
    std::unique_lock lock(core_->mu);
    entry_->cancelled = true;
    if (!entry_->done) --core_->active;
    entry_->done = true;
    if (entry_->firing && std::this_thread::get_id() != core_->thread) {
      core_->finished.wait(lock, [&] { return !entry_->firing; });
    }
    if (!entry_->firing) drop = std::move(entry_->fn);
  }
  entry_.reset();
  core_.reset();
}

bool Timer::Handle::Active() const {
  if (!entry_) return false;
  std::lock_guard lock(core_->mu);
  return !entry_->done;
}

Timer::Timer(std::string thread_name, ManualClock* clock) : core_(std::make_shared<Core>()) {
  core_->clock = clock;
  thread_name.resize(std::min<size_t>(thread_name.size(), 15));
  // The thread's id is known to Cancel before any callback can run.
  std::unique_lock lock(core_->mu);
  thread_ = std::jthread([this, name = std::move(thread_name)] {
    pthread_setname_np(pthread_self(), name.c_str());
    run();
  });
  core_->thread = thread_.get_id();
}

Timer::~Timer() {
  std::vector<std::shared_ptr<Entry>> left;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    core_->wake.notify_all();
    core_->finished.notify_all();
  }
  thread_.join();
  std::lock_guard lock(core_->mu);
  while (!core_->queue.empty()) {
    auto& entry = *core_->queue.top().entry;
    entry.cancelled = entry.done = true;
    core_->active = 0;
    entry.fn = nullptr;
    core_->queue.pop();
  }
}

Timer::Handle Timer::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return schedule(delay, std::chrono::nanoseconds(0), std::move(fn));
}

Timer::Handle Timer::Every(std::chrono::nanoseconds period, std::function<void()> fn) {
  if (period <= std::chrono::nanoseconds(0)) period = std::chrono::nanoseconds(1);
  return schedule(period, period, std::move(fn));
}

Timer::Handle Timer::schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                              std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  entry->period = period;
  std::lock_guard lock(core_->mu);
  const time_point due = core_->Now() + delay;
  const bool first = core_->queue.empty() || due < core_->queue.top().due;
  core_->queue.push(Core::Item{due, core_->seq++, entry});
  ++core_->active;
  if (first) {
    ++core_->firsts;
    core_->wake.notify_all();
  }
  return Handle(core_, std::move(entry));
}

Timer::time_point Timer::Now() const {
  return core_->Now();
}

void Timer::Settle() {
  std::unique_lock lock(core_->mu);
  const uint64_t ask = ++core_->settle_asked;
  core_->wake.notify_all();
  core_->finished.wait(lock, [&] { return core_->settle_done >= ask || core_->stopping; });
}

size_t Timer::Pending() const {
  std::lock_guard lock(core_->mu);
  return core_->active;
}

void Timer::run() {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  while (!c.stopping) {
    if (!c.queue.empty() && c.queue.top().entry->cancelled) {
      c.queue.pop();
      continue;
    }
    const time_point now = c.Now();
    if (c.queue.empty() || c.queue.top().due > now) {
      // Nothing is due: whoever settles has what they waited for.
      if (c.settle_done != c.settle_asked) {
        c.settle_done = c.settle_asked;
        c.finished.notify_all();
      }
      const uint64_t asked = c.settle_asked;
      const uint64_t firsts = c.firsts;
      auto woken = [&] { return c.stopping || c.settle_asked != asked || c.firsts != firsts; };
      // A manual clock moves only between settles.
      if (c.queue.empty() || c.clock) {
        c.wake.wait(lock, woken);
      } else {
        const time_point due = c.queue.top().due;  // a copy: the queue may grow while we wait
        c.wake.wait_until(lock, due, woken);
      }
      continue;
    }
    Core::Item item = c.queue.top();
    c.queue.pop();
    Entry& e = *item.entry;
    e.firing = true;
    lock.unlock();
    try {
      e.fn();
    } catch (const std::exception& ex) {
      log::Errorf("timer: callback failed: {}", ex.what());
    } catch (...) {
      log::Errorf("timer: callback failed");
    }
    lock.lock();
    e.firing = false;
    c.finished.notify_all();
    if (!e.cancelled && e.period > std::chrono::nanoseconds(0)) {
      const time_point after = c.Now();
      item.due += e.period;
      if (item.due < after) item.due = after + e.period;  // missed calls are dropped
      item.seq = c.seq++;
      c.queue.push(std::move(item));
    } else {
      if (!e.done) --c.active;
      e.done = true;
      std::function<void()> drop = std::move(e.fn);
      lock.unlock();
      drop = nullptr;
      lock.lock();
    }
  }
}

Timer& Timer::Shared() {
  static Timer timer("vexa-timer");
  return timer;
}

}  // namespace vexa::base
