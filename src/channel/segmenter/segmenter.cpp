#include "channel/segmenter/segmenter.h"

#include "channel/segment/duration.h"

namespace vexa::channel::segmenter {

using transport::stream::Context;
using transport::stream::Element;

Segmenter::Segmenter(std::shared_ptr<SegmenterBackend> backend, WallClock clock, DurationSource duration)
    : backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      duration_(duration ? std::move(duration) : [] { return segment::GetSegmentDuration(); }),
      mc_([this](std::span<const std::uint8_t> bytes) { pushTS(bytes); }) {}

std::shared_ptr<Segmenter> NewSegmenter(std::shared_ptr<SegmenterBackend> backend) {
  return std::make_shared<Segmenter>(std::move(backend));
}

void Segmenter::pushTS(std::span<const std::uint8_t> bytes) {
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
  mc_.InitSDT(name);
}

void Segmenter::cut(Context& context, const Element& element) {
  const bool key = element.Video()->IsKeyFrame();
  if (!segment_) {
    if (!key) return;
    backend_->SetStreamInfo(context);
    segment_ = backend_->CreateSegment();
    segment_->StartTime = clock_();
    segment_->Duration = std::chrono::nanoseconds(0);
    return;
  }
  segment_->Duration += std::chrono::nanoseconds(element.GetDuration());
  if (!key || segment_->Duration < duration_()) return;
  // The frames still in the muxer belong to the closing segment: sending them now lets the
  // next segment begin with the tables and the key frame, and this one end on whole frames.
  mc_.Flush(context);
  std::shared_ptr<segment::Segment> done = std::move(segment_);
  const auto start =
      done->StartTime + std::chrono::duration_cast<std::chrono::system_clock::duration>(done->Duration);
  backend_->AppendSegment(std::move(done));
  segment_ = backend_->CreateSegment();
  segment_->StartTime = start;
  segment_->Duration = std::chrono::nanoseconds(0);
}

void Segmenter::WriteElement(Context& context, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= context.Elements.size()) return;
  const Element* element = context.Elements[index].get();
  if (element == nullptr) return;
  if (element->IsVideo()) cut(context, *element);
  if (segment_) mc_.Mux(context, index);
}

void Segmenter::Finish(Context& context) {
  if (!segment_) return;
  mc_.Flush(context);
  if (segment_->Size == 0) {
    discard();
    return;
  }
  backend_->AppendSegment(std::move(segment_));
  segment_.reset();
}

}  // namespace vexa::channel::segmenter
