#pragma once
// The user manager on the api server: the authentication middleware every api request passes,
// the role check that routes demand, the login route and the user-management routes.
//
// The application installs AuthMiddleware first on every api web application, then calls
// RegisterApiHandlers; other routes call RequireRole before they do anything else.

#include <memory>
#include <string_view>

#include "core/server/web/app.h"
#include "core/server/web/ctx.h"
#include "core/server/web/status.h"
#include "core/user/manager.h"

namespace vexa::core::user {

// Recognises the user from the Authorization header ("Basic" credentials or a "Bearer" token)
// and attaches it as the request user; any other request runs as the anonymous user. It never
// answers a request itself.
server::web::Handler AuthMiddleware(std::shared_ptr<const Manager> users);

// The request user attached by AuthMiddleware; the anonymous user when there is none.
RequestUser GetRequestUser(const server::web::Ctx& c);

// Success when the request user's role is in `mask` (kAdminOnly, kObserverOrAdmin); 401 when
// the request runs as the anonymous user; 403 otherwise.
server::web::Status RequireRole(const server::web::Ctx& c, int mask);

// POST /api/login and the /api/user routes (GET, POST, PUT, DELETE, POST /reset-password).
void RegisterApiHandlers(server::web::App& app, std::shared_ptr<Manager> users);

}  // namespace vexa::core::user
