#include "core/server/manager.h"

namespace vexa::core::server {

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
