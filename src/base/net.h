#pragma once
// IP addresses and prefixes as text: the one parser behind the receivers' source addresses,
// the HTTP servers' trusted proxies and the viewers' IP rules. Texts come from configuration
// files, request headers and management calls, so the parsers take arbitrary bytes (embedded
// NUL included) and answer with an error rather than trusting them. Host names are never
// resolved.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::base {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6 until
// Unmap is asked for.
class IpAddr {
 public:
  // Whether an IPv6 zone ("fe80::1%eth0") is taken (and dropped) or refused.
  enum class Zone { kDropped, kRefused };

  IpAddr() = default;
  static IpAddr V4(const std::array<uint8_t, 4>& b);
  static IpAddr V6(const std::array<uint8_t, 16>& b);

  // Dotted-quad IPv4 (exactly four decimal parts) or IPv6 text, without brackets. Fails with
  // "ip: invalid address".
  static Result<IpAddr> Parse(std::string_view text, Zone zone = Zone::kDropped);

  bool Is4() const { return !v6_; }
  // The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
  // Sockets of dual-stack listeners report IPv4 peers in the mapped form.
  IpAddr Unmap() const;
  // The 16-byte form: IPv6 as it is, IPv4 as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> To16() const;
  int BitLen() const { return v6_ ? 128 : 32; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }

  // Dotted quad; IPv6 in its shortest form (lower case, the first longest run of two or more
  // zero groups as "::"), IPv4-mapped addresses as ::ffff:a.b.c.d.
  std::string String() const;

  bool operator==(const IpAddr&) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> b_{};
};

// An address with a prefix length (CIDR). Length 0 stands for every address of both families;
// a caller that wants a family match checks the family itself.
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  // True when `a` lies inside the prefix; an address never lies inside a prefix of the other
  // family, except that length 0 holds everything.
  bool Contains(const IpAddr& a) const;
  // A prefix inside ::ffff:0:0/96 as the IPv4 prefix it stands for; any other unchanged.
  IpPrefix Unmap() const;
  // The bare address at full length, else "address/length".
  std::string String() const;

  bool operator==(const IpPrefix&) const = default;
};

// "address" (full length) or "address/length" with a decimal length of at most the family's
// bits. Fails with "ip: invalid address".
Result<IpPrefix> ParseIpPrefix(std::string_view text, IpAddr::Zone zone = IpAddr::Zone::kDropped);

}  // namespace vexa::base
