#include "core/ott/authorizer/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace vexa::core::ott::authorizer {

namespace {

Error InvalidAddress() {
  return Error("ip: invalid address", ErrorKind::kInvalid);
}

// The 16-bit group i of an IPv6 address.
uint16_t Group(const std::array<uint8_t, 16>& b, int i) {
  return static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

bool IsMapped4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

Addr Addr::V4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.v6_ = true;
  a.b_ = b;
  return a;
}

Result<Addr> Addr::Parse(std::string_view text) {
  // inet_pton stops at a NUL byte, which would let trailing junk through.
  if (text.empty() || text.find('\0') != std::string_view::npos) return InvalidAddress();
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) return InvalidAddress();
    return V4(b);
  }
  if (size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return InvalidAddress();  // an empty zone is malformed
    text = text.substr(0, zone);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) return InvalidAddress();
  return V6(b);
}

Addr Addr::Unmap() const {
  if (!v6_ || !IsMapped4(b_)) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

std::string Addr::String() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (IsMapped4(b_)) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  // The first longest run of at least two zero groups collapses to "::".
  int zero_start = -1, zero_len = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && Group(b_, j) == 0) ++j;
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
    if (i > 0 && i != zero_start + zero_len) out += ':';
    out += fmt::format("{:x}", Group(b_, i));
  }
  return out;
}

bool Prefix::Contains(const Addr& a) const {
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

std::string Prefix::String() const {
  if (bits == 0) return "any";
  if (bits == addr.BitLen()) return addr.String();
  return fmt::format("{}/{}", addr.String(), bits);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  if (text == "any") return Prefix{};
  std::string_view addr_text = text;
  std::string_view len_text;
  bool has_len = false;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr_text = text.substr(0, slash);
    len_text = text.substr(slash + 1);
    has_len = true;
  }
  Result<Addr> addr = Addr::Parse(addr_text);
  if (!addr.ok()) return addr.error();
  Prefix p{*addr, addr->BitLen()};
  if (has_len) {
    if (len_text.empty() || len_text.size() > 3) return InvalidAddress();
    int bits = 0;
    for (char c : len_text) {
      if (c < '0' || c > '9') return InvalidAddress();
      bits = bits * 10 + (c - '0');
    }
    if (bits > addr->BitLen()) return InvalidAddress();
    if (bits == 0) return Prefix{};  // "any", whatever address was written
    p.bits = bits;
  }
  return p;
}

std::string NetAction::String() const {
  return fmt::format("{} {}", ActionText(action), net.String());
}

Result<NetAction> ParseNetAction(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return Error("ip: invalid format", ErrorKind::kInvalid);
  Result<Action> action = ParseAction(text.substr(0, space));
  if (!action.ok()) return action.error();
  std::string_view net_text = text.substr(space + 1);
  while (!net_text.empty() && net_text.front() == ' ') net_text.remove_prefix(1);
  Result<Prefix> net = ParsePrefix(net_text);
  if (!net.ok()) return net.error();
  return NetAction{*action, *net};
}

void to_json(json::Value& j, const NetAction& n) {
  j = n.String();
}

void from_json(const json::Value& j, NetAction& n) {
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<NetAction> r = ParseNetAction(j.get_ref<const std::string&>());
  if (!r.ok()) throw json::ValueError(&j, r.error().Text());
  n = *r;
}

}  // namespace vexa::core::ott::authorizer
