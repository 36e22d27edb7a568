/*
 * Parses and prints the IP rules of an authorizer. ParseNetAction splits "<action> <network>" at
 * the first space and hands the network to ParsePrefix. The JSON hooks write a rule as its String
 * text and read it back through the same parser.
 */
#include "core/ott/authorizer/net.h"

#include <fmt/format.h>

namespace vexa::core::ott::authorizer {

Result<Prefix> ParsePrefix(std::string_view text) {
  if (text == "any") return Prefix{};
  Result<Prefix> p = base::ParseIpPrefix(text);
  if (!p.ok()) return p.error();
  if (p->bits == 0) return Prefix{};  // "any", whatever address was written
  return *p;
}

std::string NetAction::String() const {
  return fmt::format("{} {}", ActionText(action), net.bits == 0 ? std::string("any") : net.String());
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
  // A non-string value is reported as a type error; a string the parser refuses is thrown with the
  // parser's message.
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<NetAction> r = ParseNetAction(j.get_ref<const std::string&>());
  if (!r.ok()) throw json::ValueError(&j, r.error().Text());
  n = *r;
}

}  // namespace vexa::core::ott::authorizer
