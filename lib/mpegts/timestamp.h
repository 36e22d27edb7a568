#pragma once
// Media clocks of the transport stream. `Timestamp` is a PTS or DTS in 90 kHz ticks (33 bits
// significant); `PCR` is the programme clock in 27 MHz ticks (base x 300 + extension). Both are
// plain unsigned 64-bit values with the modular arithmetic of their wrap-around; they convert
// to and from uint64_t implicitly so that ordinary arithmetic stays readable.

#include <cstdint>

namespace vexa::mpegts {

inline constexpr std::uint64_t kTimestampModulus = 1ull << 33;         // 8,589,934,592
inline constexpr std::uint64_t kPCRModulus = kTimestampModulus * 300;  // 2,576,980,377,600

class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr Timestamp(std::uint64_t v) : v_(v) {}          // NOLINT: implicit by design
  constexpr operator std::uint64_t() const { return v_; }  // NOLINT: implicit by design
  constexpr std::uint64_t Value() const { return v_; }

  // (t - previous) modulo 2^33.
  constexpr Timestamp Delta(Timestamp previous) const {
    return v_ >= previous.v_ ? v_ - previous.v_ : v_ - previous.v_ + kTimestampModulus;
  }
  // (t + d) modulo 2^33.
  constexpr Timestamp Add(std::uint64_t d) const { return (v_ + d) & (kTimestampModulus - 1); }

 private:
  std::uint64_t v_ = 0;
};

class PCR {
 public:
  constexpr PCR() = default;
  constexpr PCR(std::uint64_t v) : v_(v) {}                // NOLINT: implicit by design
  constexpr operator std::uint64_t() const { return v_; }  // NOLINT: implicit by design
  constexpr std::uint64_t Value() const { return v_; }

  // (p - previous) modulo the PCR range.
  constexpr PCR Delta(PCR previous) const {
    return v_ >= previous.v_ ? v_ - previous.v_ : v_ - previous.v_ + kPCRModulus;
  }
  // p + d, wrapped once into the PCR range.
  constexpr PCR Add(std::uint64_t d) const {
    const std::uint64_t s = v_ + d;
    return s > kPCRModulus - 1 ? s - kPCRModulus : s;
  }
  // Bits per second of `bytes` sent over this PCR difference. A zero difference gives 0.
  constexpr std::uint64_t Bitrate(std::uint64_t bytes) const {
    return v_ == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * 216000000u / v_);
  }
  // Extrapolates the clock to a later byte position from the rate between `previous` and this
  // PCR (`bytes_between` apart); `bytes_since` counts from this PCR. Zero bytes between gives
  // this PCR unchanged.
  constexpr PCR EstimatedPCR(PCR previous, std::uint64_t bytes_between, std::uint64_t bytes_since) const {
    if (bytes_between == 0) return *this;
    const unsigned __int128 step =
        static_cast<unsigned __int128>(bytes_since) * Delta(previous).v_ / bytes_between;
    return Add(static_cast<std::uint64_t>(step % kPCRModulus));
  }
  // The clock difference to `previous`, in nanoseconds.
  constexpr std::int64_t Jitter(PCR previous) const {
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(Delta(previous).v_) * 1000000000u /
                                     27000000u);
  }

 private:
  std::uint64_t v_ = 0;
};

}  // namespace vexa::mpegts
