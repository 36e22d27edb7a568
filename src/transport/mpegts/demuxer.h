#pragma once
// Demuxer: turns the raw bytes a receiver reads into the stream model. It cuts them into
// transport packets, follows PAT -> PMT to learn the elementary streams, keeps one Context
// with one Element per supported stream, reassembles PES packets straight into the element
// encoders and hands every complete frame, with its timestamps and duration, to the receiver's
// current sink. It reads the SDT to pass the service name on. Timing comes from the PES
// timestamps; the PCR is not read.
//
// Threads: one demuxer serves one receiver input for the whole life of that input; Demux and
// everything below it run on the task that calls Demux. The sink is read from the output
// holder for every call, so a sink replaced by another task takes effect with the next packet.
//
// Bad media never stops a demuxer: every fault drops data up to the next unit start or table
// version. Nothing is allocated per packet; only table changes allocate.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "mpegts/packet.h"
#include "mpegts/slicer.h"
#include "transport/mpegts/segment_duration.h"
#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"

namespace vexa::transport::mpegts {

class Demuxer;

namespace demux_detail {
// The handler of one PID: a table assembler (PAT, PMT, SDT) or an elementary stream.
struct Handler {
  enum class Kind : std::uint8_t { kPat, kPmt, kSdt, kEs };
  explicit Handler(Kind k) : kind(k) {}
  virtual ~Handler() = default;
  const Kind kind;
};
struct esDemux;
class patContext;
class pmtContext;
class sdtContext;
}  // namespace demux_detail

// A packet copy kept by the key-frame play buffer.
struct bufferPacket;
// Timestamp repair, pacing and the play buffer of one demuxer.
class DemuxTiming;

class Demuxer {
 public:
  // PIDs 0..8190 may have a handler; 8191 carries null packets.
  static constexpr std::size_t kPidCount = 8191;
  // A PES header that straddles packets is collected in this many bytes.
  static constexpr int kHeaderBuffer = 128;
  // Elements of one context. A frame buffer takes memory only as frames arrive (up to 3 MiB
  // for video), yet a hostile PMT listing hundreds of streams must not make hundreds of them;
  // real programmes have a few.
  static constexpr std::size_t kMaxElements = 64;
  // Services kept from SDT sections; when a new section would be added to a list this long,
  // the list starts afresh, so the name passed on then follows the newest SDT.
  static constexpr std::size_t kMaxSdtServices = 256;

  // `output` is the receiver's holder; it must outlive the demuxer. `segmentDuration` gives the
  // channels' current segment length (empty: kDefaultSegmentDuration).
  Demuxer(std::string name, stream::OutputWriter& output, SegmentDurationSource segmentDuration = {});
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Feeds one chunk of the input, of any length and alignment. `ctx` is the receiver's
  // cancellation, used only while pacing. Returns "ts slicer: sync error" when a chunk that
  // does not continue a pending packet holds no sync byte.
  Status Demux(std::stop_token ctx, std::span<const std::uint8_t> chunk);

  stream::OutputWriter& GetOutputWriter() { return *output_; }

  // The key-frame play buffer: replays the last group of pictures while the source is down.
  // Started by the receiver when its source fails and stopped before the next chunk is fed.
  // Until the play buffer is wired in, these do nothing and nothing is ever replayed.
  void PlayBuffer(std::stop_token ctx);
  void StopPlayBuffer();
  bool IsPlayBuffer() const;

  // Forgets the packet in progress and every PID handler; PAT, PMT and SDT are learnt afresh
  // and nothing is written before the next video key frame.
  void Restart();

  // The stream context this demuxer owns (read by the sinks during their calls, and by tests).
  stream::Context& Context() { return sc_; }
  const std::string& Name() const { return name_; }

  // transport_stream_id of the last PAT parsed.
  std::uint16_t TSID = 0;
  // Pace the input to real time (file and HLS sources).
  bool UseDelay = false;

 private:
  friend class demux_detail::patContext;
  friend class demux_detail::pmtContext;
  friend class demux_detail::sdtContext;

  void packetStep(vexa::mpegts::TS packet);
  void pesStep(demux_detail::esDemux& es, vexa::mpegts::TS packet);
  // Puts `h` at `pid`; the handler that was there lives until the packet step ends, so a
  // handler may replace itself.
  void setHandler(std::size_t pid, std::unique_ptr<demux_detail::Handler> h);
  void removeHandlers(demux_detail::Handler::Kind kind);

  void onPat(demux_detail::patContext& pat);
  void onPmt(demux_detail::pmtContext& pmt);
  void onSdt(demux_detail::sdtContext& sdt);

  // ---- Timing hooks: timestamp repair, the key-frame play buffer and pacing act here. ----
  // Each is a no-op (or accepts) until those pieces are wired in; see demuxer.cpp.
  void hookTablePacket(vexa::mpegts::TS packet);
  std::shared_ptr<bufferPacket> hookVideoPacket(vexa::mpegts::TS packet, demux_detail::esDemux& es);
  void hookAfterVideoPacket(const std::shared_ptr<bufferPacket>& buffered, demux_detail::esDemux& es);
  bool hookAllowFrame(stream::Element& el, bool video, std::int64_t& pts, std::int64_t& dts);
  std::int64_t hookAverageFrameDuration();
  void hookObserveVideoDts(std::int64_t dts);
  void hookPace(std::chrono::nanoseconds media_time);
  void preparePlayBuffer();

  std::string name_;
  stream::OutputWriter* output_;
  SegmentDurationSource segmentDuration_;
  vexa::mpegts::Slicer slicer_;
  stream::Context sc_;
  std::array<std::unique_ptr<demux_detail::Handler>, kPidCount> demuxList_;
  // Handlers replaced during the current packet step.
  std::vector<std::unique_ptr<demux_detail::Handler>> retired_;
  std::stop_token ctx_;

  // Offset added to every PTS and DTS read (set by timestamp repair).
  std::int64_t tsCorrectionDelta_ = 0;
  // Frames are not written until the next video key frame.
  bool waitingForKeyFrame_ = false;
  // Declared last so that its play-buffer task ends before the members it uses go.
  std::unique_ptr<DemuxTiming> timing_;
};

}  // namespace vexa::transport::mpegts
