#pragma once
// The management routes of the OTT manager on the api server ("/api/ott/..."): channels,
// channel groups, receivers and the HLS settings (api_channel.cpp, api_receiver.cpp), storages,
// the common storage settings, authorizers and secure tokens (api_storage.cpp), and channel
// lists in M3U form: import preview, import and export (api_m3u.cpp).
//
// Conventions of every route: the role is checked first (reading: observer or admin; changing:
// admin); an object is named by the query parameter "id" (400 when empty); bodies are JSON (500
// with the decoder's text, 422 for a content type that is not JSON); errors are plain text with
// the status's standard text unless a route gives its own; a change answers 204 once it is in
// the file. Each change is one Manager::Manage call.

#include <memory>
#include <string>

#include "core/ott/manager.h"
#include "core/ott/storage_forecast.h"
#include "core/server/web/app.h"
#include "core/server/web/ctx.h"

namespace vexa::core::ott {

void RegisterManagementRoutes(server::web::App& app, std::shared_ptr<Manager> manager);

// Each part of the routes.
void RegisterChannelRoutes(server::web::App& app, std::shared_ptr<Manager> manager);
void RegisterReceiverRoutes(server::web::App& app, std::shared_ptr<Manager> manager);
void RegisterStorageRoutes(server::web::App& app, std::shared_ptr<Manager> manager);
// The same, with the storage forecast read from `history` instead of the process's.
void RegisterStorageRoutes(server::web::App& app, std::shared_ptr<Manager> manager,
                           std::shared_ptr<WriteHistory> history);
void RegisterM3uRoutes(server::web::App& app, std::shared_ptr<Manager> manager);

namespace api {

// The role checks: reading routes, changing routes.
server::web::Status CanRead(const server::web::Ctx& c);
server::web::Status CanChange(const server::web::Ctx& c);
// The query parameter "id", or 400 "Bad Request" when it is empty or missing.
server::web::Status RequireId(const server::web::Ctx& c, std::string& id);
// 204 with no body on success; the failure otherwise.
server::web::Status Finish(server::web::Ctx& c, const server::web::Status& s);

}  // namespace api

}  // namespace vexa::core::ott
