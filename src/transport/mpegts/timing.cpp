/*
 * Turns a segment duration into 90 kHz ticks and builds the timing side of one demuxer. The video
 * checker gets that tick count, and the play buffer gets the demuxer's callbacks plus hooks back
 * into this object. AllowFrame decides, frame by frame, whether a frame is written. Video
 * corrections go into the shared offset, and the audio checker is reset. AfterVideoPacket stamps
 * the play buffer's copies and cuts the buffer after each key frame.
 */
#include "transport/mpegts/timing.h"

namespace vexa::transport::mpegts {

int64_t SegmentDurationTicks(const SegmentDurationSource& source) {
  // With no source set, kDefaultSegmentDuration is used.
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(source ? source() : kDefaultSegmentDuration)
          .count();
  // Microseconds become 90 kHz ticks as us × 90000 / 1000000, which is us × 9 / 100; for example,
  // 2 s is 2,000,000 us, which gives 180,000 ticks.
  return us * 9 / 100;
}

// The base and set_avg_packet_ts hooks capture this and touch members declared before playBuffer,
// so those members are built before the buffer can call them.
DemuxTiming::DemuxTiming(std::string name, int64_t& tsCorrectionDelta, Callbacks callbacks,
                         VideoElementSync::Clock clock, PacingClock& pacing,
                         SegmentDurationSource segmentDuration)
    : videoDtsElementSync(
          name, [source = std::move(segmentDuration)] { return SegmentDurationTicks(source); }, clock),
      audioDtsElementSync(name),
      pacer(pacing),
      delta_(tsCorrectionDelta),
      clock_(clock),
      playBuffer(name,
                 PlayBufferHost{
                     .prepare = std::move(callbacks.prepare),
                     .base = [this] { return playBase(); },
                     .set_avg_packet_ts = [this](int64_t avg) { videoDtsElementSync.avgPacketTs = avg; },
                     .packet = std::move(callbacks.packet),
                     .restart = std::move(callbacks.restart),
                 }) {}

int64_t DemuxTiming::playBase() const {
  // The stream time that corresponds to now, before the demuxer's own offset is added back.
  const auto& v = videoDtsElementSync;
  // delta_ refers to the demuxer's own offset, so a correction made in AllowFrame shows here at
  // once.
  return clock_() + v.blockDifference + v.startTS - v.startNTS - delta_;
}

void DemuxTiming::AfterVideoPacket(bufferPacket& copy, int64_t pts, int64_t dts, int64_t prevPts,
                                   int64_t prevDts, bool& isKeyFrame) {
  // Both values are 0 when the PES step started no header, so the copy keeps the timestamps it
  // had.
  if (pts != 0 || dts != 0) {
    copy.pts = pts;
    copy.dts = dts;
    copy.prevPts = prevPts;
    copy.prevDts = prevDts;
  }
  // The flag is cleared so each key frame cuts the buffer only once.
  if (isKeyFrame) {
    playBuffer.swapPlayBufferPackets();
    isKeyFrame = false;
  }
}

bool DemuxTiming::AllowFrame(bool& adjustTS, bool video, int64_t& pts, int64_t& dts) {
  // adjustTS lets exactly one frame through unchecked.
  if (adjustTS) {
    adjustTS = false;
    return true;
  }
  // While the play buffer replays, both checkers are skipped.
  if (playBuffer.IsRunning()) return true;
  if (video) {
    auto [correction, ok] = videoDtsElementSync.check(dts);
    // A correction is applied only when the check fails with a nonzero amount. Adding it to delta_
    // shifts every later timestamp, and the audio checker is reset because its state predates the
    // shift.
    if (!ok && correction != 0) {
      delta_ += correction;
      pts += correction;
      dts += correction;
      audioDtsElementSync.Reset();
    }
    return true;
  }
  return audioDtsElementSync.check(dts);
}

}  // namespace vexa::transport::mpegts
