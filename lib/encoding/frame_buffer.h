#pragma once
// The buffer in which an encoder assembles one access unit, up to a fixed cap. A unit larger
// than the cap loses the pieces that do not fit (the pieces that fit later are still appended).
//
// Memory is taken as frames arrive, not when the encoder is made: a stream table may announce
// many streams that never carry a frame, and each must cost next to nothing. The buffer grows
// in doubling steps up to the size of the largest unit seen (never beyond the cap) and keeps
// that size, so a running stream stops allocating after its first large frames.
//
// Overflows come in bursts (a broken source sends many oversized units in a row); Append says
// which drop opens a burst, so that its owner reports a burst once, not every dropped piece.
// A burst ends with the first unit that is cleared after it was assembled without a drop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace vexa::encoding {

template <size_t N>
class FrameBuffer {
 public:
  static constexpr size_t kCapacity = N;
  // The first allocation: room for a typical audio frame or a few video packets.
  static constexpr size_t kFirstAllocation = std::min<size_t>(N, 4096);

  enum class Appended {
    kOk,          // appended
    kDropped,     // did not fit and was dropped, within a burst already reported
    kBurstStart,  // did not fit and was dropped; the first drop since the last good unit
  };

  // Appends data, or drops all of it when it does not fit under the cap.
  Appended Append(std::span<const uint8_t> data) {
    if (data.size() > N - fill_ || !reserve(fill_ + data.size())) return drop();
    if (!data.empty()) std::memcpy(bytes_.get() + fill_, data.data(), data.size());
    fill_ += data.size();
    return Appended::kOk;
  }
  void Clear() {
    if (fill_ > 0 && !droppedInUnit_) inBurst_ = false;
    droppedInUnit_ = false;
    fill_ = 0;
  }
  std::span<const uint8_t> View() const { return {bytes_.get(), fill_}; }
  size_t Size() const { return fill_; }
  // Bytes held for assembling, whatever the current unit's size.
  size_t Allocated() const { return allocated_; }

 private:
  Appended drop() {
    droppedInUnit_ = true;
    if (inBurst_) return Appended::kDropped;
    inBurst_ = true;
    return Appended::kBurstStart;
  }

  // Makes room for `need` bytes (need <= N); false when memory is short.
  bool reserve(size_t need) {
    if (need <= allocated_) return true;
    size_t size = std::max(kFirstAllocation, allocated_);
    while (size < need) size = std::min(N, size * 2);
    // Left uninitialised: only the first fill_ bytes are ever read.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
    if (!grown) return false;
    if (fill_ > 0) std::memcpy(grown.get(), bytes_.get(), fill_);
    bytes_ = std::move(grown);
    allocated_ = size;
    return true;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  size_t allocated_ = 0;
  size_t fill_ = 0;
  bool droppedInUnit_ = false;  // the unit being assembled lost a piece
  bool inBurst_ = false;        // a drop was reported and no good unit followed yet
};

}  // namespace vexa::encoding
