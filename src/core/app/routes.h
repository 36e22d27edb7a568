#pragma once
// The application's own routes on the api server (/api/about, /api/config and its export) and
// the web console behind them: the embedded single-page application, or a forward to an
// external console server when ui_server_addr is set.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/server/web/app.h"
#include "core/server/web/middleware.h"

namespace vexa::core::app {

// The embedded console: "index.html", "favicon.ico" and the console's build under "assets".
std::shared_ptr<const server::web::FileTree> ConsoleFiles();

// The console's built files by path, generated from web/ at build time.
std::map<std::string, std::string, std::less<>> EmbeddedConsoleFiles();

// The Content-Security-Policy of the console's pages for a request to `host` (the Host header as
// sent): no inline script, and the player may fetch from the same host on any port (the ott
// server) and play from blob: URLs.
std::string ConsoleSecurityPolicy(std::string_view host);

// GET /api/about, GET and PUT /api/config, GET /api/config/export. `app` must outlive `web`'s
// serving.
void RegisterApiHandlers(App& app, server::web::App& web);

// The console, registered after every API route: 404 for any other path under /api; then files
// of the embedded tree and the index page (status 200) for any other request, all with the
// console's security policy; or everything but /api forwarded to ui_server_addr.
void RegisterConsole(const App& app, server::web::App& web);

// Everything the api server serves, in order: the authentication middleware, the server
// settings routes, the user routes, the OTT management routes, GET /metrics, the routes above and
// the console.
// Used for the first web application and for every rebuild.
void RegisterApiServer(App& app, server::web::App& web);

// The whole-configuration document: the configuration with the derived "channelGroup" map
// appended. The caller reads it inside App::Read, so that no change runs meanwhile.
json::Value ConfigDocument(const App& app);

}  // namespace vexa::core::app
