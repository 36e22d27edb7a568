#pragma once
// The server manager: the api and ott servers, as the configuration file keeps them under
// "servers", and the /api/server routes that read and change their settings. The application
// fills in a missing server with its default listen address.
//
// A settings change goes through the configuration's apply path: it is checked and copied into
// the server under the manager's lock, undone when the file cannot be written, and the server is
// rebuilt with its settings afterwards, outside every lock.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/config/change.h"
#include "core/server/server.h"
#include "core/server/web/app.h"

namespace vexa::core::server {

using config::ApplyFunc;
using config::SaveFunc;

// The role check of a management route: success, or the 401/403 answer. `write` asks for the
// admin role, otherwise observer or admin will do.
using AccessFunc = std::function<web::Status(const web::Ctx&, bool write)>;

// The answer texts of the settings update.
inline constexpr std::string_view kPortNotAvailable = "requested port is not available";
inline constexpr std::string_view kCertificateErrorPrefix = "Update server certificate:";

class Manager {
 private:
  // Declared first so that it outlives the servers, whose destruction waits for their last
  // requests.
  mutable std::shared_mutex lockServers_;

 public:
  Manager() = default;
  Manager(std::shared_ptr<Server> api, std::shared_ptr<Server> ott)
      : api_(std::move(api)), ott_(std::move(ott)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The servers; null when the file has none (until the application fills them in).
  std::shared_ptr<Server> Api() const;
  std::shared_ptr<Server> Ott() const;
  // Puts in each server the file did not have; called while loading, before anything serves.
  void SetMissing(std::shared_ptr<Server> api, std::shared_ptr<Server> ott);

  // The path settings changes take: the application's apply, or a change followed by `save` for
  // a manager on its own. Without either, changes are made in memory only.
  void SetApply(ApplyFunc apply);
  void SetSave(SaveFunc save) { SetApply(config::ApplyWithSave(std::move(save))); }

  void Start() {}
  // Stops the ott server, then the api server.
  void Stop();

  // The server named "api" or "ott"; null for any other name.
  std::shared_ptr<Server> Find(std::string_view id) const;
  // Copies every setting of `record` into the server named `id`, which keeps its role; returns
  // that server (null when there is none). The caller holds the manager's lock exclusively.
  std::shared_ptr<Server> SetServer(std::string_view id, const Server& record);

  // GET, PUT, POST and DELETE "/api/server" on the api application. The manager must outlive
  // every application it was registered on.
  void RegisterApiHandlers(web::App& app, AccessFunc access);

 private:
  friend void to_json(json::Value& j, const Manager& m);
  friend void from_json(const json::Value& j, Manager& m);

  std::shared_ptr<Server> findLocked(std::string_view id) const;
  web::Status handleGet(web::Ctx& c, const AccessFunc& access);
  web::Status handlePut(web::Ctx& c, const AccessFunc& access);

  std::shared_ptr<Server> api_;  // guarded by lockServers_ (the pointer; the settings too)
  std::shared_ptr<Server> ott_;
  ApplyFunc apply_;  // set before serving starts
};

// Keys "api" and "ott", each a server (null when absent).
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::server
