/*
 * Checks stream timestamps, in 90 kHz ticks, against the wall clock and returns corrections for
 * the caller to add to later timestamps. A StepHistory ring averages the last accepted DTS steps,
 * and any step of four averages or more counts as implausible. For video, check must run before
 * Analyze on each frame. check sets the checked flag that Analyze consumes. While initialized is
 * false, Analyze learns a reference point (startTS, startNTS) and the minimum and maximum block
 * drift, which check then uses to judge each burst and each frame. Audio only tests the step
 * between consecutive DTS values.
 */
#include "transport/timing/timestamp_checker.h"

#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "base/log.h"

namespace vexa::transport::timing {

int64_t NowTS() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Converts microseconds to 90 kHz ticks: 1,000,000 us becomes 1,000,000 * 9 / 100 = 90,000
  // ticks. Multiplying first keeps the fraction until the final division.
  return us * 9 / 100;
}

int64_t TicksToNs(int64_t ticks) {
  // Divides before the final * 1000, so 1,080,001 ticks become 12,000,011 and then 12,000,011,000
  // ns; the remainder of the division by 9 is dropped.
  return ticks * 100 / 9 * 1000;
}

void StepHistory::Push(int64_t step) {
  steps_[next_] = step;
  // Wraps the write slot so the eleventh push overwrites the oldest step; size_ stops at kMax.
  next_ = (next_ + 1) % kMax;
  if (size_ < kMax) ++size_;
}

int64_t StepHistory::Mean() const {
  if (size_ == 0) return 0;
  int64_t sum = 0;
  // Walks back from the newest slot. Adding kMax before subtracting keeps the unsigned index from
  // going below zero: with next_ = 0 and i = 0 it reads slot 9.
  for (size_t i = 0; i < size_; ++i) sum += steps_[(next_ + kMax - 1 - i) % kMax];
  return sum / static_cast<int64_t>(size_);
}

VideoElementSync::VideoElementSync(std::string name, std::function<int64_t()> segment_ticks, Clock clock)
    : name_(std::move(name)), segment_ticks_(std::move(segment_ticks)), clock_(std::move(clock)) {}

std::pair<int64_t, bool> VideoElementSync::check(int64_t dts) {
  // Tells the Analyze call that follows that this frame was checked, so it learns from the frame
  // instead of clearing the range.
  checked = true;
  bool ok = true;
  int64_t correction = 0;
  std::string note;

  // A prevTs of 0 means there is no previous frame, either at the start or after a correction, so
  // no step is judged.
  if (prevTs != 0) {
    const int64_t step = dts - prevTs;
    // Only steps under four averages feed the history, except while no average exists yet, so a
    // single jump cannot inflate the bound for later steps.
    if (step > 0 && (step < 4 * avgPacketTs || avgPacketTs == 0)) {
      paketDuration.Push(step);
      avgPacketTs = paketDuration.Mean();
    }
    if (avgPacketTs <= 0) {
      ok = false;
    } else if (step > 0 && step < 4 * avgPacketTs) {
      ok = true;
    } else {
      // A backward step, a zero step or a jump of four frames or more.
      if (step < 0 && !initialized && prevTs - dts > segment_ticks_()) {
        log::Printf("{{ {} }} Play file from the beginning", name_);
        return {avgPacketTs + prevTs - dts, false};
      }
      ok = false;
    }
  }
  // Until the analysis ends there is no learnt range, so only the step verdict is returned.
  if (!initialized) return {0, ok};

  const int64_t now = clock_();
  if (prevNTS == 0) prevNTS = now;

  // A wall-clock gap of four average steps since the previous frame marks the first frame of a new
  // burst.
  if (now - prevNTS >= 4 * avgPacketTs) {
    // This frame starts a block: compare the block's drift with the learnt range.
    const int64_t c = (dts - startTS) - (now - startNTS);
    blockDifference = c;
    const int64_t M = maxBlockDifference;
    const int64_t m = minBlockDifference;
    // Beyond 1.5 times the learnt bound, a block is accepted only within a further fifth, and
    // accepting it widens the bound by a fifth. For example, with M = 2025, c from 3038 to 3441 is
    // accepted and M becomes 2430.
    if (c > M + M / 2) {
      ok = c < M + M / 2 + M / 5;
      if (ok) maxBlockDifference = M + M / 5;
    } else if (c < m + m / 2) {
      ok = c > m + m / 2 + m / 5;
      if (ok) minBlockDifference = m + m / 5;
    } else {
      ok = true;
    }
    if (ok) {
      errorBlockCount = 0;
      errorBlockDifferenceSum = 0;
    } else {
      note = "BLOCK Diff: " + std::to_string(c);
      errorBlockDifferenceSum += c;
      errorBlockCount += 1;
      // With one error block (count 1, sum c), this is prevBlockDifference - c, which pulls the
      // drift back to the previous block's value.
      correction = prevBlockDifference - errorBlockDifferenceSum / errorBlockCount;
      // A rejected drift is not adopted as the block's reference.
      blockDifference = prevBlockDifference;
    }
    prevBlockDifference = blockDifference;
    packetNumber = 0;
    errorPacketCount = 0;
    startBlockNTS = now;
  }

  // Per-frame checks run only when the block itself was accepted.
  if (errorBlockCount == 0) {
    // Frame drift inside the block: media time since the reference, minus the block's wall-clock
    // start, minus packetNumber average steps. On a steady stream it equals blockDifference.
    const int64_t x = (dts - startTS) - (startBlockNTS - startNTS) - packetNumber * avgPacketTs;
    const int64_t d = x - blockDifference;
    if (d > 4 * avgPacketTs || d < -4 * avgPacketTs) {
      note = "Packet [" + std::to_string(packetNumber) + "] DTS-CLOCK:" + std::to_string(d);
      errorPacketCount += 1;
      correction = blockDifference - x;
    }
  }

  packetNumber += 1;
  prevNTS = now;
  prevTs = dts;

  if (errorPacketCount > 0 || errorBlockCount > 0) {
    log::Printf("{{{}}} {}[{}] Sync correcton: {}. Avg packet: {}, MinMaxBlockDiff: {}/{}", name_,
                base::DurationString(std::chrono::nanoseconds(TicksToNs(correction))), correction, note,
                avgPacketTs, minBlockDifference, maxBlockDifference);
    // Clearing prevTs means the step across the corrected jump is not judged on the next frame,
    // and the error counters start again.
    prevTs = 0;
    errorBlockCount = 0;
    errorPacketCount = 0;
    errorBlockDifferenceSum = 0;
    return {correction, false};
  }
  return {correction, ok};
}

