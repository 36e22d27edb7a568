// Raw bytes as one HTTP request through the parser, the middleware chain and the router of an
// application shaped like the service's own (groups, wildcards, parameters, cross-origin
// handling, embedded files, a JSON body route), without sockets.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/web/app.h"
#include "core/server/web/middleware.h"

namespace web = vexa::core::server::web;

namespace {

std::shared_ptr<web::App> BuildApp() {
  web::Config cfg;
  cfg.body_limit = 64 * 1024;
  cfg.trusted_proxies = {"127.0.0.0/8"};
  auto app = web::App::New(cfg);
  app->Use(web::Cors({.allow_origins = {"https://a.example"}, .allow_credentials = true}));
  app->Use([](web::Ctx& c) {
    c.SetLocal("user", std::string(c.Get("Authorization")));
    return c.Next();
  });
  app->Get("/hwinfo", [](web::Ctx& c) { return c.SendString(c.Ip() + c.Protocol() + c.Hostname()); });
  app->Get("/g/index.m3u8", [](web::Ctx& c) { return c.SendString(c.Query("start") + c.Query("duration")); });
  app->Get("/g/video-*.m3u8", [](web::Ctx& c) { return c.SendString(std::string(c.Params("*"))); });
  app->Get("/g/n/*", [](web::Ctx& c) -> web::Status {
    if (c.Params("*").empty()) return web::HttpError(400);
    c.Attachment(c.Params("*"));
    return c.SendString("seg");
  });
  app->Get("/u/:id/x", [](web::Ctx& c) { return c.SendString(std::string(c.Params("id"))); });
  auto api = app->MakeGroup("/api/server");
  api.Put("", [](web::Ctx& c) -> web::Status {
    auto st = c.BodyParser([](std::string_view body) -> vexa::Status {
      if (body.empty() || body.front() != '{') return vexa::Error("invalid character");
      return vexa::Ok();
    });
    if (!st.ok()) return st;
    return c.SendStatus(204);
  });
  api.Post("", [](web::Ctx&) -> web::Status { return web::HttpError(406); });
  auto tree = std::make_shared<web::MapFileTree>(std::map<std::string, std::string, std::less<>>{
      {"index.html", "<html></html>"}, {"assets/app.js", "js"}});
  app->Use(web::StaticFiles(tree));
  app->All("*", [tree](web::Ctx& c) { return web::SendFile(c, *tree, "index.html"); });
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto app = BuildApp();
  std::string out = app->HandleRaw(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every input gets an answer with a status line.
  if (out.size() < 12 || out.compare(0, 5, "HTTP/") != 0) __builtin_trap();
  return 0;
}
