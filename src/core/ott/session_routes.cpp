/*
 * Converts session listings and per-group counts to JSON objects and mounts two GET handlers under
 * /api/ott/sessions on the given app. Both handlers check the administrator role first and hand
 * back its failure status as is. Only after that do they read the shared table and send List or
 * Status as JSON.
 */
#include "core/ott/session_routes.h"

#include <utility>
#include <vector>

#include "core/server/web/ctx.h"
#include "core/server/web/json_body.h"
#include "core/user/routes.h"
#include "core/user/user.h"

namespace vexa::core::ott {

namespace web = server::web;

void to_json(json::Value& j, const SessionInfo& r) {
  j = json::Value::object();
  json::Put(j, "ip", r.ip);
  json::Put(j, "name", r.name);
  json::Put(j, "start", r.start);
  json::Put(j, "status", r.status);
}

void to_json(json::Value& j, const SessionStatus& r) {
  j = json::Value::object();
  json::Put(j, "connections", r.connections);
}

void to_json(json::Value& j, const SessionStatusResponse& r) {
  j = json::Value::object();
  // An empty map leaves the key out, so an empty table's status body is {}.
  json::PutOmitEmpty(j, "sessions", r.sessions);
}

void RegisterSessionRoutes(web::App& app, std::shared_ptr<const SessionTable> sessions) {
  auto g = app.MakeGroup("/api/ott/sessions");
  g.Get("", [sessions](web::Ctx& c) -> web::Status {
    if (web::Status s = user::RequireRole(c, user::kAdminOnly); !s.ok()) return s;
    std::vector<SessionInfo> list = sessions->List();
    // Clients expect null, not an empty array, when nobody watches.
    if (list.empty()) return c.Json("null");
    return web::SendJson(c, list);
  });
  g.Get("/status", [sessions](web::Ctx& c) -> web::Status {
    if (web::Status s = user::RequireRole(c, user::kAdminOnly); !s.ok()) return s;
    return web::SendJson(c, sessions->Status());
  });
}

}  // namespace vexa::core::ott
