#pragma once
// Where the timing stage learns the current segment length; the channels own that value. It bounds
// plausible frame durations and the video checker's window, so it is read on every frame and
// follows run-time changes.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vexa::transport::timing {

using SegmentDurationSource = std::function<std::chrono::nanoseconds()>;

// The length used when no source is given: the one every channel starts with.
inline constexpr std::chrono::nanoseconds kDefaultSegmentDuration = std::chrono::seconds(3);

// The current segment duration in 90 kHz ticks (whole microseconds * 9 / 100); an empty
// source means kDefaultSegmentDuration.
int64_t SegmentDurationTicks(const SegmentDurationSource& source);

}  // namespace vexa::transport::timing
