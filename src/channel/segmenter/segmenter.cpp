/*
 * Cuts the muxed transport stream of one input into in-memory segments and hands each finished one
 * to the backend. WriteElement lets each video frame decide, through cut, whether to open, extend
 * or close the current segment before the muxer writes the element, and the muxer's output reaches
 * the open segment through pushTS. A segment closes on a key frame once the target duration is
 * reached, or on any frame past kMaxSpan times the target. It is dropped when it grows past
 * MaxSegmentBytes. The shared continuity record carries the next decode timestamp from one
 * segmenter of a channel to the next.
 */
#include "channel/segmenter/segmenter.h"

#include "base/duration.h"
#include "base/log.h"
#include "channel/segment/duration.h"

namespace vexa::channel::segmenter {

using transport::stream::Context;
using transport::stream::Element;

Segmenter::Segmenter(std::shared_ptr<SegmenterBackend> backend, WallClock clock, DurationSource duration,
                     std::int64_t max_byte_rate)
    : backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      duration_(duration ? std::move(duration) : [] { return segment::GetSegmentDuration(); }),
      maxByteRate_(max_byte_rate),
      mc_([this](std::span<const std::uint8_t> bytes) { pushTS(bytes); }) {}

std::int64_t Segmenter::MaxSegmentBytes() const {
  // The limit scales with the target duration: a span of 12 s at 1,000,000 bytes per second gives
  // 12000 * 1000000 / 1000 = 12,000,000 bytes.
  const auto span = kMaxSpan * duration_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count() * maxByteRate_ / 1000;
}

std::shared_ptr<Segmenter> NewSegmenter(std::shared_ptr<SegmenterBackend> backend) {
  return std::make_shared<Segmenter>(std::move(backend));
}

void Segmenter::pushTS(std::span<const std::uint8_t> bytes) {
  // Muxer output that arrives while no segment is open (before the first key frame, or after a
  // drop) is thrown away.
  if (segment_) segment_->Write(bytes);
}

void Segmenter::discard() {
  if (!segment_) return;
  // Never handed out, so nothing can be reading it.
  segment_->Clear();
  segment_.reset();
}

void Segmenter::Close() {
  discard();
}

void Segmenter::ResetStartPtsDtsTime() {
  ptsCorrection_.Reset();
  dtsCorrection_.Reset();
}

void Segmenter::UpdateStreamContext(Context& context) {
  discard();
  mc_.InitSPTS(context);
}

void Segmenter::UpdateStreamName(std::string_view name) {
  name_ = name;
  mc_.InitSDT(name);
}

void Segmenter::cut(Context& context, const Element& element) {
  const bool key = element.Video()->IsKeyFrame();
  if (!segment_) {
    if (!key) return;
    if (!offsetTaken_) {
      // The first frame this segmenter writes: it lands where the channel's last segment ended.
      offsetTaken_ = true;
      // The acquire load pairs with the release store in handOver, so the next_dts read here is
      // the one stored before known was set.
      if (continuity_ && continuity_->known.load(std::memory_order_acquire)) {
        const std::uint64_t next = continuity_->next_dts.load(std::memory_order_relaxed);
        mc_.SetTimestampOffset(next - static_cast<std::uint64_t>(element.Dts));
      }
    }
    backend_->SetStreamInfo(context);
    segment_ = backend_->CreateSegment();
    segment_->StartTime = clock_();
    segment_->Duration = std::chrono::nanoseconds(0);
    return;
  }
  // The opening key frame adds no duration, because the branch above returns. Each later frame
  // adds its own duration before the threshold check.
  segment_->Duration += std::chrono::nanoseconds(element.GetDuration());
  const auto target = duration_();
  if (key) {
    if (segment_->Duration < target) return;
    cutWithoutKeyFrame_ = false;
    droppedWithoutKeyFrame_ = false;
  } else {
    if (segment_->Duration < kMaxSpan * target) return;
    if (!cutWithoutKeyFrame_) {
      log::Printf("[{}] segmenter: no video key frame for {}; cutting segments without one", name_,
                  base::DurationString(segment_->Duration));
    }
    cutWithoutKeyFrame_ = true;
  }
  handOver(context, element);
}

void Segmenter::handOver(Context& context, const Element& next) {
  // The frames still in the muxer belong to the closing segment: sending them now lets the
  // next segment begin with the tables and the key frame, and this one end on whole frames.
  mc_.Flush(context);
  std::shared_ptr<segment::Segment> done = std::move(segment_);
  // The next segment starts where this one's duration ends rather than at a new clock reading, so
  // the start times of consecutive segments abut.
  const auto start =
      done->StartTime + std::chrono::duration_cast<std::chrono::system_clock::duration>(done->Duration);
  backend_->AppendSegment(std::move(done));
  if (continuity_) {
    // The frame about to open the next segment is where a successor would carry on.
    continuity_->next_dts.store(next.Dts.Add(mc_.TimestampOffset()), std::memory_order_relaxed);
    continuity_->known.store(true, std::memory_order_release);
  }
  segment_ = backend_->CreateSegment();
  segment_->StartTime = start;
  segment_->Duration = std::chrono::nanoseconds(0);
}

void Segmenter::WriteElement(Context& context, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= context.Elements.size()) return;
  const Element* element = context.Elements[index].get();
  if (element == nullptr) return;
  // cut runs before Mux, so the frame that closes a segment is written into the new one.
  if (element->IsVideo()) cut(context, *element);
  if (!segment_) return;
  mc_.Mux(context, index);
  if (segment_->Size > MaxSegmentBytes()) {
    if (!droppedWithoutKeyFrame_) {
      log::Printf("[{}] segmenter: segment dropped at {} bytes without a video key frame", name_,
                  segment_->Size);
    }
    droppedWithoutKeyFrame_ = true;
    discard();
  }
}

void Segmenter::Finish(Context& context) {
  if (!segment_) return;
  mc_.Flush(context);
  // A segment that still holds no bytes after the flush is never appended.
  if (segment_->Size == 0) {
    discard();
    return;
  }
  backend_->AppendSegment(std::move(segment_));
  segment_.reset();
}

}  // namespace vexa::channel::segmenter
