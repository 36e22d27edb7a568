#pragma once
// H.265 over RTP (RFC 7798, without decoding-order numbers): single NAL unit packets,
// aggregation packets and fragmentation units. The VPS, SPS and PPS of the session description
// (or the latest in-band ones) go before an intra random access picture that lacks them. PACI
// packets are dropped.

#include "transport/rtp/depacketizer.h"

namespace vexa::transport::rtp {

class RtpH265 final : public NalDepacketizer {
 public:
  // Parameter-set slots.
  static constexpr int kVPS = 0;
  static constexpr int kSPS = 1;
  static constexpr int kPPS = 2;

  // `sets`: VPS, SPS then PPS, without start codes (from the session description; may be empty).
  explicit RtpH265(const std::vector<std::vector<std::uint8_t>>& sets = {});

  void Begin() override { beginUnit(); }
  bool Decode(std::span<const std::uint8_t> payload, encoding::Encoder& enc) override;
  void Lost() override { inFragment_ = false; }
  bool StartsUnit(std::span<const std::uint8_t> payload) const override;

 private:
  void single(encoding::Encoder& enc, std::span<const std::uint8_t> nal);
};

}  // namespace vexa::transport::rtp
