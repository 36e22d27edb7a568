/*
 * Runs the IP rules, the secure token and the back end in that order, returning the first allow or
 * deny and otherwise the default; an unknown authorizer name denies.
 */
#include "core/ott/authorizer/authorizer.h"

namespace vexa::core::ott::authorizer {

Action DoIPRules(std::span<const NetAction> rules, const Addr& addr) {
  for (const NetAction& rule : rules) {
    // The first matching rule ends the scan, so a matching pass rule skips every later rule and
    // hands the decision to the next stage.
    if (rule.net.Contains(addr)) return rule.action;
  }
  return Action::pass;
}

Action Do(const Auth& auth, const Request& req, BackendClient& client, std::stop_token stop) {
  if (!auth.ip.empty()) {
    if (Action a = DoIPRules(auth.ip, req.ip); a != Action::pass) return a;
  }
  if (!auth.securetoken.empty()) {
    if (Action a = DoSecuretoken(auth.securetoken, req); a != Action::pass) return a;
  }
  if (!auth.backend.empty()) {
    if (Action a = client.Do(auth.backend, req, stop); a != Action::pass) return a;
  }
  return auth.default_action;
}

Action Authorize(const Auth& auth, const Request& req, std::stop_token stop) {
  return Do(auth, req, BackendClient::Default(), stop);
}

Action Authorize(const std::map<std::string, Auth>& authorizers, std::string_view id, const Request& req,
                 std::stop_token stop) {
  auto it = authorizers.find(std::string(id));
  if (it == authorizers.end()) return Action::deny;
  return Authorize(it->second, req, stop);
}

}  // namespace vexa::core::ott::authorizer
