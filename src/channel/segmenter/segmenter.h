#pragma once
// Segmenter: the sink a running channel attaches to its receiver. It muxes the receiver's
// frames into the channel's single-programme transport stream and cuts that stream into HLS
// segments at the first video key frame once the segment duration is reached; finished
// segments go to a back end (the channel variant), which also hands out the empty ones.
//
// Threads: every call comes from the receiver's input task, except Close and
// ResetStartPtsDtsTime, which the receiver's output holder makes exclusive with any sink call
// in progress. The segmenter has no lock of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channel/segment/segment.h"
#include "transport/mpegts/muxer.h"
#include "transport/stream/output_writer.h"

namespace vexa::channel::segmenter {

// Where segments come from and go to.
class SegmenterBackend {
 public:
  virtual ~SegmenterBackend() = default;
  // Takes a finished segment.
  virtual void AppendSegment(std::shared_ptr<segment::Segment> segment) = 0;
  // A new empty segment with its Sequence already set.
  virtual std::shared_ptr<segment::Segment> CreateSegment() = 0;
  // Records codecs, resolution and frame rate of the stream about to be segmented.
  virtual void SetStreamInfo(const transport::stream::Context& context) = 0;
};

// The output time line of one channel, kept across the segmenters it attaches one after the
// other to different receivers (a failover, a new receiver): where the next segment should
// start, in output DTS. A segmenter given one maps its input's timestamps by a fixed offset so
// that its first segment starts exactly there; the segment it drops at detach (never handed
// out) leaves no hole. Written by one segmenter's input task at a time; the hand-over between
// receivers orders the writes of the old one before the reads of the new one.
struct Continuity {
  std::atomic<bool> known{false};
  std::atomic<std::uint64_t> next_dts{0};  // 90 kHz, modulo 2^33
};

// A source that stops sending video key frames (or whose key frames the parser cannot read)
// must not make the current segment grow without end. Once it holds kMaxSpan segment durations
// of video without a key frame, the segment is cut at the next video frame anyway; the stream
// goes on in the next segment, which then starts without a key frame. A segment that still
// grows past the bytes of that span at kMaxByteRate (its video stopped, the audio goes on) is
// dropped, and the next segment waits for a key frame. Either is logged once until key frames
// cut segments again.
class Segmenter final : public transport::stream::OutputWriterSink {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using DurationSource = std::function<std::chrono::nanoseconds()>;

  // Segment durations of video after which a segment is cut without a key frame.
  static constexpr int kMaxSpan = 4;
  // Bytes per second of the fastest stream expected (64 Mbit/s); with kMaxSpan it bounds the
  // bytes of one segment.
  static constexpr std::int64_t kMaxByteRate = 8'000'000;

  // The clock and the segment duration default to the wall clock and the process-wide
  // segment duration; tests inject their own, and may lower the byte rate.
  explicit Segmenter(std::shared_ptr<SegmenterBackend> backend, WallClock clock = {},
                     DurationSource duration = {}, std::int64_t max_byte_rate = kMaxByteRate);

  // Continues `continuity`'s time line (set before the segmenter is attached).
  void UseContinuity(std::shared_ptr<Continuity> continuity) { continuity_ = std::move(continuity); }

  void Close() override;
  transport::stream::TsCorrection& DtsCorrection() override { return dtsCorrection_; }
  transport::stream::TsCorrection& PtsCorrection() override { return ptsCorrection_; }
  void ResetStartPtsDtsTime() override;
  void UpdateStreamContext(transport::stream::Context& context) override;
  void UpdateStreamName(std::string_view name) override;
  void WriteElement(transport::stream::Context& context, int index) override;

  // End of a finite input (a file remuxed once): completes the frames in progress and hands
  // the current segment to the back end, if it holds anything.
  void Finish(transport::stream::Context& context);

  // The segment being filled, or null.
  const std::shared_ptr<segment::Segment>& Current() const { return segment_; }
  // The most bytes a segment may hold with the current segment duration.
  std::int64_t MaxSegmentBytes() const;

 private:
  void pushTS(std::span<const std::uint8_t> bytes);
  void discard();
  void cut(transport::stream::Context& context, const transport::stream::Element& element);
  // Hands the current segment over; `next` is the frame that opens the next one.
  void handOver(transport::stream::Context& context, const transport::stream::Element& next);

  std::shared_ptr<SegmenterBackend> backend_;
  WallClock clock_;
  DurationSource duration_;
  std::int64_t maxByteRate_;
  std::string name_;  // the service name, for log lines
  std::shared_ptr<segment::Segment> segment_;
  // Set when a segment was cut, or dropped, for want of key frames (and logged); cleared when a
  // key frame cuts a segment again.
  bool cutWithoutKeyFrame_ = false;
  bool droppedWithoutKeyFrame_ = false;
  transport::stream::TsCorrection ptsCorrection_{true};
  transport::stream::TsCorrection dtsCorrection_{true};
  transport::mpegts::Muxer mc_;
  std::shared_ptr<Continuity> continuity_;  // may be null
  bool offsetTaken_ = false;                // the muxer's offset is fixed for this segmenter
};

// A segmenter on `backend` with the wall clock and the process-wide segment duration.
std::shared_ptr<Segmenter> NewSegmenter(std::shared_ptr<SegmenterBackend> backend);

}  // namespace vexa::channel::segmenter
