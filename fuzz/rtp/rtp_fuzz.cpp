// The RTP demuxer with an H.264, an H.265 and an AAC track fed arbitrary packets. The input is a
// list of records: an operation byte, a 16-bit length and that many bytes. The operation's low
// two bits pick the track (0 H.264, 1 H.265, 2 AAC) of an RTP packet; 3 sends the bytes as
// RTCP to track (op >> 2) % 3, or, with the top bit set, their first four bytes as that track's
// RTP-Info rtptime.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "transport/rtp/demuxer.h"
#include "transport/stream/output_writer.h"

namespace {

namespace stream = vexa::transport::stream;

// Touches everything a sink may read, so that out-of-bounds views are caught.
class TouchingSink : public stream::OutputWriterSink {
 public:
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return c_; }
  stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context& ctx) override { sum_ += ctx.Elements.size(); }
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    const auto& el = *ctx.Elements.at(static_cast<std::size_t>(index));
    for (std::uint8_t b : el.Encoder->Frame()) sum_ += b;
    sum_ += static_cast<std::size_t>(el.Pts.Value() + el.Duration);
    if (const auto* v = el.Video()) sum_ += v->IsKeyFrame();
  }
  std::size_t sum_ = 0;

 private:
  stream::TsCorrection c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexa::log::SetStderrSink([](std::string_view) {});
    vexa::log::SetStdoutSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  namespace rtp = vexa::transport::rtp;
  std::int64_t now = 1'000'000'000;
  rtp::Timeline timeline([&] { return now; });
  auto sink = std::make_shared<TouchingSink>();
  auto output = std::make_shared<stream::OutputWriter>(sink);
  vexa::transport::timing::Options options;
  options.clock = [&] { return now; };
  rtp::Demuxer d("fuzz", output, timeline, options);
  d.SetMedia(0,
             {rtp::TrackCodec::kH264, 90000, {{0x67, 0x42, 0xC0, 0x1E, 0xD9}, {0x68, 0xCE, 0x3C, 0x80}}, {}});
  d.SetMedia(
      1, {rtp::TrackCodec::kH265, 90000, {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}, {}});
  d.SetMedia(2, {rtp::TrackCodec::kAAC, 48000, {}, {0x11, 0x90}});

  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 3) {
    const std::uint8_t op = rest[0];
    const std::size_t n = std::min<std::size_t>(std::size_t{rest[1]} << 8 | rest[2], rest.size() - 3);
    const auto bytes = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    now += 3000;
    const int media = op & 3;
    if (media < 3) {
      d.OnRTP({}, media, bytes);
    } else if (op & 0x80) {
      if (bytes.size() >= 4) {
        const std::uint32_t t = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                std::uint32_t{bytes[2]} << 8 | bytes[3];
        d.SetRtpInfo((op >> 2) % 3, std::nullopt, t);
      }
    } else {
      d.OnRTCP((op >> 2) % 3, bytes);
    }
  }
  return static_cast<int>(sink->sum_ & 0);
}
