/*
 * Computes the table-driven, most-significant-bit-first CRC, with its 256-entry table built at
 * compile time.
 */
#include "mpegts/crc32/crc32.h"

#include <array>

namespace vexa::mpegts::crc32 {
namespace {

// Each entry is its index shifted into the top byte, then run through eight shift-and-XOR steps.
constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // Each byte is XORed into the CRC's top byte to pick an entry, so one lookup replaces eight bit
  // steps.
  for (std::uint8_t b : data) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

}  // namespace vexa::mpegts::crc32
