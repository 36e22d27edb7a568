/*
 * Supplies the steady-clock pacing clock and the pacer's wait. Each call sleeps off the media time
 * minus the wall time since the last pacing point, carrying lateness forward.
 */
#include "transport/timing/pacer.h"

#include <condition_variable>
#include <mutex>

namespace vexa::transport::timing {

namespace {

class SteadyPacingClock final : public PacingClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only on timeout or stop.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

PacingClock& SystemPacingClock() {
  static SteadyPacingClock clock;
  return clock;
}

void Pacer::delayVideo(std::stop_token stop, std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  if (d <= 0ns) return;
  const auto now = clock_->Now();
  // The first call counts 10 ms as already spent, so d = 2 s sleeps 1990 ms.
  std::chrono::nanoseconds elapsed = 10ms;
  if (delayVideoTime) {
    elapsed = now - *delayVideoTime;
  } else {
    delayVideoTime = now;
  }
  const auto wait = d + negativePause - elapsed;
  if (wait <= 0ns) {
    negativePause = wait;
    delayVideoTime = now;
    return;
  }
  negativePause = 0ns;
  // A cancelled sleep keeps the old pacing point.
  if (clock_->Sleep(wait, stop)) delayVideoTime = clock_->Now();
}

}  // namespace vexa::transport::timing
