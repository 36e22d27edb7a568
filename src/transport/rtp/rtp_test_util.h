#pragma once
// Helpers for the RTP tests: packets built field by field, and a sink that keeps every frame it
// is given (bytes and timing).

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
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

// The packets of an RFC 4571 file (a 16-bit big-endian length before each); a cut last packet is
// left out.
inline std::vector<Bytes> ReadFramed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos + 2 <= all.size();) {
    const std::size_t n = std::size_t{all[pos]} << 8 | all[pos + 1];
    if (n > all.size() - pos - 2) break;
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                     all.begin() + static_cast<std::ptrdiff_t>(pos + 2 + n));
    pos += 2 + n;
  }
  return out;
}

struct CapturedPacket {
  int media;
  Bytes bytes;
};

// The packets of several tracks (media id = position) in the order a live sender would send
// them: each track in its own order, the tracks merged by the latest RTP time each has reached
// (video with B-frames goes back and forth in time). `clockRates` by track.
inline std::vector<CapturedPacket> Interleave(const std::vector<std::vector<Bytes>>& tracks,
                                              const std::vector<int>& clockRates) {
  struct Timed {
    double at;
    CapturedPacket packet;
  };
  std::vector<Timed> all;
  for (std::size_t m = 0; m < tracks.size(); ++m) {
    std::uint32_t last = 0;
    std::int64_t rel = 0, reached = 0;
    for (std::size_t i = 0; i < tracks[m].size(); ++i) {
      const Bytes& p = tracks[m][i];
      if (p.size() < 12) continue;
      const std::uint32_t ts =
          std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
      if (i == 0) last = ts;
      rel += static_cast<std::int32_t>(ts - last);
      last = ts;
      reached = std::max(reached, rel);
      all.push_back({static_cast<double>(reached) / clockRates[m], {static_cast<int>(m), p}});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });
  std::vector<CapturedPacket> out;
  out.reserve(all.size());
  for (auto& t : all) out.push_back(std::move(t.packet));
  return out;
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
