#pragma once
// The timing side of one demuxer: timestamp repair (video and audio checkers and the correction
// they feed), real-time pacing, and the key-frame play buffer. The demuxer owns one DemuxTiming
// and calls it from its packet and PES steps; the play buffer calls back into the demuxer
// through the callbacks given here.
//
// Threads: everything runs on the task that runs the demuxer's packet step - the input task, or
// the play-buffer task while the input is failing (never both at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "transport/mpegts/pacer.h"
#include "transport/mpegts/play_buffer.h"
#include "transport/mpegts/segment_duration.h"
#include "transport/mpegts/timestamp_checker.h"

namespace vexa::transport::mpegts {

class DemuxTiming {
 public:
  struct Callbacks {
    std::function<void()> prepare;               // before each replay pass
    std::function<void(const uint8_t*)> packet;  // the demuxer's packet step
    std::function<void()> restart;               // after a replay, when the source returns
  };

  // `tsCorrectionDelta` is the demuxer's offset added to every PTS and DTS it reads.
  DemuxTiming(std::string name, int64_t& tsCorrectionDelta, Callbacks callbacks,
              VideoElementSync::Clock clock = NowTS, PacingClock& pacing = SystemPacingClock(),
              SegmentDurationSource segmentDuration = {});

  // A table packet (kept by the play buffer while it is not replaying).
  void TablePacket(const uint8_t* packet) { playBuffer.addPlayBufferPacket(packet, false); }
  // A video packet before its PES step; returns the play buffer's copy, or nullptr.
  std::shared_ptr<bufferPacket> VideoPacket(const uint8_t* packet) {
    return playBuffer.addPlayBufferPacket(packet, true);
  }
  // After the PES step of a buffered video packet: records the timestamps of the PES header it
  // started (pts/dts 0 when none) and, after a key frame was written, cuts the buffer there.
  void AfterVideoPacket(bufferPacket& copy, int64_t pts, int64_t dts, int64_t prevPts, int64_t prevDts,
                        bool& isKeyFrame);
  // Whether the frame that just ended may be written, given the new header's timestamps; a
  // video correction is applied to pts, dts and the demuxer's offset.
  bool AllowFrame(bool& adjustTS, bool video, int64_t& pts, int64_t& dts);
  int64_t AverageFrameDuration() const { return videoDtsElementSync.avgPacketTs; }
  void ObserveVideoDts(int64_t dts) { videoDtsElementSync.Analyze(dts); }
  void Pace(std::stop_token ctx, std::chrono::nanoseconds media_time) { pacer.delayVideo(ctx, media_time); }

  void PlayBuffer(std::stop_token ctx) { playBuffer.Start(ctx); }
  void StopPlayBuffer() { playBuffer.Stop(); }
  bool IsPlayBuffer() const { return playBuffer.IsRunning(); }

  VideoElementSync videoDtsElementSync;
  AudionElementSync audioDtsElementSync;
  Pacer pacer;

 private:
  int64_t playBase() const;

  int64_t& delta_;
  VideoElementSync::Clock clock_;

 public:
  // Declared last: its task uses the members above, so it must end first.
  class PlayBuffer playBuffer;
};

}  // namespace vexa::transport::mpegts
