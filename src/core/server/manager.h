#pragma once
// The server manager: the api and ott servers, as the configuration file keeps them under
// "servers". The application fills in a missing server with its default listen address.

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "core/server/server.h"

namespace vexa::core::server {

// Persists the whole configuration; the application hands it to every manager.
using SaveFunc = std::function<Status()>;

class Manager {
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

 private:
  SaveFunc save_;
};

// Keys "api" and "ott", each a server (null when absent).
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::server
