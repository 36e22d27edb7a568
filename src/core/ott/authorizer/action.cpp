/*
 * Converts the authorizer's Action between its three names and its value, both directly and in
 * JSON, where it is stored as the bare name.
 */
#include "core/ott/authorizer/action.h"

#include <string>

namespace vexa::core::ott::authorizer {

std::string_view ActionText(Action a) {
  switch (a) {
    case Action::allow: return "allow";
    case Action::deny: return "deny";
    case Action::pass: return "pass";
  }
  // Reached only for a value outside the three enumerators, and gives empty text.
  return {};
}

Result<Action> ParseAction(std::string_view text) {
  // Compares with each name in turn, so a match is exact and case-sensitive, and empty text fails.
  for (Action a : {Action::allow, Action::deny, Action::pass}) {
    if (text == ActionText(a)) return a;
  }
  return Error("invalid action", ErrorKind::kInvalid);
}

void to_json(json::Value& j, const Action& a) {
  j = std::string(ActionText(a));
}

void from_json(const json::Value& j, Action& a) {
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<Action> r = ParseAction(j.get_ref<const std::string&>());
  // An unknown name throws a value error that carries the parse error's text.
  if (!r.ok()) throw json::ValueError(&j, r.error().Text());
  a = *r;
}

}  // namespace vexa::core::ott::authorizer
