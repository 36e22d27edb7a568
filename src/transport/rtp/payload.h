#pragma once
// The RTP fixed header (RFC 3550): where a packet's payload lies and the header fields the
// depacketizers use. Pure functions over the packet bytes; every length is checked, and a packet
// that does not hold together has no payload.

#include <cstdint>
#include <optional>
#include <span>

namespace vexa::transport::rtp {

// The payload of an RTP packet: after the 12-byte header, the CSRC list and the header
// extension, before the padding. None when the packet is not version 2 or a length does not fit.
std::optional<std::span<const std::uint8_t>> Payload(std::span<const std::uint8_t> packet);

// The fixed-header fields the demuxer reads.
struct Header {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

// The fixed header of a version-2 packet of at least 12 bytes; none otherwise.
std::optional<Header> ReadHeader(std::span<const std::uint8_t> packet);

}  // namespace vexa::transport::rtp
