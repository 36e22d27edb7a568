/*
 * Resolves a channel key to its archive directory below the storage location and opens that
 * archive; the storage itself reads and writes in JSON as its bare location string.
 */
#include "channel/storage/local/local_storage.h"

#include "channel/storage/local/local_instance.h"

namespace vexa::channel::storage::local {

Result<std::shared_ptr<LocalInstance>> LocalStorage::Start(const std::string& key,
                                                           std::chrono::nanoseconds depth) const {
  // Keys that would leave the location, such as "", "/etc" or "../x", are refused here, before
  // anything is created.
  Result<std::string> dir = ChannelDirectory(location, key);
  if (!dir.ok()) return dir.error();
  auto instance = std::make_shared<LocalInstance>(std::move(*dir), depth);
  instance->SetChannel(key);
  // On a failed Init the caller gets only the error, and the instance is dropped.
  if (Status st = instance->Init(); !st.ok()) return st.error();
  return instance;
}

void to_json(json::Value& j, const LocalStorage& l) {
  j = l.location;
}

void from_json(const json::Value& j, LocalStorage& l) {
  if (!j.is_string()) throw json::ValueError(&j, "local storage: expected a string");
  l.location = j.get<std::string>();
}

}  // namespace vexa::channel::storage::local
