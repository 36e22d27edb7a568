#pragma once
// Real-time pacing of a source that is read faster than real time (a local file, fetched HLS
// segments): at each video key frame (for a stream without video, after each short step of
// audio) the timing stage waits until the wall clock has caught up with the media time written
// since the previous pacing point. Lateness is carried over, so a late group is made up for by
// shorter waits afterwards.

#include <chrono>
#include <optional>
#include <stop_token>

namespace vexa::transport::timing {

// The clock and the timer the pacer uses; tests inject their own.
class PacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PacingClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks for d or until stop is requested; true when the whole time passed.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The steady clock and a cancellable wait on it.
PacingClock& SystemPacingClock();

class Pacer {
 public:
  explicit Pacer(PacingClock& clock = SystemPacingClock()) : clock_(&clock) {}

  // Called by the input task at a pacing point (a video key frame, or a step of audio) with the
  // media time of the frames handled since the previous one; blocks until that much wall-clock time has
  // passed since the previous pacing point, or until stop is requested.
  void delayVideo(std::stop_token stop, std::chrono::nanoseconds d);

  // Wall-clock time of the last pacing point; empty before the first.
  std::optional<PacingClock::TimePoint> delayVideoTime;
  // Accumulated lateness (never positive).
  std::chrono::nanoseconds negativePause{0};

 private:
  PacingClock* clock_;
};

}  // namespace vexa::transport::timing
