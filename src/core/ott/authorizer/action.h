#pragma once
// The decision of an authorizer stage: admit the viewer, refuse it, or hand the question on.

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vexa::core::ott::authorizer {

enum class Action : int {
  allow = 0,
  deny = 1,
  pass = 2,
};

// "allow", "deny", "pass"; empty for any other value.
std::string_view ActionText(Action a);
// The inverse of ActionText; any other text fails with "invalid action".
Result<Action> ParseAction(std::string_view text);

// Written as its text; an unknown text is an error naming "invalid action".
void to_json(json::Value& j, const Action& a);
void from_json(const json::Value& j, Action& a);

}  // namespace vexa::core::ott::authorizer
