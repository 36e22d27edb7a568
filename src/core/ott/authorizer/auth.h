#pragma once
// A configured authorizer, as the "authorizers" map of the OTT configuration keeps it: IP rules,
// a secure-token key, back-end URLs and the default decision.

#include <boost/url/url.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/ott/authorizer/action.h"
#include "core/ott/authorizer/net.h"

namespace vexa::core::ott::authorizer {

// One back-end address; written as its text.
struct BackendItem {
  boost::urls::url url;
};

// Parses a URL reference; a malformed one fails with `parse "<text>": <reason>`.
Result<BackendItem> ParseBackendItem(std::string_view text);

void to_json(json::Value& j, const BackendItem& b);
void from_json(const json::Value& j, BackendItem& b);

struct Auth {
  std::vector<NetAction> ip;              // "ip": rules, tried in order
  std::string securetoken;                // "securetoken": the token key; empty: no token stage
  std::vector<BackendItem> backend;       // "backend": only the first is asked
  Action default_action = Action::allow;  // "default": when every stage passes
};

// Keys "ip", "securetoken", "backend", "default", each omitted when empty ("default" when allow).
void to_json(json::Value& j, const Auth& a);
void from_json(const json::Value& j, Auth& a);

}  // namespace vexa::core::ott::authorizer
