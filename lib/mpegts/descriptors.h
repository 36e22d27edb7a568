#pragma once
// Descriptor loops (tag, length, body, repeated) and the two DVB descriptors the system reads:
// the service descriptor (0x48) and the enhanced AC-3 descriptor (0x7A).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"

namespace vexa::mpegts {

// A view on a descriptor loop; the bytes belong to the caller.
class Descriptors {
 public:
  constexpr Descriptors() = default;
  constexpr explicit Descriptors(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

  // Every tag-and-length pair fits and every body ends within the loop; else
  // "descriptor: invalid format".
  Status Check() const;
  // The loop after the first descriptor (empty when it was the last). Only on a checked loop.
  Descriptors Next() const;

  // The first descriptor of a checked, non-empty loop.
  std::uint8_t Tag() const { return bytes_[0]; }
  std::uint8_t Length() const { return bytes_[1]; }
  // Tag, length and body of the first descriptor.
  std::span<const std::uint8_t> First() const { return bytes_.first(2u + bytes_[1]); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Service descriptor: provider and service names as raw bytes (no character-table decoding).
struct Desc_48 {
  std::string Provider;
  std::string Name;

  // `bytes` starts at the tag; "descriptor: invalid format" when the tag or the lengths do
  // not fit (the caller logs "Desc_48: invalid format").
  Status Decode(std::span<const std::uint8_t> bytes);
};

// Enhanced AC-3 descriptor.
struct Desc_7A {
  std::uint8_t Length = 0;
  std::vector<std::uint8_t> Body;
  std::uint8_t Flags = 0;
  std::uint8_t ComponentType = 0;
  std::uint8_t Bsid = 0;
  std::uint8_t Mainid = 0;
  std::uint8_t Asvc = 0;
  std::uint8_t Substream1 = 0;
  std::uint8_t Substream2 = 0;
  std::uint8_t Substream3 = 0;

  // `bytes` starts at the tag; "descriptor: invalid format" when the tag is wrong or the body
  // is too short for the flags it announces.
  Status Decode(std::span<const std::uint8_t> bytes);
};

}  // namespace vexa::mpegts
