/*
 * Implements the element timing helpers, the codec-to-assembler factory, the first-video
 * resolution lookup, TsCorrection's rebasing to real time, the discard sink factory and
 * SourceState's change reports. Each SourceState change is decided by an atomic exchange on the
 * holder's SourceDown, so only the call that actually flips it reports.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/h262/h262.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"
#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"
#include "transport/stream/ts_correction.h"

namespace vexa::transport::stream {

bool Element::UpdateDuration(mpegts::Timestamp dts) {
  // A DTS of 0 means no earlier frame, so there is no step to measure.
  if (Dts == 0) {
    Duration = 0;
    return false;
  }
  // The unsigned difference is read as signed: a DTS falling from 1000 to 400 gives -600.
  Duration = static_cast<std::int64_t>(dts.Value() - Dts.Value());
  return true;
}

void Element::UpdateTs(mpegts::Timestamp pts, mpegts::Timestamp dts) {
  if (pts == 0) log::Stdout("Set PTS to 0");
  Pts = pts;
  Dts = dts;
}

std::int64_t Element::GetDuration() const {
  if (Timescale == 0) return 0;
  // A 128-bit product keeps Duration times 1e9 from overflowing; 3600 ticks at 90000 give 40000000
  // ns, and the division truncates toward zero.
  return static_cast<std::int64_t>(static_cast<__int128>(Duration) * 1000000000 / Timescale);
}

float Element::GetFramerate() const {
  return static_cast<float>(Timescale) / static_cast<float>(Duration);
}

std::unique_ptr<Element> NewElement(Codec codec, std::int64_t timescale) {
  std::unique_ptr<Encoder> enc;
  switch (codec) {
    case Codec::kH262: enc = encoding::h262::VideoH262::New(); break;
    case Codec::kH264: enc = encoding::h264::VideoH264::New(); break;
    case Codec::kH265: enc = encoding::h265::VideoH265::New(); break;
    case Codec::kMP2: enc = encoding::mp2::AudioMP2::New(); break;
    case Codec::kMP3: enc = encoding::mp3::AudioMP3::New(); break;
    case Codec::kAAC: enc = encoding::aac::AudioAAC::New(); break;
    case Codec::kEAC3: enc = encoding::eac3::AudioEAC3::New(); break;
    case Codec::kNone: return nullptr;
  }
  // A failed New() yields no element.
  if (!enc) return nullptr;
  enc->SetReporter([](std::string_view notice) { log::Print(notice); });
  return std::make_unique<Element>(std::move(enc), timescale);
}

std::pair<int, int> Context::GetResolution() const {
  for (const auto& e : Elements)
    if (e)
      if (const VideoEncoder* v = e->Video()) return v->GetResolution();
  return {0, 0};
}

std::uint64_t TsCorrection::GetReal(std::uint64_t ts) const {
  // The start maps to 90000: with start 1000, ts 910 gives 89910; a result below zero is logged
  // and returned as its wrapped unsigned value.
  const std::int64_t r = static_cast<std::int64_t>(ts - static_cast<std::uint64_t>(deltaFromStart_) + 90000u);
  if (r < 0) log::Print(fmt::format("Error of GetReal: {}", r));
  return static_cast<std::uint64_t>(r);
}

std::shared_ptr<OutputWriterSink> NewDiscard() {
  return std::make_shared<Discard>();
}

void SourceState::Failed(std::string why) {
  if (!down_.exchange(true, std::memory_order_relaxed))
    output_.Report(base::events::Kind::kSourceDown, std::move(why));
}

void SourceState::cameBack(uint64_t bytes) {
  // Of two chunks racing in after a down, one reports.
  if (down_.exchange(false, std::memory_order_relaxed))
    output_.Report(base::events::Kind::kSourceUp, fmt::format("{} bytes received", bytes));
}

}  // namespace vexa::transport::stream
