#include "core/server/manager.h"

#include <mutex>
#include <string>

#include "base/log.h"
#include "core/server/web/json_body.h"

namespace vexa::core::server {

std::shared_ptr<Server> Manager::Find(std::string_view id) const {
  if (id == "api") return api;
  if (id == "ott") return ott;
  return nullptr;
}

std::shared_ptr<Server> Manager::SetServer(std::string_view id, const Server& record) {
  auto s = Find(id);
  if (!s) return nullptr;
  std::string role = s->serve;
  s->CopySettings(record);
  s->serve = role;
  return s;
}

void Manager::RegisterApiHandlers(web::App& app, AccessFunc access) {
  auto g = app.MakeGroup("/api/server");
  g.Get("", [this, access](web::Ctx& c) { return handleGet(c, access); });
  g.Put("", [this, access](web::Ctx& c) { return handlePut(c, access); });
  // Servers are fixed: there is always exactly an api and an ott server.
  g.Post("", [](web::Ctx&) -> web::Status { return web::HttpError(406); });
  g.Delete("", [](web::Ctx&) -> web::Status { return web::HttpError(406); });
}

namespace {

// The role, then the id: 400 when it is missing, 404 when it names no server.
web::Status CheckRequest(const web::Ctx& c, const AccessFunc& access, bool write) {
  if (access) {
    if (web::Status s = access(c, write); !s.ok()) return s;
  }
  std::string id = c.Query("id");
  if (id.empty()) return web::HttpError(400);
  if (id != "api" && id != "ott") return web::HttpError(404);
  return web::Ok();
}

}  // namespace

web::Status Manager::handleGet(web::Ctx& c, const AccessFunc& access) {
  if (web::Status s = CheckRequest(c, access, false); !s.ok()) return s;
  std::shared_lock lock(lockServers_);
  auto s = Find(c.Query("id"));
  if (!s) return web::HttpError(404);
  return web::SendJson(c, *s);
}

web::Status Manager::handlePut(web::Ctx& c, const AccessFunc& access) {
  if (web::Status s = CheckRequest(c, access, true); !s.ok()) return s;
  std::string id = c.Query("id");
  Server rec;
  if (web::Status s = web::ParseJson(c, rec); !s.ok()) return s;
  rec.external_name = NormalizeExternalName(rec.external_name);

  std::shared_ptr<Server> target;
  web::Status answer;
  {
    std::unique_lock lock(lockServers_);
    target = Find(id);
    if (!target) return web::HttpError(404);
    if (rec.listen != target->listen) {
      auto probe = web::Listener::Open(rec.listen);
      if (!probe.ok()) {
        json::Value body = json::Value::object();
        body["listen"] = std::string(kPortNotAvailable);
        c.SetStatus(422);
        return c.Json(json::EncodeCompact(body));
      }
      (void)(*probe)->Close();
    }
    if (!rec.crt_chain.empty() || !rec.crt_key.empty()) {
      if (Status s = web::CheckCertificate({rec.crt_chain, rec.crt_key}); !s.ok()) {
        std::string line = std::string(kCertificateErrorPrefix) + " " + s.error().Text() + "\n";
        log::Printf("{}", line);
        c.SetStatus(422);
        return c.Json(json::EncodeCompact(json::Value(line)));
      }
    }
    SetServer(id, rec);
    if (save_) {
      if (Status s = save_(); !s.ok()) {
        log::Printf("server settings: {}", s.error().Text());
        answer = web::HttpError(500);
      }
    }
    if (answer.ok()) answer = c.SendStatus(204);
  }
  // The settings are in place (and saved, or at least in memory): rebuild the server with them.
  target->Restart();
  return answer;
}

void to_json(json::Value& j, const Manager& m) {
  j = json::Value::object();
  json::Put(j, "api", m.api);
  json::Put(j, "ott", m.ott);
}

void from_json(const json::Value& j, Manager& m) {
  json::RequireObject(j);
  json::Get(j, "api", m.api);
  json::Get(j, "ott", m.ott);
}

}  // namespace vexa::core::server
