#pragma once
// IP rules of an authorizer: addresses, prefixes and the "<action> <network>" rule text.
// Rule texts come from the configuration file and the management API, so every parser here
// takes arbitrary bytes and answers with an error rather than trusting them.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/net.h"
#include "core/ott/authorizer/action.h"

namespace vexa::core::ott::authorizer {

// Addresses and prefixes are the service's own (base/net.h); a rule's prefix of length 0 is
// written "any" and holds every address of both families.
using Addr = base::IpAddr;
using Prefix = base::IpPrefix;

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
