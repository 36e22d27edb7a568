#pragma once
// The fixed buffer in which an encoder assembles one access unit. It lives inside the encoder
// object, so assembling a frame never allocates; a unit larger than the buffer loses the pieces
// that do not fit (the pieces that fit later are still appended).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vexa::encoding {

template <size_t N>
class FrameBuffer {
 public:
  static constexpr size_t kCapacity = N;

  // Appends data, or drops all of it when it does not fit; false on a drop.
  bool Append(std::span<const uint8_t> data) {
    if (data.size() > N - fill_) return false;
    if (!data.empty()) std::memcpy(bytes_.data() + fill_, data.data(), data.size());
    fill_ += data.size();
    return true;
  }
  void Clear() { fill_ = 0; }
  std::span<const uint8_t> View() const { return {bytes_.data(), fill_}; }
  size_t Size() const { return fill_; }

 private:
  // Deliberately left uninitialised: only the first fill_ bytes are ever read.
  std::array<uint8_t, N> bytes_;
  size_t fill_ = 0;
};

}  // namespace vexa::encoding
