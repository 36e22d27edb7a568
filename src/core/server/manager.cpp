#include "core/server/manager.h"

#include <mutex>
#include <string>

#include "base/log.h"
#include "core/server/web/json_body.h"
#include "transport/http/client.h"

namespace vexa::core::server {

std::shared_ptr<Server> Manager::Api() const {
  std::shared_lock lock(lockServers_);
  return api_;
}

std::shared_ptr<Server> Manager::Ott() const {
  std::shared_lock lock(lockServers_);
  return ott_;
}

void Manager::SetMissing(std::shared_ptr<Server> api, std::shared_ptr<Server> ott) {
  std::unique_lock lock(lockServers_);
  if (!api_) api_ = std::move(api);
  if (!ott_) ott_ = std::move(ott);
}

void Manager::SetApply(ApplyFunc apply) {
  std::unique_lock lock(lockServers_);
  apply_ = std::move(apply);
}

void Manager::Stop() {
  std::shared_ptr<Server> api = Api();
  std::shared_ptr<Server> ott = Ott();
  if (ott) ott->Stop();
  if (api) api->Stop();
  // The handlers use the managers that the service tears down next: every one must have
  // returned first. A stop asked by a request (a whole new configuration) cannot wait for its
  // own server; the service waits for it before it goes away.
  if (transport::http::OnEngineThread()) return;
  if (ott) ott->WaitForShutdowns();
  if (api) api->WaitForShutdowns();
}

std::shared_ptr<Server> Manager::findLocked(std::string_view id) const {
  if (id == "api") return api_;
  if (id == "ott") return ott_;
  return nullptr;
}

std::shared_ptr<Server> Manager::Find(std::string_view id) const {
  std::shared_lock lock(lockServers_);
  return findLocked(id);
}

std::shared_ptr<Server> Manager::SetServer(std::string_view id, const Server& record) {
  auto s = findLocked(id);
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
  std::string body;
  {
    std::shared_lock lock(lockServers_);
    auto s = findLocked(c.Query("id"));
    if (!s) return web::HttpError(404);
    body = json::EncodeCompact(*s);
  }
  return c.Json(std::move(body));
}

web::Status Manager::handlePut(web::Ctx& c, const AccessFunc& access) {
  if (web::Status s = CheckRequest(c, access, true); !s.ok()) return s;
  std::string id = c.Query("id");
  Server rec;
  if (web::Status s = web::ParseJson(c, rec); !s.ok()) return s;
  rec.external_name = NormalizeExternalName(rec.external_name);

  // What the change came to when it refused itself: the answer to give.
  std::optional<web::Status> refusal;
  std::shared_ptr<Server> target;
  config::Change change = [&]() -> Result<config::Applied> {
    std::unique_lock lock(lockServers_);
    std::shared_ptr<Server> s = findLocked(id);
    if (!s) {
      refusal = web::HttpError(404);
      return Error("server not found");
    }
    if (rec.listen != s->listen) {
      auto probe = web::Listener::Open(rec.listen);
      if (!probe.ok()) {
        json::Value body = json::Value::object();
        body["listen"] = std::string(kPortNotAvailable);
        c.SetStatus(422);
        refusal = c.Json(json::EncodeCompact(body));
        return Error(std::string(kPortNotAvailable));
      }
      (void)(*probe)->Close();
    }
    if (!rec.crt_chain.empty() || !rec.crt_key.empty()) {
      if (Status cs = web::CheckCertificate({rec.crt_chain, rec.crt_key}); !cs.ok()) {
        std::string line = std::string(kCertificateErrorPrefix) + " " + cs.error().Text() + "\n";
        log::Printf("{}", line);
        c.SetStatus(422);
        refusal = c.Json(json::EncodeCompact(json::Value(line)));
        return Error(line);
      }
    }
    auto before = std::make_shared<Server>();
    before->CopySettings(*s);
    SetServer(id, rec);
    target = s;
    return config::Applied{.undo =
                               [this, s, before] {
                                 std::unique_lock undo_lock(lockServers_);
                                 s->CopySettings(*before);
                               },
                           .then = {},
                           .changed = true};
  };

  ApplyFunc apply;
  {
    std::shared_lock lock(lockServers_);
    apply = apply_;
  }
  Status applied = apply ? apply(change) : config::ApplyInMemory(change);
  if (refusal) return *refusal;
  web::Status answer;
  if (!applied.ok()) {
    log::Printf("server settings: {}", applied.error().Text());
    answer = web::HttpError(500);
  } else {
    answer = c.SendStatus(204);
  }
  // The server is rebuilt with the settings now in force: the new ones, or the previous ones
  // when the file could not be written.
  if (target) {
    target->ReopenListenerAtNextSwap();
    target->Restart();
  }
  return answer;
}

void to_json(json::Value& j, const Manager& m) {
  std::shared_lock lock(m.lockServers_);
  j = json::Value::object();
  json::Put(j, "api", m.api_);
  json::Put(j, "ott", m.ott_);
}

void from_json(const json::Value& j, Manager& m) {
  json::RequireObject(j);
  std::unique_lock lock(m.lockServers_);
  json::Get(j, "api", m.api_);
  json::Get(j, "ott", m.ott_);
}

}  // namespace vexa::core::server
