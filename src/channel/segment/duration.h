#pragma once
// The process-wide segment duration: the length at which every channel cuts its segments.
// Lowering it takes effect at once; raising it climbs one second at a time, each step once a
// full segment of the previous length has had time to pass, so that segments already announced
// in playlists never grow abruptly.
//
// Threads: every function may be called from any thread. The lock is a leaf: it is never held
// while another lock is taken.

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>

namespace vexa::channel::segment {

class SegmentDuration {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Both durations start at 3 seconds; the clock is injectable for tests.
  explicit SegmentDuration(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Sets target and current duration at once; such a value never ramps.
  void Initialize(int seconds);
  // A run-time change: lowering (or keeping) applies at once, raising climbs by one second now
  // and by one more each time the current duration has passed since the last step.
  void Set(int seconds);
  // The current duration, advancing the ramp first.
  std::chrono::nanoseconds Get();
  // The value the ramp climbs towards.
  std::chrono::nanoseconds Target() const;

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds target_;                                   // guarded by mu_
  std::chrono::nanoseconds current_;                                  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_change_;  // guarded by mu_
};

// The one instance of the process.
SegmentDuration& ProcessSegmentDuration();

void InitializeSegmentDuration(int seconds);
void SetSegmentDuration(int seconds);
std::chrono::nanoseconds GetSegmentDuration();
std::chrono::nanoseconds GetTargetSegmentDuration();

}  // namespace vexa::channel::segment
