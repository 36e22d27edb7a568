#pragma once
// Timers that share one thread: periodic and one-shot callbacks of many owners (the receivers'
// statistics ticks, their silence watchdogs) run on the thread of one Timer instead of a thread
// each. Callbacks must be short and must not block: they delay every other timer of the thread.
//
// Ownership: scheduling returns a Handle; destroying or cancelling the handle stops the timer.
// Once Cancel returns, the callback is not running and is never called again — except when
// Cancel is called on the timer's own thread (from inside a callback), where it cannot wait for
// the running call: the call in progress finishes and there is no later one.
//
// Threads: After, Every, Cancel and Settle may be called from any thread. The destructor cancels
// every timer and joins the thread; handles may outlive their Timer (their Cancel then does
// nothing more). Time comes from the steady clock, or from a ManualClock that tests move.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vexa::base {

// A clock tests move by hand; a Timer made with it fires only when Settle is called.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point Now() const;
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> ns_{0};
};

class Timer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  struct Core;
  struct Entry;

  // Cancels its timer when destroyed. Move-only.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept = default;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle() { Cancel(); }
    // Stops the timer (see the header comment for what is guaranteed on return). Idempotent.
    void Cancel();
    // Whether the handle holds a timer that was neither cancelled nor fired for the last time.
    bool Active() const;

   private:
    friend class Timer;
    Handle(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry);
    std::shared_ptr<Core> core_;
    std::shared_ptr<Entry> entry_;
  };

  // Starts the timer thread, named `thread_name` (at most 15 characters are kept). With a
  // clock, time is what the clock says and nothing fires until Settle.
  explicit Timer(std::string thread_name = "vexa-timer", ManualClock* clock = nullptr);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls fn once, `delay` from now.
  [[nodiscard]] Handle After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Calls fn every `period`, the first time one period from now. Calls a slow callback or a
  // late thread missed are dropped, as a ticker drops them: the next call is one period after
  // the late one.
  [[nodiscard]] Handle Every(std::chrono::nanoseconds period, std::function<void()> fn);

  // The timer's present time.
  time_point Now() const;
  // Runs every callback due at the present time and returns once none is due or running
  // (tests, with a ManualClock: move the clock, then settle). Never from a callback.
  void Settle();
  // The timers neither cancelled nor fired for the last time (tests).
  size_t Pending() const;

  // The process's timer, started on first use and joined at exit.
  static Timer& Shared();

 private:
  Handle schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, std::function<void()> fn);
  void run();

  std::shared_ptr<Core> core_;
  std::jthread thread_;  // joined by the destructor, after it told the thread to end
};

}  // namespace vexa::base
