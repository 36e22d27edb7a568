#include "channel/storage/storage.h"

namespace vexa::channel::storage {

void to_json(json::Value& j, const Storage& s) {
  j = json::Value::object();
  json::Put(j, "duration", s.duration);
  json::PutOmitEmpty(j, "local", s.local);
}

void from_json(const json::Value& j, Storage& s) {
  json::RequireObject(j);
  json::Get(j, "duration", s.duration);
  json::Get(j, "local", s.local);
}

void to_json(json::Value& j, const StorageCommonSettings& s) {
  j = json::Value::object();
  json::Put(j, "disk_space_threshold_mb", s.disk_space_threshold_mb);
}

void from_json(const json::Value& j, StorageCommonSettings& s) {
  json::RequireObject(j);
  json::Get(j, "disk_space_threshold_mb", s.disk_space_threshold_mb);
}

void to_json(json::Value& j, const StorageBaseInfo& s) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "size", s.size);
}

void from_json(const json::Value& j, StorageBaseInfo& s) {
  json::RequireObject(j);
  json::Get(j, "size", s.size);
}

void to_json(json::Value& j, const StorageChannelInfo& s) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "storage", s.storage);
  json::PutOmitEmpty(j, "size", s.size);
  json::PutOmitEmpty(j, "duration", s.duration);
  json::PutOmitEmpty(j, "diskFull", s.diskFull);
}

void from_json(const json::Value& j, StorageChannelInfo& s) {
  json::RequireObject(j);
  json::Get(j, "storage", s.storage);
  json::Get(j, "size", s.size);
  json::Get(j, "duration", s.duration);
  json::Get(j, "diskFull", s.diskFull);
}

void to_json(json::Value& j, const StorageStatusResponse& s) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "storages", s.storages);
  json::PutOmitEmpty(j, "channels", s.channels);
}

void from_json(const json::Value& j, StorageStatusResponse& s) {
  json::RequireObject(j);
  json::Get(j, "storages", s.storages);
  json::Get(j, "channels", s.channels);
}

}  // namespace vexa::channel::storage
