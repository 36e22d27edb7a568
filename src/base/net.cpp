/*
 * Parses IPv4 and IPv6 text with inet_pton and keeps either family in one 16-byte array plus a
 * family flag, IPv4 in the first four bytes with the rest zero so defaulted equality works. Unmap
 * and To16 move between an IPv4 address and its ::ffff:0:0/96 form. String compresses IPv6 zero
 * runs, and the prefix code compares the leading bytes of two addresses of the same family.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace vexa::base {

namespace {

Error InvalidAddress() {
  return Error("ip: invalid address", ErrorKind::kInvalid);
}

// The 16-bit group i of an IPv6 address.
uint16_t Group(const std::array<uint8_t, 16>& b, int i) {
  // Big-endian: bytes 0x20 and 0x01 at positions 2i and 2i+1 give 0x2001.
  return static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

bool IsMapped4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

IpAddr IpAddr::V4(const std::array<uint8_t, 4>& b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& b) {
  IpAddr a;
  a.v6_ = true;
  a.b_ = b;
  return a;
}

Result<IpAddr> IpAddr::Parse(std::string_view text, Zone zone) {
  // inet_pton stops at a NUL byte, which would let trailing junk through.
  if (text.empty() || text.find('\0') != std::string_view::npos) return InvalidAddress();
  // Text without a colon takes the IPv4 path, so a zone on IPv4 text is left for inet_pton to
  // refuse.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    // The copy supplies the terminating NUL that inet_pton reads up to.
    if (inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) return InvalidAddress();
    return V4(b);
  }
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (zone == Zone::kRefused) return InvalidAddress();
    if (pct + 1 == text.size()) return InvalidAddress();  // an empty zone is malformed
    text = text.substr(0, pct);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) return InvalidAddress();
  return V6(b);
}

IpAddr IpAddr::Unmap() const {
  if (!v6_ || !IsMapped4(b_)) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

std::array<uint8_t, 16> IpAddr::To16() const {
  if (v6_) return b_;
  std::array<uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, b_.data(), 4);
  return out;
}

std::string IpAddr::String() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (IsMapped4(b_)) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  // The first longest run of at least two zero groups collapses to "::".
  int zero_start = -1, zero_len = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && Group(b_, j) == 0) ++j;
    // Strict > keeps the first of equal runs; for 1:0:0:2:0:0:0:3 the runs at 1 (length 2) and 4
    // (length 3) give start 4, length 3.
    if (j - i >= 2 && j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i += zero_len - 1;
      continue;
    }
    // No colon after "::" since it already ends in one; with no run, zero_start + zero_len is -1
    // and never matches i.
    if (i > 0 && i != zero_start + zero_len) out += ':';
    out += fmt::format("{:x}", Group(b_, i));
  }
  return out;
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (bits == 0) return true;
  if (a.Is4() != addr.Is4()) return false;
  const auto& x = a.Bytes();
  const auto& y = addr.Bytes();
  int full = bits / 8;
  if (std::memcmp(x.data(), y.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[full] & mask) == (y[full] & mask);
}

IpPrefix IpPrefix::Unmap() const {
  IpAddr a = addr.Unmap();
  // Only a mapped address changes family, and a length under 96 would cover the leading zero
  // bytes, so it stays IPv6; /104 becomes /8.
  if (a.Is4() == addr.Is4() || bits < 96) return *this;
  return IpPrefix{a, bits - 96};
}

std::string IpPrefix::String() const {
  if (bits == addr.BitLen()) return addr.String();
  return fmt::format("{}/{}", addr.String(), bits);
}

Result<IpPrefix> ParseIpPrefix(std::string_view text, IpAddr::Zone zone) {
  std::string_view addr_text = text;
  std::string_view len_text;
  bool has_len = false;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr_text = text.substr(0, slash);
    len_text = text.substr(slash + 1);
    has_len = true;
  }
  Result<IpAddr> addr = IpAddr::Parse(addr_text, zone);
  if (!addr.ok()) return addr.error();
  IpPrefix p{*addr, addr->BitLen()};
  if (has_len) {
    // At most three digits keeps the value far from overflow and refuses "0008" while "000" still
    // means 0; no sign is accepted.
    if (len_text.empty() || len_text.size() > 3) return InvalidAddress();
    int bits = 0;
    for (char c : len_text) {
      if (c < '0' || c > '9') return InvalidAddress();
      bits = bits * 10 + (c - '0');
    }
    if (bits > addr->BitLen()) return InvalidAddress();
    p.bits = bits;
  }
  return p;
}

}  // namespace vexa::base
