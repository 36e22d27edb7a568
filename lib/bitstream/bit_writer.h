#pragma once
// Writes bits most significant first, with Exp-Golomb codes: the mirror of Bitstream, for
// building codec headers in tests and fuzz seeds.

#include <cstdint>
#include <vector>

namespace vexa::bitstream {

class BitWriter {
 public:
  BitWriter& Bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
    return *this;
  }
  BitWriter& Bit(bool b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
    return *this;
  }
  BitWriter& UE(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    for (int i = len; i >= 0; --i) Bit((x >> i) & 1);
    return *this;
  }
  BitWriter& SE(int32_t v) {
    return UE(v > 0 ? static_cast<uint32_t>(2 * int64_t{v} - 1) : static_cast<uint32_t>(-2 * int64_t{v}));
  }
  // rbsp_trailing_bits: a 1 and zeros up to the byte boundary.
  BitWriter& Trailing() {
    Bit(true);
    while (bits_ % 8) Bit(false);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

}  // namespace vexa::bitstream
