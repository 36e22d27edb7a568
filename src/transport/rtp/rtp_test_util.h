#pragma once
// Helpers for the RTP tests: packets built field by field, and a sink that keeps every frame it
// is given (bytes and timing).

#include <cstdint>
#include <string>
#include <vector>

#include "transport/stream/output_writer.h"

namespace vexa::transport::rtp::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A version-2 packet with no CSRC, extension or padding.
inline Bytes Rtp(std::uint16_t seq, std::uint32_t ts, bool marker, const Bytes& payload,
                 std::uint8_t pt = 96) {
  Bytes p = {0x80,
             static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt),
             static_cast<std::uint8_t>(seq >> 8),
             static_cast<std::uint8_t>(seq),
             static_cast<std::uint8_t>(ts >> 24),
             static_cast<std::uint8_t>(ts >> 16),
             static_cast<std::uint8_t>(ts >> 8),
             static_cast<std::uint8_t>(ts),
             0x12,
             0x34,
             0x56,
             0x78};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct Frame {
  int index;
  std::int64_t pts;
  std::int64_t dts;
  std::int64_t duration;
  bool key;
  Bytes bytes;
};

class RecordingSink final : public stream::OutputWriterSink {
 public:
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return dts_; }
  stream::TsCorrection& PtsCorrection() override { return pts_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context& ctx) override { contexts.push_back(ctx.Elements.size()); }
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    const auto& el = *ctx.Elements.at(static_cast<std::size_t>(index));
    const auto f = el.Encoder->Frame();
    frames.push_back({index, static_cast<std::int64_t>(el.Pts.Value()),
                      static_cast<std::int64_t>(el.Dts.Value()), el.Duration,
                      el.Video() != nullptr && el.Video()->IsKeyFrame(), Bytes(f.begin(), f.end())});
  }
  std::vector<Frame> Of(int index) const {
    std::vector<Frame> out;
    for (const auto& f : frames)
      if (f.index == index) out.push_back(f);
    return out;
  }

  std::vector<std::size_t> contexts;  // element counts, one per UpdateStreamContext
  std::vector<Frame> frames;

 private:
  stream::TsCorrection pts_, dts_;
};

}  // namespace vexa::transport::rtp::testing
