/*
 * Converts the current segment length, or the default, to 90 kHz ticks.
 */
#include "transport/timing/segment_duration.h"

namespace vexa::transport::timing {

int64_t SegmentDurationTicks(const SegmentDurationSource& source) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(source ? source() : kDefaultSegmentDuration)
          .count();
  // 3 s gives 3,000,000 us * 9 / 100 = 270,000 ticks.
  return us * 9 / 100;
}

}  // namespace vexa::transport::timing
