#include "core/app/routes.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/version.h"
#include "core/metrics/collect.h"
#include "core/ott/api.h"
#include "core/ott/channel.h"
#include "core/ott/session_routes.h"
#include "core/server/web/json_body.h"
#include "core/user/routes.h"
#include "core/user/user.h"

namespace vexa::core::app {

namespace web = server::web;

namespace {

// The ott server's address is only known to the browser (its host, the ott port or the server's
// external name), so the policy allows the page's own host on any port for the player's
// requests. Only a plain host name or address is taken from the request.
std::string HostSource(std::string_view host) {
  if (host.empty()) return {};
  std::string_view name = host;
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return {};
    name = name.substr(0, close + 1);
    for (char ch : name.substr(1, name.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return {};
    }
  } else {
    name = name.substr(0, name.find(':'));
    if (name.empty()) return {};
    for (char ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return {};
    }
  }
  return fmt::format(" http://{0}:* https://{0}:*", name);
}

std::map<std::string, ott::ChannelGroup> DeriveChannelGroups(
    const std::map<std::string, ott::Channel>& channels) {
  std::map<std::string, ott::ChannelGroup> groups;
  for (const auto& [key, ch] : channels) {
    auto split = ott::SplitChannelId(key);
    if (!split) continue;
    std::string gid(split->first);
    auto [it, created] = groups.try_emplace(gid);
    ott::ChannelGroup& g = it->second;
    if (created) {
      g.name = ch.name.empty() ? gid : ch.name;
      g.storage = ch.storage;
      g.duration = ch.duration;
      g.authorizer = ch.authorizer;
      g.tvg_id = ch.tvg_id;
      g.tvg_logo = ch.tvg_logo;
    }
    if (!ch.index.empty()) g.index = ch.index;
    if (!ch.media_access.empty()) g.media_access = ch.media_access;
    if (!ch.vod_access.empty()) g.vod_access = ch.vod_access;
    g.variants[std::string(split->second)] =
        ott::Variant{.enable = ch.enable, .receiver = ch.receiver, .old_name = {}};
  }
  for (auto& [id, g] : groups) {
    g.enable = false;
    for (const auto& [name, v] : g.variants) g.enable = g.enable || v.enable;
  }
  return groups;
}

web::Status About(const App& app, web::Ctx& c) {
  if (web::Status s = user::RequireRole(c, user::kObserverOrAdmin); !s.ok()) return s;
  json::Value version = json::Value::object();
  version["version"] = base::Version();
  version["commit"] = "";
  version["build"] = 0;
  json::Value body = json::Value::object();
  body["service_name"] = app.service_name;
  body["version"] = std::move(version);
  return c.Json(json::EncodeCompact(body));
}

web::Status GetConfig(App& app, web::Ctx& c) {
  if (web::Status s = user::RequireRole(c, user::kAdminOnly); !s.ok()) return s;
  std::string text = app.Read([&app] { return json::EncodeCompact(ConfigDocument(app)); });
  return c.Json(std::move(text));
}

web::Status PutConfig(App& app, web::Ctx& c) {
  if (web::Status s = user::RequireRole(c, user::kAdminOnly); !s.ok()) return s;
  auto next = std::make_unique<App>();
  if (web::Status s = web::ParseJson(c, *next); !s.ok()) return s;
  // The new file is written before anything stops: when it cannot be written, the running
  // configuration stays in service and the caller gets the reason.
  if (Status s = app.saveReplacement(*next); !s.ok()) {
    log::Errorf("{}", s.error().Text());
    return s.error();
  }
  app.Stop();
  app.RequestRestart();
  return c.SendStatus(204);
}

web::Status ExportConfig(App& app, web::Ctx& c) {
  if (web::Status s = user::RequireRole(c, user::kAdminOnly); !s.ok()) return s;
  const std::string path = app.GetPath();
  // Read while no change runs, so the bytes are one whole configuration.
  Result<std::string> bytes = app.Read([&path]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::Errno(fmt::format("config export {}", path), errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error(fmt::format("config export {}: read failed", path));
    return std::move(ss).str();
  });
  if (!bytes.ok()) return bytes.error();
  c.Attachment(path);
  std::string type(c.ResponseHeader("Content-Type"));
  return c.Send(std::move(*bytes), type.empty() ? std::string_view("application/octet-stream") : type);
}

}  // namespace

std::shared_ptr<const web::FileTree> ConsoleFiles() {
  static const auto tree = std::make_shared<const web::MapFileTree>(EmbeddedConsoleFiles());
  return tree;
}

std::string ConsoleSecurityPolicy(std::string_view host) {
  std::string ott = HostSource(host);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "font-src 'self'; media-src 'self' blob:{0}; worker-src 'self' blob:; connect-src 'self'{0}; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
      ott);
}

