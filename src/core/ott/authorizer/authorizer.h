#pragma once
// The combined decision of a configured authorizer. Stages run in a fixed order - IP rules, the
// secure token, the HTTP back end - and the first stage that allows or denies decides; when all
// of them pass, the authorizer's default decides.

#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ott/authorizer/action.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/authorizer/backend.h"
#include "core/ott/authorizer/net.h"
#include "core/ott/authorizer/request.h"
#include "core/ott/authorizer/securetoken.h"

namespace vexa::core::ott::authorizer {

// The IP stage: the action of the first rule whose network holds the address; pass when none
// does.
Action DoIPRules(std::span<const NetAction> rules, const Addr& addr);

// The combined decision, asking `client` when the back-end stage is reached. `stop` abandons a
// back-end request in flight (the stage then passes).
Action Do(const Auth& auth, const Request& req, BackendClient& client, std::stop_token stop = {});

// Do with the process-wide back-end client.
Action Authorize(const Auth& auth, const Request& req, std::stop_token stop = {});

// The decision of the authorizer named `id` in `authorizers`; an id that names none denies.
// The caller holds whatever lock guards the map, for reading, for the whole call.
Action Authorize(const std::map<std::string, Auth>& authorizers, std::string_view id, const Request& req,
                 std::stop_token stop = {});

}  // namespace vexa::core::ott::authorizer
