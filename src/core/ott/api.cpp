/*
 * Registers the four parts of the OTT management routes on one app with one shared manager. Also
 * provides the helpers that handlers call in order: role check, then id, then Finish for the
 * reply.
 */
#include "core/ott/api.h"

#include "core/user/routes.h"
#include "core/user/user.h"

namespace vexa::core::ott {

namespace web = server::web;

void RegisterManagementRoutes(web::App& app, std::shared_ptr<Manager> manager) {
  RegisterChannelRoutes(app, manager);
  RegisterReceiverRoutes(app, manager);
  RegisterStorageRoutes(app, manager);
  // Only this last call takes the moved pointer; the earlier ones get copies.
  RegisterM3uRoutes(app, std::move(manager));
}

namespace api {

web::Status CanRead(const web::Ctx& c) {
  return user::RequireRole(c, user::kObserverOrAdmin);
}

web::Status CanChange(const web::Ctx& c) {
  return user::RequireRole(c, user::kAdminOnly);
}

web::Status RequireId(const web::Ctx& c, std::string& id) {
  id = std::string(c.Query("id"));
  if (id.empty()) return web::HttpError(400);
  return web::Ok();
}

web::Status Finish(web::Ctx& c, const web::Status& s) {
  if (!s.ok()) return s;
  return c.SendStatus(204);
}

}  // namespace api

}  // namespace vexa::core::ott
