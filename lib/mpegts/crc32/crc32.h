#pragma once
// The CRC-32 that protects MPEG-TS table sections: polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, most significant bit first, no reflection and no final XOR. A section is intact
// when the CRC over all its bytes but the last four equals those four bytes read big-endian.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::mpegts::crc32 {

inline constexpr std::uint32_t kInitial = 0xFFFFFFFFu;

// Continues a running CRC over more bytes.
std::uint32_t Update(std::uint32_t crc, std::span<const std::uint8_t> data);

// The CRC of one whole byte sequence.
inline std::uint32_t Checksum(std::span<const std::uint8_t> data) {
  return Update(kInitial, data);
}

}  // namespace vexa::mpegts::crc32
