#pragma once
// The user manager: every operator account, keyed by user id. In the configuration file it is
// the bare map under "users".

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/user/user.h"

namespace vexa::core::user {

// Persists the whole configuration; the application hands it to every manager.
using SaveFunc = std::function<Status()>;

class Manager {
 public:
  std::map<std::string, User> users;  // user id -> account

  // Keeps the save operation for later changes.
  void Start(SaveFunc save) { save_ = std::move(save); }
  void Stop() {}

 private:
  SaveFunc save_;
};

// Written and read as an object whose keys are user ids and whose values are users.
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::user
