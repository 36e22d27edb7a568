#pragma once
// Cuts an arbitrary byte stream into 188-byte transport packets.
//
//   for (auto p = slicer.Begin(chunk); p; p = slicer.Next()) handle(*p);
//   if (auto st = slicer.Err(); !st) ...
//
// A returned packet is a view into the chunk, or into the slicer's own buffer for the one
// packet that straddles two chunks; it is valid until the next call. The sync byte is looked
// for only at the start of a chunk that does not continue a pending packet; otherwise the chunk
// is cut at fixed 188-byte steps. Nothing is allocated. One slicer belongs to one task.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.h"
#include "mpegts/packet.h"

namespace vexa::mpegts {

class Slicer {
 public:
  // Starts on a new chunk and returns its first complete packet, if any.
  std::optional<TS> Begin(std::span<const std::uint8_t> chunk);
  // The next complete packet of the chunk; keeps a trailing partial packet pending.
  std::optional<TS> Next();
  // After Begin/Next returned none: "ts slicer: sync error" when the chunk had no sync byte,
  // "ts slicer: not complete" when the chunk was not used up, else success.
  Status Err() const;

  // Drops a pending partial packet (a demuxer restart).
  void Reset() {
    fill_ = 0;
    buffer_ = {};
    skip_ = 0;
    err_ = nullptr;
  }
  // Bytes of a packet pending from the previous chunk.
  std::size_t Pending() const { return fill_; }

 private:
  Packet packet_{};
  std::size_t fill_ = 0;
  std::span<const std::uint8_t> buffer_;
  std::size_t skip_ = 0;
  const Error* err_ = nullptr;
};

}  // namespace vexa::mpegts