json::Value ConfigDocument(const App& app) {
  json::Value doc;
  to_json(doc, app);
  json::Value groups = json::Value::object();
  if (app.ott) {
    for (const auto& [id, g] : DeriveChannelGroups(app.ott->Snapshot().channels)) {
      json::Value v;
      to_json(v, g);
      groups[id] = std::move(v);
    }
  }
  doc["channelGroup"] = std::move(groups);
  return doc;
}

void RegisterApiHandlers(App& app, web::App& webapp) {
  App* a = &app;
  auto g = webapp.MakeGroup("/api");
  g.Get("/about", [a](web::Ctx& c) { return About(*a, c); });
  g.Get("/config", [a](web::Ctx& c) { return GetConfig(*a, c); });
  g.Put("/config", [a](web::Ctx& c) { return PutConfig(*a, c); });
  g.Get("/config/export", [a](web::Ctx& c) { return ExportConfig(*a, c); });
}

namespace {

// The route classes the api server counts its answers under; answers the engine gives before
// any route runs (malformed requests) count as "other".
enum ApiRouteClass : int { kRouteApi, kRouteMetrics, kRouteConsole };

// Whether `path` is `prefix` or lies below it, in any letter case (as the router matches).
bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) != prefix[i]) return false;
  }
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

void RegisterApiServer(App& app, web::App& webapp) {
  webapp.SetRouteClasses({"api", "metrics", "console"});
  webapp.Use([](web::Ctx& c) -> web::Status {
    const std::string_view path = c.Path();
    c.SetRouteClass(UnderPrefix(path, "/api")       ? kRouteApi
                    : UnderPrefix(path, "/metrics") ? kRouteMetrics
                                                    : kRouteConsole);
    return c.Next();
  });
  webapp.Use(user::AuthMiddleware(app.users));
  app.servers->RegisterApiHandlers(webapp, [](const web::Ctx& c, bool write) {
    return user::RequireRole(c, write ? user::kAdminOnly : user::kObserverOrAdmin);
  });
  user::RegisterApiHandlers(webapp, app.users);
  ott::RegisterSessionRoutes(webapp, app.ott->Sessions());
  ott::RegisterManagementRoutes(webapp, app.ott);
  metrics::RegisterRoutes(webapp, metrics::Sources{.ott = app.ott, .servers = app.servers});
  RegisterApiHandlers(app, webapp);
  RegisterConsole(app, webapp);
}

void RegisterConsole(const App& app, web::App& webapp) {
  // A path under /api that no route took is a mistake of the caller, not a console page.
  auto unknown = [](web::Ctx&) -> web::Status { return web::HttpError(404); };
  webapp.All("/api", unknown);
  webapp.All("/api/*", unknown);
  if (!app.ui_server_addr.empty()) {
    webapp.All("/*", web::ForwardTo(app.ui_server_addr));
    return;
  }
  auto tree = ConsoleFiles();
  webapp.Use([](web::Ctx& c) -> web::Status {
    c.Set("Content-Security-Policy", ConsoleSecurityPolicy(c.Hostname()));
    c.Set("X-Content-Type-Options", "nosniff");
    return c.Next();
  });
  webapp.Use(web::StaticFiles(tree));
  // The single-page application routes in the browser: every other path gets its index page
  // (HEAD answers carry no body; the engine leaves it out).
  webapp.All("/*", [tree](web::Ctx& c) -> web::Status {
    auto index = tree->ReadFile("index.html");
    c.SetStatus(200);
    c.Type("index.html");
    if ((c.Method() != "GET" && c.Method() != "HEAD") || !index)
      return c.Send("", web::MimeType("index.html"));
    return c.Send(std::string(*index), web::MimeType("index.html"));
  });
}

}  // namespace vexa::core::app
