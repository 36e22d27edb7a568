#pragma once
// H.264 over RTP (RFC 6184, non-interleaved mode): single NAL unit packets, STAP-A aggregation
// and FU-A fragments. Every access unit opens with an access unit delimiter; the SPS and PPS of
// the session description (or the latest in-band ones) go before a key slice that lacks them.
// The interleaved-mode packets (STAP-B, MTAP, FU-B) are dropped.

#include "transport/rtp/depacketizer.h"

namespace vexa::transport::rtp {

class RtpH264 final : public NalDepacketizer {
 public:
  // Parameter-set slots.
  static constexpr int kSPS = 0;
  static constexpr int kPPS = 1;

  // `sets`: SPS then PPS, without start codes (from the session description; may be empty).
  explicit RtpH264(const std::vector<std::vector<std::uint8_t>>& sets = {});

  void Begin() override { beginUnit(); }
  bool Decode(std::span<const std::uint8_t> payload, encoding::Encoder& enc) override;
  void Lost() override { inFragment_ = false; }
  bool StartsUnit(std::span<const std::uint8_t> payload) const override;

 private:
  void beforeFirstNal(encoding::Encoder& enc) override;
  bool single(encoding::Encoder& enc, std::span<const std::uint8_t> nal);
};

}  // namespace vexa::transport::rtp
