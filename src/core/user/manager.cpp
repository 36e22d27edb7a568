#include "core/user/manager.h"

namespace vexa::core::user {

void to_json(json::Value& j, const Manager& m) {
  j = json::Value::object();
  for (const auto& [id, u] : m.users) json::Put(j, id, u);
}

void from_json(const json::Value& j, Manager& m) {
  json::RequireObject(j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    User u;
    if (!it.value().is_null()) json::detail::FromValue(it.value(), u, it.key());
    m.users[it.key()] = std::move(u);
  }
}

}  // namespace vexa::core::user
