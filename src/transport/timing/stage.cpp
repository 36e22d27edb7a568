#include "transport/timing/stage.h"

#include <fmt/format.h>

#include <utility>

#include "base/duration.h"
#include "base/log.h"

namespace vexa::transport::timing {

Stage::Stage(std::string name, stream::OutputWriter& output, Options options)
    : videoDtsElementSync(
          name, [source = options.segmentDuration] { return SegmentDurationTicks(source); }, options.clock),
      audioDtsElementSync(name),
      pacer(*options.pacing),
      name_(std::move(name)),
      output_(&output),
      segmentDuration_(std::move(options.segmentDuration)),
      clock_(std::move(options.clock)) {}

void Stage::ElementsCleared() {
  elements_.clear();
  audioPacer_ = -1;
}

void Stage::UpdateStreamContext(stream::Context& sc) {
  // Elements appended to a list keep the state they had; new ones start empty.
  elements_.resize(sc.Elements.size());
  audioPacer_ = -1;
  bool video = false;
  for (std::size_t i = 0; i < sc.Elements.size(); ++i) {
    const stream::Element* el = sc.Elements[i].get();
    if (el == nullptr) continue;
    if (el->IsVideo()) video = true;
    if (audioPacer_ < 0 && el->IsAudio()) audioPacer_ = static_cast<int>(i);
  }
  if (video) audioPacer_ = -1;
  output_->With([&](stream::OutputWriterSink& sink) { sink.UpdateStreamContext(sc); });
}

Stage::Outcome Stage::Unit(std::stop_token stop, stream::Context& sc, int index, int64_t& pts, int64_t& dts) {
  Outcome out;
  stream::Element& el = *sc.Elements[static_cast<std::size_t>(index)];
  const bool video = el.IsVideo();
  pts += tsCorrectionDelta;
  dts += tsCorrectionDelta;
  corrected_ = false;
  const bool allowed = allowUnit(el, video, pts, dts);
  if (allowed && video) keepRising(pts, dts, corrected_);

  // Duration of the unit that just ended; an implausible step is replaced by the average.
  if (el.UpdateDuration(static_cast<std::uint64_t>(dts))) {
    const int64_t limit = 4 * SegmentDurationTicks(segmentDuration_);
    if (el.Duration < 0 || el.Duration > limit) {
      const int64_t ns = el.Duration * 100 / 9 * 1000;
      log::Printf("[{}] WARNING: Packet {} duration: {}", name_, video ? "video" : "audio",
                  base::DurationString(std::chrono::nanoseconds(ns)));
      el.Duration = videoDtsElementSync.avgPacketTs;
      output_->Counters.Repaired(stream::InputCounters::kDurationFixed);
    }
  }

  stream::Encoder* enc = el.Encoder.get();
  if (allowed && enc != nullptr && !enc->Frame().empty() && el.Duration != 0) {
    enc->DecodeFrame();
    out.decoded = true;
    if (video) {
      out.keyFrame = el.Video()->IsKeyFrame();
      if (out.keyFrame) waitingForKeyFrame = false;
    }
    if (!waitingForKeyFrame) {
      output_->With([&](stream::OutputWriterSink& sink) { sink.WriteElement(sc, index); });
    }
    if (UseDelay) pace(stop, index, el, video, out.keyFrame);
  }

  el.UpdateTs(static_cast<std::uint64_t>(pts), static_cast<std::uint64_t>(dts));
  if (video) videoDtsElementSync.Analyze(dts);
  return out;
}

bool Stage::allowUnit(stream::Element& el, bool video, int64_t& pts, int64_t& dts) {
  if (el.AdjustTS) {
    el.AdjustTS = false;
    return true;
  }
  if (replaying_) return true;
  if (video) {
    auto [correction, ok] = videoDtsElementSync.check(dts);
    if (!ok && correction != 0) {
      tsCorrectionDelta += correction;
      corrected_ = true;
      pts += correction;
      dts += correction;
      audioDtsElementSync.Reset();
      reportVideoRepair(correction);
    }
    return true;
  }
  // A first header after a reset, or one before the step average is known, is dropped
  // without being a repair.
  const bool primed = audioDtsElementSync.prevTs != 0;
  if (audioDtsElementSync.check(dts)) return true;
  if (primed && audioDtsElementSync.avgPacketTs >= 1) {
    output_->Counters.Repaired(stream::InputCounters::kAudioDropped);
  }
  return false;
}

void Stage::keepRising(int64_t& pts, int64_t& dts, bool corrected) {
  const int64_t step = videoDtsElementSync.avgPacketTs;
  if (corrected && lastVideoDts_ && step > 0 && dts <= *lastVideoDts_) {
    // The wall-clock check can pull a stream back behind what was already written (a reader
    // that was starved and then read its backlog at once, a replay that ran ahead). Move on
    // from the last unit instead, and move the checker's reference with it, so that it does
    // not pull the same way again.
    const int64_t bump = *lastVideoDts_ + step - dts;
    tsCorrectionDelta += bump;
    pts += bump;
    dts += bump;
    auto& sync = videoDtsElementSync;
    if (sync.startTS != 0 || sync.startNTS != 0) sync.startTS += bump;
    if (sync.prevTs != 0) sync.prevTs += bump;
    const std::string moved = reportVideoRepair(bump);
    log::Printf("[{}] video timestamp went back: moved on by {}", name_, moved);
  }
  lastVideoDts_ = dts;
}

std::string Stage::reportVideoRepair(int64_t ticks) {
  std::string text = base::DurationString(std::chrono::nanoseconds(TicksToNs(ticks)));
  output_->Report(base::events::Kind::kTimestampJumpRepaired, fmt::format("corrected by {}", text));
  output_->Counters.Repaired(stream::InputCounters::kVideoJump);
  return text;
}

void Stage::pace(std::stop_token stop, int index, const stream::Element& el, bool video, bool key) {
  // Video paces at its key frames; audio only when the stream has no video, one element for all.
  if (!video && index != audioPacer_) return;
  if (static_cast<std::size_t>(index) >= elements_.size()) return;
  auto& pending = elements_[static_cast<std::size_t>(index)].pending;
  pending += std::chrono::nanoseconds(el.GetDuration());
  if (video ? key : pending >= kAudioPacingStep) {
    pacer.delayVideo(std::move(stop), pending);
    pending = std::chrono::nanoseconds(0);
  }
}

int64_t Stage::ReplayBase() const {
  const auto& v = videoDtsElementSync;
  return clock_() + v.blockDifference + v.startTS - v.startNTS - tsCorrectionDelta;
}

}  // namespace vexa::transport::timing
