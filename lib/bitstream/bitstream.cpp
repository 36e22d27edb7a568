#include "bitstream/bitstream.h"

#include <cstring>

namespace vexa::bitstream {

namespace {
Error EndOfData() {
  return Error("bitstream: end of data", ErrorKind::kInvalid);
}
}  // namespace

Result<uint32_t> Bitstream::GetBits(int n) {
  if (n < 0 || n > 32) return Error("bitstream: invalid bit count", ErrorKind::kInvalid);
  if (static_cast<size_t>(n) > BitsLeft()) return EndOfData();
  uint64_t value = 0;
  size_t pos = pos_;
  int left = n;
  while (left > 0) {
    const size_t byte = pos >> 3;
    const int offset = static_cast<int>(pos & 7);
    const int take = std::min(8 - offset, left);
    const uint32_t bits = (static_cast<uint32_t>(data_[byte]) >> (8 - offset - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    pos += take;
    left -= take;
  }
  pos_ = pos;
  return static_cast<uint32_t>(value);
}

Result<uint32_t> Bitstream::GetUE() {
  const size_t start = pos_;
  int zeros = 0;
  for (;;) {
    if (pos_ >= data_.size() * 8) {
      pos_ = start;
      return EndOfData();
    }
    const bool bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    if (bit) break;
    if (++zeros > 31) {
      pos_ = start;
      return Error("invalid golomb size", ErrorKind::kInvalid);
    }
  }
  auto rest = GetBits(zeros);
  if (!rest) {
    pos_ = start;
    return rest.error();
  }
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
}

Result<int32_t> Bitstream::GetSE() {
  auto k = GetUE();
  if (!k) return k.error();
  const uint64_t v = *k;
  if (v & 1) return static_cast<int32_t>((v + 1) / 2);
  return -static_cast<int32_t>(v / 2);
}

Status Bitstream::Skip(size_t n) {
  if (n > BitsLeft()) return EndOfData();
  pos_ += n;
  return Ok();
}

std::optional<size_t> FindStartCode(std::span<const uint8_t> data, size_t from) {
  const size_t size = data.size();
  if (size < 3) return std::nullopt;
  const uint8_t* base = data.data();
  size_t i = from;
  while (i + 2 < size) {
    // memchr finds the candidate 0x01 quickly in long slice payloads.
    const void* hit = std::memchr(base + i + 2, 0x01, size - i - 2);
    if (hit == nullptr) return std::nullopt;
    const size_t one = static_cast<const uint8_t*>(hit) - base;
    if (base[one - 1] == 0 && base[one - 2] == 0) return one - 2;
    i = one - 1;
  }
  return std::nullopt;
}

NalIterator::NalIterator(std::span<const uint8_t> data) : data_(data), current_(FindStartCode(data)) {}

std::optional<std::span<const uint8_t>> NalIterator::Next() {
  if (!current_) return std::nullopt;
  const size_t begin = *current_ + 3;
  const auto next = FindStartCode(data_, begin);
  const size_t end = next ? *next : data_.size();
  current_ = next;
  return data_.subspan(begin, end - begin);
}

}  // namespace vexa::bitstream
