#pragma once
// IP rules of an authorizer: addresses, prefixes and the "<action> <network>" rule text.
// Rule texts come from the configuration file and the management API, so every parser here
// takes arbitrary bytes and answers with an error rather than trusting them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/ott/authorizer/action.h"

namespace vexa::core::ott::authorizer {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6.
class Addr {
 public:
  Addr() = default;
  static Addr V4(const std::array<uint8_t, 4>& b);
  static Addr V6(const std::array<uint8_t, 16>& b);

  // Dotted-quad IPv4 or IPv6 text; an IPv6 zone ("%eth0") is accepted and dropped.
  // Fails with "ip: invalid address".
  static Result<Addr> Parse(std::string_view text);

  bool Is4() const { return !v6_; }
  // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d); any other address
  // unchanged. Sockets of dual-stack listeners report IPv4 peers in the mapped form.
  Addr Unmap() const;
  int BitLen() const { return v6_ ? 128 : 32; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }

  // Dotted quad; IPv6 in its shortest form (lower case, the longest run of two or more zero
  // groups as "::"), IPv4-mapped addresses as ::ffff:a.b.c.d.
  std::string String() const;

  bool operator==(const Addr&) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> b_{};
};

// An address with a prefix length. Length 0 stands for every address of both families.
struct Prefix {
  Addr addr;
  int bits = 0;

  // True when `a` lies inside the prefix; an address never lies inside a prefix of the other
  // family, except that length 0 matches everything.
  bool Contains(const Addr& a) const;
  // "any" for length 0, the bare address for a full-length prefix, else "address/length".
  std::string String() const;

  bool operator==(const Prefix&) const = default;
};

// "any", "address" or "address/length"; fails with "ip: invalid address".
Result<Prefix> ParsePrefix(std::string_view text);

// One IP rule: the action to take when the viewer's address lies inside `net`.
struct NetAction {
  Action action = Action::allow;
  Prefix net;

  // "<action> <network>", as the configuration keeps it.
  std::string String() const;

  bool operator==(const NetAction&) const = default;
};

// Reads "<action> <network>": no space -> "ip: invalid format"; an unknown action ->
// "invalid action"; a bad network -> "ip: invalid address".
Result<NetAction> ParseNetAction(std::string_view text);

// A rule is written as its text; a bad text is an error carrying the parser's message.
void to_json(json::Value& j, const NetAction& n);
void from_json(const json::Value& j, NetAction& n);

}  // namespace vexa::core::ott::authorizer
