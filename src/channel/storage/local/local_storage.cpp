#include "channel/storage/local/local_storage.h"

namespace vexa::channel::storage::local {

void to_json(json::Value& j, const LocalStorage& l) {
  j = l.location;
}

void from_json(const json::Value& j, LocalStorage& l) {
  if (!j.is_string()) throw json::ValueError(&j, "local storage: expected a string");
  l.location = j.get<std::string>();
}

}  // namespace vexa::channel::storage::local
