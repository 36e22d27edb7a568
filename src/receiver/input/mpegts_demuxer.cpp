/*
 * Adapts the transport layer's MPEG-TS demuxer to the Demuxer interface and keeps the process-wide
 * segment-length source under a mutex. Each demuxer the factory makes takes a copy of that source
 * when it is built, so a source set later reaches only demuxers made afterwards. The factory
 * lambda captures the pacing clock by reference, so the clock must outlive every copy of the
 * factory and every demuxer it makes.
 */
#include <memory>
#include <mutex>

#include "receiver/input/input.h"
#include "transport/mpegts/demuxer.h"

namespace vexa::receiver::input {

namespace {

std::mutex durationMu;
transport::timing::SegmentDurationSource durationSource;  // guarded by durationMu

transport::timing::SegmentDurationSource CurrentDurationSource() {
  std::lock_guard lock(durationMu);
  // Returns a copy, so callers invoke it without holding durationMu.
  return durationSource;
}

transport::timing::Options Timing(transport::timing::PacingClock& pacing) {
  transport::timing::Options o;
  o.segmentDuration = CurrentDurationSource();
  o.pacing = &pacing;
  return o;
}

// The transport layer's MPEG-TS demuxer behind the client-facing interface. Holds the output
// holder so that it outlives the demuxer.
class MpegtsDemuxer final : public Demuxer {
 public:
  // output_ is declared before demuxer_, so it is initialized first and *output_ is valid when the
  // inner demuxer is built on it.
  MpegtsDemuxer(const std::string& name, std::shared_ptr<stream::OutputWriter> output,
                transport::timing::PacingClock& pacing)
      : output_(std::move(output)),
        demuxer_(std::make_unique<transport::mpegts::Demuxer>(name, *output_, Timing(pacing))) {}
  // Destroys the inner demuxer while output_ still holds the writer it refers to.
  ~MpegtsDemuxer() override { demuxer_.reset(); }

  Status Demux(std::stop_token ctx, std::span<const uint8_t> chunk) override {
    return demuxer_->Demux(ctx, chunk);
  }
  void SetUseDelay(bool on) override { demuxer_->Timing().UseDelay = on; }
  void PlayBuffer(std::stop_token ctx) override { demuxer_->PlayBuffer(ctx); }
  void StopPlayBuffer() override { demuxer_->StopPlayBuffer(); }
  bool IsPlayBuffer() const override { return demuxer_->IsPlayBuffer(); }

 private:
  std::shared_ptr<stream::OutputWriter> output_;
  std::unique_ptr<transport::mpegts::Demuxer> demuxer_;
};

}  // namespace

DemuxerFactory MpegtsDemuxerFactory() {
  return MpegtsDemuxerFactory(transport::timing::SystemPacingClock());
}

DemuxerFactory MpegtsDemuxerFactory(transport::timing::PacingClock& pacing) {
  return [&pacing](const std::string& name,
                   std::shared_ptr<stream::OutputWriter> output) -> std::unique_ptr<Demuxer> {
    return std::make_unique<MpegtsDemuxer>(name, std::move(output), pacing);
  };
}

void SetSegmentDurationSource(std::function<std::chrono::nanoseconds()> source) {
  std::lock_guard lock(durationMu);
  durationSource = std::move(source);
}

std::function<std::chrono::nanoseconds()> CurrentSegmentDurationSource() {
  return CurrentDurationSource();
}

}  // namespace vexa::receiver::input
