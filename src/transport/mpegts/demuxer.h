#pragma once
// Demuxer: turns the raw bytes a receiver reads into the stream model. It cuts them into
// transport packets, follows PAT -> PMT to learn the elementary streams, keeps one Context
// with one Element per supported stream, reassembles PES packets straight into the element
// encoders and hands every complete frame, with its timestamps and duration, to the receiver's
// current sink. It reads the SDT to pass the service name on. Timing comes from the PES
// timestamps; the PCR is not read.
//
// Every frame boundary goes through the demuxer's timing stage (transport/timing), which repairs
// timestamps, paces, and writes the frame to the sink. The demuxer keeps only the MPEG-TS work,
// and the key-frame play buffer, which replays transport packets through the packet step.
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
#include "transport/mpegts/play_buffer.h"
#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"
#include "transport/timing/stage.h"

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

  // `output` is the receiver's holder; it must outlive the demuxer. `timing` gives the timing
  // stage its clocks and the channels' current segment length.
  Demuxer(std::string name, stream::OutputWriter& output, timing::Options timing = {});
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
  void PlayBuffer(std::stop_token ctx);
  void StopPlayBuffer();
  bool IsPlayBuffer() const;

  // Forgets the packet in progress and every PID handler; PAT, PMT and SDT are learnt afresh
  // and nothing is written before the next video key frame.
  void Restart();

  // The stream context this demuxer owns (read by the sinks during their calls, and by tests).
  stream::Context& Context() { return sc_; }
  const std::string& Name() const { return name_; }
  // Timestamp repair and pacing of this demuxer's frames (UseDelay: pace to real time, for file
  // and HLS sources).
  timing::Stage& Timing() { return timing_; }

  // transport_stream_id of the last PAT parsed.
  std::uint16_t TSID = 0;

 private:
  friend class demux_detail::patContext;
  friend class demux_detail::pmtContext;
  friend class demux_detail::sdtContext;

  void packetStep(vexa::mpegts::TS packet);
  void pesStep(demux_detail::esDemux& es, vexa::mpegts::TS packet);
  // Counts a live payload packet out of its PID's continuity order.
  void checkContinuity(demux_detail::esDemux& es, vexa::mpegts::TS packet);
  // Puts `h` at `pid`; the handler that was there lives until the packet step ends, so a
  // handler may replace itself.
  void setHandler(std::size_t pid, std::unique_ptr<demux_detail::Handler> h);
  void removeHandlers(demux_detail::Handler::Kind kind);

  void onPat(demux_detail::patContext& pat);
  void onPmt(demux_detail::pmtContext& pmt);
  void onSdt(demux_detail::sdtContext& sdt);

  // Before each replay pass of the play buffer.
  void preparePlayBuffer();

  std::string name_;
  stream::OutputWriter* output_;
  vexa::mpegts::Slicer slicer_;
  stream::Context sc_;
  std::array<std::unique_ptr<demux_detail::Handler>, kPidCount> demuxList_;
  // Handlers replaced during the current packet step.
  std::vector<std::unique_ptr<demux_detail::Handler>> retired_;
  std::stop_token ctx_;
  timing::Stage timing_;
  // Declared last so that its replay task ends before the members it uses go.
  class PlayBuffer playBuffer_;
};

}  // namespace vexa::transport::mpegts
