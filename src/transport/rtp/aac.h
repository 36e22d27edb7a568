#pragma once
// AAC over RTP in the high-bit-rate mode of RFC 3640 (13-bit AU sizes, 3-bit indices): each
// packet's access units are rewritten as ADTS frames, and one packet becomes one frame.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/rtp/depacketizer.h"

namespace vexa::transport::rtp {

class RtpAAC final : public Depacketizer {
 public:
  // The largest access unit an ADTS header can describe (13-bit frame length, header included).
  static constexpr std::size_t kMaxUnit = 0x1FFF - 7;

  std::uint8_t AudioObjectType = 0;
  std::uint8_t SamplingFrequencyIndex = 0;
  std::uint8_t ChannelConfiguration = 0;

  void Begin() override {}
  // Drops a payload whose header section does not fit, and an access unit that is cut short
  // (with the rest of its packet; the complete units before it are kept).
  bool Decode(std::span<const std::uint8_t> payload, encoding::Encoder& enc) override;
  void Lost() override {}
  bool StartsUnit(std::span<const std::uint8_t>) const override { return true; }
  bool PacketIsUnit() const override { return true; }
};

// Reads AudioObjectType, SamplingFrequencyIndex and ChannelConfiguration from an
// AudioSpecificConfig; a config that runs out leaves the fields not yet read at 0.
void parseASC(std::span<const std::uint8_t> config, RtpAAC& aac);

// The 7-byte ADTS header (MPEG-4, no CRC, one raw data block, buffer fullness 0x7FF) of an
// access unit of `auSize` bytes.
std::array<std::uint8_t, 7> packADTS(const RtpAAC& aac, std::size_t auSize);

// A depacketizer for the AudioSpecificConfig of the session description.
std::unique_ptr<RtpAAC> NewRtpAAC(std::span<const std::uint8_t> config);

}  // namespace vexa::transport::rtp
