#pragma once
// The server manager: the api and ott servers, as the configuration file keeps them under
// "servers", and the /api/server routes that read and change their settings. The application
// fills in a missing server with its default listen address.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/server/server.h"
#include "core/server/web/app.h"

namespace vexa::core::server {

// Persists the whole configuration; the application hands it to every manager.
using SaveFunc = std::function<Status()>;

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
  std::shared_ptr<Server> api;  // null when the file has none
  std::shared_ptr<Server> ott;  // null when the file has none

  void SetSave(SaveFunc save) { save_ = std::move(save); }

  void Start() {}
  // Stops the ott server, then the api server.
  void Stop() {
    if (ott) ott->Stop();
    if (api) api->Stop();
  }

  // The server named "api" or "ott"; null for any other name.
  std::shared_ptr<Server> Find(std::string_view id) const;
  // Copies every setting of `record` into the server named `id`, which keeps its role; returns
  // that server (null when there is none).
  std::shared_ptr<Server> SetServer(std::string_view id, const Server& record);

  // GET, PUT, POST and DELETE "/api/server" on the api application. The manager must outlive
  // every application it was registered on.
  void RegisterApiHandlers(web::App& app, AccessFunc access);

 private:
  web::Status handleGet(web::Ctx& c, const AccessFunc& access);
  web::Status handlePut(web::Ctx& c, const AccessFunc& access);

  SaveFunc save_;
};

// Keys "api" and "ott", each a server (null when absent).
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::server
