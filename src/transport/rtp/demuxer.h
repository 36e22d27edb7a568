#pragma once
// The RTP demuxer of an RTSP session: one track per set-up media (H.264, H.265 or AAC), each with
// its depacketizer and one element of the stream context the demuxer builds as tracks are
// accepted. Packets are cut into access units (a unit ends at the marker bit or when the RTP
// timestamp changes), each unit is stamped on the receiver's Timeline and handed to the timing
// stage, which repairs timestamps and writes it to the output holder's current sink.
//
// Timestamps: every track counts its own RTP clock from its own origin, rescaled to 90 kHz.
// The origins are the same instant: by the PLAY answer's RTP-Info when given, otherwise the
// first packet of each track, corrected once by RTCP sender reports when both tracks have one.
// A unit is stamped with its own timestamp; it leaves when the next unit of its track begins
// (its duration is then known).
//
// Loss: a gap in a track's sequence numbers damages the unit being assembled, and the next one
// unless its first packet starts a picture; damaged units are not passed on. Late and duplicate
// packets are dropped; packets are not reordered.
//
// Threads: the transport's reading tasks call OnRTP and OnRTCP (several at once over UDP);
// SetMedia and SetRtpInfo come from the input task before packets flow. One mutex makes every
// call whole. The demuxer lives for one session; the Timeline and the output holder outlive it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "transport/rtp/depacketizer.h"
#include "transport/rtp/timeline.h"
#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"
#include "transport/timing/stage.h"

namespace vexa::transport::rtp {

enum class TrackCodec { kH264, kH265, kAAC };

// One media of the session description, as the receiver hands it over.
struct Track {
  TrackCodec codec;
  int clockRate;  // RTP clock, e.g. 90000 or 48000
  // From the session description: NAL units without start codes, VPS, SPS, PPS (H.264: SPS, PPS).
  std::vector<std::vector<std::uint8_t>> parameterSets;
  std::vector<std::uint8_t> aacConfig;  // AudioSpecificConfig (AAC)
};

class Demuxer {
 public:
  // Media ids from 0 to kMaxMedia - 1 are served.
  static constexpr int kMaxMedia = 16;
  // A packet this far behind the last one (in sequence numbers) is late or a duplicate and is
  // dropped; further back, the sender is taken to have restarted its numbering.
  static constexpr std::uint16_t kLateWindow = 512;

  // The demuxer's own counts, for status and tests.
  struct Stats {
    std::uint64_t packets = 0;  // packets of served tracks
    std::uint64_t invalid = 0;  // no valid RTP header or payload
    std::uint64_t late = 0;     // late or duplicate, dropped
    std::uint64_t gaps = 0;     // sequence gaps seen
    std::uint64_t damaged = 0;  // units dropped as damaged
  };

  Demuxer(std::string name, std::shared_ptr<stream::OutputWriter> output, Timeline& timeline,
          timing::Options options = {});
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Accepts the media `mediaId` as a track; false when it is not served (id out of range or
  // taken, no clock rate).
  bool SetMedia(int mediaId, const Track& track);
  void OnRTP(std::stop_token stop, int mediaId, std::span<const std::uint8_t> packet);
  // Sender reports align the tracks' clocks when the PLAY answer gave no RTP-Info.
  void OnRTCP(int mediaId, std::span<const std::uint8_t> packet);
  // The PLAY answer's RTP-Info for a media: its rtptime is the instant every track's starts at.
  void SetRtpInfo(int mediaId, std::optional<std::uint16_t> seq, std::optional<std::uint32_t> rtptime);
  std::size_t TrackCount() const;

  Stats stats() const;
  // The stream context (read by sinks during their calls, and by tests).
  stream::Context& Context() { return sc_; }
  timing::Stage& Timing() { return timing_; }

 private:
  enum class Origin : std::uint8_t { kNone, kFirstPacket, kRtpInfo, kSenderReport };
  struct SenderReport {
    std::uint64_t ntp;  // 32.32 fixed point seconds
    std::uint32_t rtp;
  };
  struct trackDemuxer {
    int elementID = 0;
    int clockRate = 0;
    std::unique_ptr<Depacketizer> decoder;
    // Sequence numbers.
    bool haveSeq = false;
    std::uint16_t lastSeq = 0;
    // The unit being assembled (or held until the next one begins).
    bool inUnit = false;    // a unit has begun
    bool complete = false;  // its marker was seen
    bool damaged = false;   // it must not be passed on
    std::uint32_t timestamp = 0;
    // Clock: RTP time of the session's origin instant, and the last unit's distance from it.
    Origin origin = Origin::kNone;
    std::uint32_t originRtp = 0;
    bool haveRel = false;
    std::int64_t rel = 0;
    std::uint32_t lastTs = 0;
    std::optional<SenderReport> sr;
  };

  trackDemuxer* track(int mediaId);
  void beginUnit(std::stop_token stop, trackDemuxer& t, std::uint32_t ts);
  std::int64_t outputTime(trackDemuxer& t, std::uint32_t ts);
  void setOrigin(trackDemuxer& t, std::uint32_t rtp, Origin from);
  void alignBySenderReports();

  std::string name_;
  std::shared_ptr<stream::OutputWriter> output_;
  Timeline* timeline_;
  mutable std::mutex lock_;
  stream::Context sc_;                                              // guarded by lock_
  std::array<std::unique_ptr<trackDemuxer>, kMaxMedia> demuxList_;  // guarded by lock_
  std::size_t tracks_ = 0;                                          // guarded by lock_
  bool based_ = false;                                              // guarded by lock_
  std::int64_t base_ = 0;  // output time of the origin instant; guarded by lock_
  int reference_ = -1;     // the track others align to by sender reports; guarded by lock_
  timing::Stage timing_;   // guarded by lock_
  struct Counters {
    std::atomic<std::uint64_t> packets{0}, invalid{0}, late{0}, gaps{0}, damaged{0};
  } counters_;
};

}  // namespace vexa::transport::rtp
