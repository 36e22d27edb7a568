/*
 * Keeps a target and a current segment length under a shared lock. Set moves the target and takes
 * the first step of any climb; Get takes each later one-second step once the current length has
 * passed since the last step. Initialize sets both and clears the step time, so nothing climbs
 * until a Set. The free functions below all forward to one static instance.
 */
#include "channel/segment/duration.h"

#include <mutex>
#include <utility>

namespace vexa::channel::segment {

namespace {
constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(3);
}  // namespace

SegmentDuration::SegmentDuration(Clock clock)
    : clock_(std::move(clock)), target_(kDefault), current_(kDefault) {}

void SegmentDuration::Initialize(int seconds) {
  std::unique_lock lock(mu_);
  target_ = current_ = std::chrono::seconds(seconds);
  last_change_.reset();
}

void SegmentDuration::Set(int seconds) {
  const auto now = clock_();
  std::unique_lock lock(mu_);
  last_change_ = now;
  target_ = std::chrono::seconds(seconds);
  // Each call that is still below the target takes one step, so current 3 s with Set(6) gives 4 s.
  // Lowering or keeping the value snaps straight to the target.
  if (current_ < target_) {
    current_ += kStep;
  } else {
    current_ = target_;
  }
}

std::chrono::nanoseconds SegmentDuration::Get() {
  {
    std::shared_lock lock(mu_);
    if (!last_change_ || current_ >= target_) return current_;
  }
  // The ramp may advance: decide again under the exclusive lock so that two callers racing
  // here take at most one step.
  const auto now = clock_();
  std::unique_lock lock(mu_);
  // Strictly greater: with current 4 s, a call exactly 4 s after the last step keeps 4 s.
  if (last_change_ && current_ < target_ && now - *last_change_ > current_) {
    current_ += kStep;
    last_change_ = now;
  }
  return current_;
}

std::chrono::nanoseconds SegmentDuration::Target() const {
  std::shared_lock lock(mu_);
  return target_;
}

SegmentDuration& ProcessSegmentDuration() {
  static SegmentDuration instance;
  return instance;
}

void InitializeSegmentDuration(int seconds) {
  ProcessSegmentDuration().Initialize(seconds);
}
void SetSegmentDuration(int seconds) {
  ProcessSegmentDuration().Set(seconds);
}
std::chrono::nanoseconds GetSegmentDuration() {
  return ProcessSegmentDuration().Get();
}
std::chrono::nanoseconds GetTargetSegmentDuration() {
  return ProcessSegmentDuration().Target();
}

}  // namespace vexa::channel::segment
