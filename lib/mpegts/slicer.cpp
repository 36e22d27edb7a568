/*
 * Begin either completes the packet pending from the last chunk or finds the first sync byte. Next
 * then steps through the chunk in 188-byte strides, with skip_ as the read offset. fill_ carries a
 * partial packet in packet_ from one chunk to the next, and Err reads err_ and skip_ to say why
 * iteration stopped.
 */
#include "mpegts/slicer.h"

#include <algorithm>
#include <cstring>

#include "mpegts/errors.h"

namespace vexa::mpegts {

std::optional<TS> Slicer::Begin(std::span<const std::uint8_t> chunk) {
  buffer_ = chunk;
  skip_ = 0;
  err_ = nullptr;
  if (fill_ > 0) {
    // Takes only what the pending packet lacks. With 12 bytes pending, n is at most 176, and skip_
    // = n lets Next carry on right after them.
    const std::size_t n = std::min(chunk.size(), kPacketSize - fill_);
    if (n > 0) std::memcpy(packet_.data() + fill_, chunk.data(), n);
    fill_ += n;
    skip_ = n;
    if (fill_ == kPacketSize) {
      fill_ = 0;
      return TS(packet_.data());
    }
    return std::nullopt;
  }
  if (chunk.empty()) return std::nullopt;
  const auto* sync = static_cast<const std::uint8_t*>(std::memchr(chunk.data(), kSyncByte, chunk.size()));
  if (sync == nullptr) {
    err_ = &ErrSlicerSync();
    return std::nullopt;
  }
  const std::size_t a = static_cast<std::size_t>(sync - chunk.data());
  if (a + kPacketSize <= chunk.size()) {
    skip_ = a + kPacketSize;
    return TS(chunk.data() + a);
  }
  // The tail is too short for a packet, so it is kept in packet_. The chunk counts as used up, so
  // Err reports success.
  fill_ = chunk.size() - a;
  std::memcpy(packet_.data(), chunk.data() + a, fill_);
  skip_ = chunk.size();
  return std::nullopt;
}

std::optional<TS> Slicer::Next() {
  if (skip_ + kPacketSize <= buffer_.size()) {
    const TS packet(buffer_.data() + skip_);
    skip_ += kPacketSize;
    return packet;
  }
  const std::size_t rest = buffer_.size() - skip_;
  if (rest > 0) std::memcpy(packet_.data(), buffer_.data() + skip_, rest);
  // A pending packet survives a call on an exhausted chunk.
  if (rest > 0 || fill_ == 0) fill_ = rest;
  skip_ = buffer_.size();
  return std::nullopt;
}

Status Slicer::Err() const {
  if (err_ != nullptr) return *err_;
  if (skip_ == buffer_.size()) return Ok();
  return ErrSlicerNotComplete();
}

}  // namespace vexa::mpegts
