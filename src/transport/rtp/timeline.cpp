/*
 * Keeps the latest unit time noted and the wall time of that note; SessionStart extends that time
 * by the wall time elapsed since.
 */
#include "transport/rtp/timeline.h"

#include <utility>

#include "transport/timing/timestamp_checker.h"

namespace vexa::transport::rtp {

Timeline::Timeline(Clock clock) : clock_(clock ? std::move(clock) : Clock(timing::NowTS)) {}

std::int64_t Timeline::SessionStart() const {
  if (!noted_) return kFirstStart;
  const std::int64_t gap = clock_() - lastWall_;
  return last_ + (gap > 0 ? gap : 0);
}

void Timeline::Note(std::int64_t ts) {
  // Older times are ignored, so the line never goes back.
  if (noted_ && ts < last_) return;
  noted_ = true;
  last_ = ts;
  lastWall_ = clock_();
}

}  // namespace vexa::transport::rtp
