#pragma once
// Views on the header of a PES packet. Like the packet views they neither own nor check:
// callers make sure the bytes they read are there (a PTS needs 14 bytes, a DTS 19).
// `PES` reads, `MutablePES` also writes; setters leave PES_header_data_length (byte 8) alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "mpegts/timestamp.h"

namespace vexa::mpegts {

namespace pes_detail {
inline constexpr std::uint64_t ReadTimestamp(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(p[0] & 0x0E) << 29) | (static_cast<std::uint64_t>(p[1]) << 22) |
         (static_cast<std::uint64_t>(p[2] >> 1) << 15) | (static_cast<std::uint64_t>(p[3]) << 7) |
         (static_cast<std::uint64_t>(p[4]) >> 1);
}
inline constexpr void WriteTimestamp(std::uint8_t* p, std::uint8_t prefix, std::uint64_t t) {
  p[0] = static_cast<std::uint8_t>(prefix | ((t >> 29) & 0x0E) | 1);
  p[1] = static_cast<std::uint8_t>((t >> 22) & 0xFF);
  p[2] = static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1);
  p[3] = static_cast<std::uint8_t>((t >> 7) & 0xFF);
  p[4] = static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1);
}
}  // namespace pes_detail

// Minimum header sizes for the timestamps a header announces.
inline constexpr std::size_t kPESHeaderWithPTS = 14;
inline constexpr std::size_t kPESHeaderWithDTS = 19;

template <class Byte>
class BasicPES {
  static constexpr bool kMutable = !std::is_const_v<Byte>;

 public:
  constexpr BasicPES() = default;
  constexpr explicit BasicPES(Byte* data) : data_(data) {}
  constexpr explicit BasicPES(std::span<Byte> data) : data_(data.data()) {}

  Byte* Data() const { return data_; }

  bool CheckPrefix() const { return data_[0] == 0 && data_[1] == 0 && data_[2] == 1; }
  std::uint8_t StreamID() const { return data_[3]; }
  // False for the stream ids that carry no optional PES header.
  bool IsES() const { return IsESStreamID(StreamID()); }
  static constexpr bool IsESStreamID(std::uint8_t id) {
    switch (id) {
      case 0xBC:
      case 0xBE:
      case 0xBF:
      case 0xF0:
      case 0xF1:
      case 0xF2:
      case 0xF8:
      case 0xFF: return false;
      default: return true;
    }
  }
  std::uint16_t Length() const { return static_cast<std::uint16_t>((data_[4] << 8) | data_[5]); }
  // PES_header_data_length.
  std::uint8_t HeaderDataLength() const { return data_[8]; }
  bool HasPTS() const { return (data_[7] & 0x80) != 0; }
  bool HasDTS() const { return (data_[7] & 0x40) != 0; }
  Timestamp PTS() const { return pes_detail::ReadTimestamp(data_ + 9); }
  Timestamp DTS() const { return pes_detail::ReadTimestamp(data_ + 14); }

  void SetPrefix() const requires kMutable {
    data_[0] = 0;
    data_[1] = 0;
    data_[2] = 1;
  }
  void SetStreamID(std::uint8_t id) const requires kMutable { data_[3] = id; }
  void SetLength(std::uint16_t n) const requires kMutable {
    data_[4] = static_cast<std::uint8_t>(n >> 8);
    data_[5] = static_cast<std::uint8_t>(n & 0xFF);
  }
  // Writes only the low 33 bits; prefix "0010" (a PTS alone).
  void SetPTS(Timestamp ts) const requires kMutable {
    data_[7] |= 0x80;
    pes_detail::WriteTimestamp(data_ + 9, 0x20, ts);
  }
  // Also turns the PTS prefix into "0011"; the DTS gets "0001".
  void SetDTS(Timestamp ts) const requires kMutable {
    data_[7] |= 0x40;
    data_[9] |= 0x10;
    pes_detail::WriteTimestamp(data_ + 14, 0x10, ts);
  }

 private:
  Byte* data_ = nullptr;
};

using PES = BasicPES<const std::uint8_t>;
using MutablePES = BasicPES<std::uint8_t>;

}  // namespace vexa::mpegts
