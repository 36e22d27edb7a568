#pragma once
// The output time line of an RTSP input across its sessions. Each session's RTP clocks start at
// arbitrary values; the demuxer of a session places them on this line, so that a reconnect
// continues the output where the last session left it, plus the wall time that passed meanwhile,
// instead of jumping.
//
// Threads: kept by the receiver for its whole life and used by one session's demuxer at a time
// (under that demuxer's lock).

#include <cstdint>
#include <functional>

namespace vexa::transport::rtp {

class Timeline {
 public:
  // Wall clock in 90 kHz ticks (injectable for tests).
  using Clock = std::function<std::int64_t()>;
  // Where the first session starts (90 kHz): one second, clear of the zero that means "no
  // timestamp yet" to the stream model.
  static constexpr std::int64_t kFirstStart = 90000;

  explicit Timeline(Clock clock = {});

  // The output time of a session whose first packet arrives now.
  std::int64_t SessionStart() const;
  // A session stamped a unit `ts` (90 kHz, after timestamp repair).
  void Note(std::int64_t ts);

 private:
  Clock clock_;
  bool noted_ = false;
  std::int64_t last_ = 0;      // the latest unit time noted
  std::int64_t lastWall_ = 0;  // the wall time it was noted at
};

}  // namespace vexa::transport::rtp
