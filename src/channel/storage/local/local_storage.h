#pragma once
// The disk location of a configured storage. In the configuration it is a bare string
// ("local": "/srv/archive"), not an object, so it reads and writes as its location text.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vexa::channel::storage::local {

class LocalInstance;

struct LocalStorage {
  std::string location;  // root directory of the archives of every channel using the storage

  // The text form is the location itself.
  const std::string& String() const { return location; }

  // Opens (activates) the archive of one channel below the location, with the given depth.
  Result<std::shared_ptr<LocalInstance>> Start(const std::string& key, std::chrono::nanoseconds depth) const;

  bool operator==(const LocalStorage&) const = default;
};

void to_json(json::Value& j, const LocalStorage& l);
// Accepts a JSON string only; anything else is a value error.
void from_json(const json::Value& j, LocalStorage& l);

}  // namespace vexa::channel::storage::local
