// The demuxer fed arbitrary bytes in chunks of arbitrary sizes. The first bytes of the input
// choose the chunk sizes; the rest is the stream. A seed of valid tables up front lets the
// fuzzer reach the PES paths quickly; run with the media fixtures as the corpus for more.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "transport/mpegts/demuxer.h"
#include "transport/stream/output_writer.h"

namespace {

// Touches everything a sink may read, so that out-of-bounds views are caught.
class TouchingSink : public vexa::transport::stream::OutputWriterSink {
 public:
  void Close() override {}
  vexa::transport::stream::TsCorrection& DtsCorrection() override { return c_; }
  vexa::transport::stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(vexa::transport::stream::Context& ctx) override {
    for (const auto& el : ctx.Elements) sum_ += el->Descriptors.size();
    sum_ += static_cast<std::size_t>(ctx.GetResolution().first);
  }
  void UpdateStreamName(std::string_view name) override {
    for (char c : name) sum_ += static_cast<unsigned char>(c);
  }
  void WriteElement(vexa::transport::stream::Context& ctx, int index) override {
    const auto& el = *ctx.Elements.at(static_cast<std::size_t>(index));
    for (std::uint8_t b : el.Encoder->Frame()) sum_ += b;
    if (const auto* v = el.Video()) sum_ += v->IsKeyFrame();
  }
  std::size_t sum_ = 0;

 private:
  vexa::transport::stream::TsCorrection c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexa::log::SetStderrSink([](std::string_view) {});
    vexa::log::SetStdoutSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  std::uint32_t seed =
      data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  std::span<const std::uint8_t> rest(data + 4, size - 4);

  auto sink = std::make_shared<TouchingSink>();
  vexa::transport::stream::OutputWriter output(sink);
  vexa::transport::mpegts::Demuxer demuxer("fuzz", output);
  bool restarted = false;
  while (!rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 8) % 1024;
    if ((seed & 0x7) == 0) n = 188;
    n = std::min(n, rest.size());
    (void)demuxer.Demux({}, rest.first(n));
    rest = rest.subspan(n);
    if (!restarted && (seed & 0xFF) == 0x42) {
      demuxer.Restart();
      restarted = true;
    }
  }
  return 0;
}
