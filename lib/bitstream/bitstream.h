#pragma once
// Bit-level reading of codec headers (H.264/H.265 parameter sets, SEI) and splitting of
// Annex-B byte streams into NAL units. Both are views on caller-owned bytes: nothing is copied
// or allocated, and every read is bounds-checked so that malformed media cannot read past
// the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.h"

namespace vexa::bitstream {

// Reads bits most significant first. The position is a bit index: 0 is the top bit of the
// first byte. A failed read leaves the position where it was.
class Bitstream {
 public:
  explicit Bitstream(std::span<const uint8_t> data) : data_(data) {}

  // The next n bits (0..32) as an unsigned value. Fails when fewer than n bits remain.
  Result<uint32_t> GetBits(int n);
  // Exp-Golomb ue(v). More than 31 leading zero bits fail with "invalid golomb size".
  Result<uint32_t> GetUE();
  // Signed Exp-Golomb se(v).
  Result<int32_t> GetSE();
  // Advances n bits without reading them.
  Status Skip(size_t n);

  size_t Position() const { return pos_; }
  size_t BitsLeft() const { return data_.size() * 8 - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Index of the first 00 00 01 start code in data at or after from, or nullopt.
std::optional<size_t> FindStartCode(std::span<const uint8_t> data, size_t from = 0);

// Walks the NAL units of an Annex-B byte stream: each unit is the bytes after a 00 00 01 up to
// the next 00 00 01 or the end. Emulation-prevention bytes are left in place. A four-byte start
// code leaves its leading zero at the end of the previous unit, which header parsing ignores.
class NalIterator {
 public:
  explicit NalIterator(std::span<const uint8_t> data);
  // The next NAL unit, or nullopt when there are no more.
  std::optional<std::span<const uint8_t>> Next();

 private:
  std::span<const uint8_t> data_;
  std::optional<size_t> current_;  // offset of the current start code
};

}  // namespace vexa::bitstream
