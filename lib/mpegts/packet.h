#pragma once
// Views on 188-byte MPEG transport packets. A view never owns its bytes: the caller keeps
// them alive and passes whole 188-byte packets; accessors neither validate nor allocate.
// `TS` reads a packet (what the slicer hands out); `MutableTS` also writes one in place (what
// the muxer and the table packetizer fill). A MutableTS converts to a TS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "mpegts/timestamp.h"

namespace vexa::mpegts {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint8_t kSyncByte = 0x47;

using PID = std::uint16_t;
using ScramblingControl = std::uint8_t;

inline constexpr PID kNullPID = 0x1FFF;

// Storage for one packet, for callers that need to own one.
using Packet = std::array<std::uint8_t, kPacketSize>;

// A ready-made null packet: 47 1F FF 10 and 184 bytes 0xFF (continuity counter 0).
const Packet& NullPacket();

template <class Byte>
class BasicTS {
  static constexpr bool kMutable = !std::is_const_v<Byte>;

 public:
  constexpr BasicTS() = default;
  // `data` must point at kPacketSize bytes.
  constexpr explicit BasicTS(Byte* data) : data_(data) {}
  constexpr explicit BasicTS(std::span<Byte, kPacketSize> data) : data_(data.data()) {}
  // A mutable view converts to a read-only one.
  template <class Other>
  requires(std::is_same_v<Byte, const std::uint8_t>&& std::is_same_v<Other, std::uint8_t>) constexpr BasicTS(
      BasicTS<Other> other)
      : data_(other.Data()) {}  // NOLINT: implicit by design

  Byte* Data() const { return data_; }
  std::span<Byte, kPacketSize> Bytes() const { return std::span<Byte, kPacketSize>(data_, kPacketSize); }

  std::uint8_t Sync() const { return data_[0]; }
  mpegts::PID PID() const { return static_cast<mpegts::PID>(((data_[1] & 0x1F) << 8) | data_[2]); }
  std::uint8_t CC() const { return data_[3] & 0x0F; }
  // The packet's continuity counter and whether it follows `previous`.
  struct CCCheck {
    std::uint8_t cc;
    bool ok;
  };
  CCCheck CheckCC(std::uint8_t previous) const {
    const std::uint8_t cc = CC();
    return {cc, cc == ((previous + 1) & 0x0F)};
  }
  bool HasPayload() const { return (data_[3] & 0x10) != 0; }
  bool HasPUSI() const { return (data_[1] & 0x40) != 0; }
  bool HasTEI() const { return (data_[1] & 0x80) != 0; }
  bool HasAF() const { return (data_[3] & 0x20) != 0; }
  ScramblingControl TSC() const {
    return (data_[3] & 0x80) ? static_cast<ScramblingControl>(data_[3] >> 6) : 0;
  }
  // 4 without an adaptation field, else 5 + its length (may exceed the packet on bad input).
  std::size_t HeaderSize() const { return HasAF() ? 5u + data_[4] : 4u; }

  // The payload bytes; empty when the packet has no payload, carries the transport-error flag,
  // or its adaptation field leaves no room.
  std::span<Byte> Payload() const {
    if (!HasPayload() || HasTEI()) return {};
    const std::size_t h = HeaderSize();
    if (h >= kPacketSize) return {};
    return std::span<Byte>(data_ + h, kPacketSize - h);
  }

  // PCR fields of the adaptation field (byte 5 flags, bytes 6-11). Only meaningful when the
  // adaptation field is present and long enough.
  bool HasPCR() const { return (data_[5] & 0x10) != 0; }
  mpegts::PCR PCR() const {
    const std::uint64_t base =
        ((static_cast<std::uint64_t>(data_[6]) << 24) | (data_[7] << 16) | (data_[8] << 8) | data_[9]) * 2 +
        (data_[10] >> 7);
    const std::uint64_t ext = ((data_[10] & 0x01) << 8) | data_[11];
    return mpegts::PCR(base * 300 + ext);
  }

  // ---- writers (MutableTS only) ----
  void SetPID(mpegts::PID pid) const requires kMutable {
    data_[1] = static_cast<std::uint8_t>((data_[1] & 0xE0) | ((pid >> 8) & 0x1F));
    data_[2] = static_cast<std::uint8_t>(pid & 0xFF);
  }
  void SetCC(std::uint8_t cc) const requires kMutable {
    data_[3] = static_cast<std::uint8_t>((data_[3] & 0xF0) | (cc & 0x0F));
  }
  void IncrementCC() const requires kMutable { SetCC(static_cast<std::uint8_t>(CC() + 1)); }
  void SetPayload() const requires kMutable { data_[3] |= 0x10; }
  void SetPUSI() const requires kMutable { data_[1] |= 0x40; }
  void ClearPUSI() const requires kMutable { data_[1] &= 0xBF; }
  void SetAF() const requires kMutable { data_[3] |= 0x20; }
  void ClearAF() const requires kMutable { data_[3] &= 0xDF; }
  void SetPCR(mpegts::PCR pcr) const requires kMutable {
    const std::uint64_t v = pcr;
    data_[5] |= 0x10;
    data_[6] = static_cast<std::uint8_t>(v / (300ull << 25));
    data_[7] = static_cast<std::uint8_t>(v / (300ull << 17));
    data_[8] = static_cast<std::uint8_t>(v / 153600ull);
    data_[9] = static_cast<std::uint8_t>(v / 600ull);
    data_[10] = static_cast<std::uint8_t>((((v / 300) & 1) << 7) | 0x7E | ((v % 300) >> 8));
    data_[11] = static_cast<std::uint8_t>((v % 300) & 0xFF);
  }
  // The packet holds its header and payload in bytes 0..n-1 (n < 188): moves the payload to
  // the end of the packet and turns the gap into adaptation-field stuffing.
  void Fill(std::size_t n) const requires kMutable {
    const std::size_t h = HeaderSize();
    if (n >= kPacketSize || h > n) return;
    const std::size_t d = n - h;
    const std::size_t dst = kPacketSize - d;
    std::memmove(data_ + dst, data_ + h, d);
    std::size_t stuff;
    if (h == 4) {
      SetAF();
      if (dst > 5) {
        data_[5] = 0x00;
        stuff = 6;
      } else {
        stuff = 5;
      }
    } else {
      stuff = h;
    }
    if (dst > stuff) std::memset(data_ + stuff, 0xFF, dst - stuff);
    data_[4] = static_cast<std::uint8_t>(183 - d);
  }

 private:
  Byte* data_ = nullptr;
};

using TS = BasicTS<const std::uint8_t>;
using MutableTS = BasicTS<std::uint8_t>;

}  // namespace vexa::mpegts