void VideoElementSync::Analyze(int64_t dts) {
  if (initialized) return;
  if (!checked) {
    // The check was bypassed for this frame: learn the range again.
    maxBlockDifference = 0;
    minBlockDifference = 0;
    maxDeltaCounter = 0;
    return;
  }
  checked = false;
  const int64_t now = clock_();

  // The reference point is taken at a burst start once an average exists and the step is positive
  // and under ten averages.
  if (startNTS == 0 && startTS == 0) {
    const int64_t step = dts - prevTs;
    if (avgPacketTs > 0 && now - prevNTS >= 4 * avgPacketTs && step > 0 && step < 10 * avgPacketTs) {
      startNTS = clock_();
      startBlockNTS = startNTS;
      startTS = dts;
    }
  }
  if (startNTS > 0 && startTS > 0) {
    const int64_t step = dts - prevTs;
    if (now - prevNTS < 4 * avgPacketTs || step <= 0 || step >= 10 * avgPacketTs) {
      packetNumber += 1;
    } else {
      const int64_t c = (dts - startTS) - (now - startNTS);
      blockDifference = c;
      // A new negative extreme lowers the minimum and a new high raises the maximum; either one
      // restarts the count of unchanged bursts.
      if (c < 0 && c < minBlockDifference) {
        minBlockDifference = c;
        maxDeltaCounter = 0;
      } else if (c > maxBlockDifference) {
        maxBlockDifference = c;
        maxDeltaCounter = 0;
      } else if (maxDeltaCounter > 50) {
        initialized = true;
        maxBlockDifference += maxBlockDifference / 2;
        minBlockDifference += minBlockDifference / 2;
        log::Printf(
            "{{ {} }} End of analysis video stream. minBlockDifference: {}, maxBlockDifference: {}, "
            "Avg packet: {} ",
            name_, minBlockDifference, maxBlockDifference, avgPacketTs);
      } else {
        maxDeltaCounter += 1;
      }
      prevBlockDifference = blockDifference;
      startBlockNTS = now;
      packetNumber = 0;
    }
  }
  prevNTS = now;
  prevTs = dts;
}

bool AudionElementSync::check(int64_t dts) {
  if (prevTs == 0) {
    prevTs = dts;
    return false;
  }
  const int64_t step = dts - prevTs;
  if (step > 0 && (step < 4 * avgPacketTs || avgPacketTs == 0)) {
    paketDuration.Push(step);
    avgPacketTs = paketDuration.Mean();
  }
  bool ok;
  if (avgPacketTs < 1) {
    ok = false;
  } else if (step >= 0 && step < 4 * avgPacketTs) {
    ok = true;
  } else {
    log::Printf("{{{}}} Audio strream error {}", name_,
                base::DurationString(std::chrono::nanoseconds(TicksToNs(step - avgPacketTs))));
    ok = false;
  }
  prevTs = dts;
  return ok;
}

void AudionElementSync::Reset() {
  // The average stays: it still bounds the first step measured after the reset.
  prevTs = 0;
  paketDuration.Clear();
}

}  // namespace vexa::transport::timing
