/*
 * Payload peels the packet from the outside in: first the padding count in the last byte, then the
 * CSRC list, then the header extension. Each is checked against the remaining length, so the final
 * subspan stays in range and is never empty. ReadHeader only decodes the fixed fields.
 */
#include "transport/rtp/payload.h"

namespace vexa::transport::rtp {

namespace {

constexpr std::size_t kFixedHeader = 12;

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::optional<std::span<const std::uint8_t>> Payload(std::span<const std::uint8_t> packet) {
  if (packet.size() <= kFixedHeader || (packet[0] & 0xC0) != 0x80) return std::nullopt;
  std::size_t length = packet.size() - kFixedHeader;
  if (packet[0] & 0x20) {
    const std::size_t padding = packet.back();
    // For example, a 20-byte packet with P set and a last byte of 3 gives a length of 8 - 3 = 5.
    if (padding >= length) return std::nullopt;
    length -= padding;
  }
  std::size_t offset = kFixedHeader;
  const std::size_t csrc = 4u * (packet[0] & 0x0F);
  if (csrc > 0) {
    if (csrc >= length) return std::nullopt;
    offset += csrc;
    length -= csrc;
  }
  if (packet[0] & 0x10) {
    if (length <= 4) return std::nullopt;
    // Bytes 2 and 3 of the extension header count 32-bit words, not bytes.
    const std::size_t words = 4u * (std::size_t{packet[offset + 2]} << 8 | packet[offset + 3]);
    if (words >= length - 4) return std::nullopt;
    offset += 4 + words;
    length -= 4 + words;
  }
  return packet.subspan(offset, length);
}

std::optional<Header> ReadHeader(std::span<const std::uint8_t> packet) {
  if (packet.size() < kFixedHeader || (packet[0] & 0xC0) != 0x80) return std::nullopt;
  Header h;
  h.marker = (packet[1] & 0x80) != 0;
  h.payloadType = packet[1] & 0x7F;
  h.sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  h.timestamp = Be32(&packet[4]);
  h.ssrc = Be32(&packet[8]);
  return h;
}

}  // namespace vexa::transport::rtp
