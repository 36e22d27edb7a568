#pragma once
// The application's own routes on the api server (/api/about, /api/config and its export) and
// the web console behind them: the embedded single-page application, or a forward to an
// external console server when ui_server_addr is set.

#include <memory>

#include "core/app/app.h"
#include "core/server/web/app.h"
#include "core/server/web/middleware.h"

namespace vexa::core::app {

// The embedded console: "index.html" and whatever the console's build adds under "assets".
std::shared_ptr<const server::web::FileTree> ConsoleFiles();

// GET /api/about, GET and PUT /api/config, GET /api/config/export. `app` must outlive `web`'s
// serving.
void RegisterApiHandlers(App& app, server::web::App& web);

// The console, registered after every API route: files of the embedded tree, and the index page
// (status 200) for any other request; or everything forwarded to ui_server_addr.
void RegisterConsole(const App& app, server::web::App& web);

// Everything the api server serves, in order: the authentication middleware, the server
// settings routes, the user routes, the OTT management routes, the routes above and the console.
// Used for the first web application and for every rebuild.
void RegisterApiServer(App& app, server::web::App& web);

// The whole-configuration document: the configuration with the derived "channelGroup" map
// appended. The caller reads it inside App::Read, so that no change runs meanwhile.
json::Value ConfigDocument(const App& app);

}  // namespace vexa::core::app
