/*
 * FillStorageStatus turns one storage's figures into entries of a status response. It adds a
 * channel entry per archive, keyed as in the stats map, and a storage entry that sums their sizes.
 * The json functions map the fields by name, and PutOmitEmpty leaves zero fields out of the
 * output.
 */
#include "core/ott/storage_status.h"

#include <chrono>

namespace vexa::core::ott {

void FillStorageStatus(const std::string& id, const channel::storage::StorageStats& stats,
                       StorageStatusResponse& response) {
  StorageBaseInfo base;
  for (const auto& [key, archive] : stats.channels) {
    StorageChannelInfo info;
    info.storage = id;
    info.size = archive.size;
    // The cast truncates, so 9999 ms becomes 9 s.
    info.duration = std::chrono::duration_cast<std::chrono::seconds>(archive.duration).count();
    info.diskFull = archive.disk_full ? 1 : 0;
    // A key already present from an earlier call is replaced by this storage's entry.
    response.channels[key] = info;
    base.size += info.size;
  }
  // The storage entry is written even without channels, so an empty storage appears with size 0,
  // which encodes as {}.
  response.storages[id] = base;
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

}  // namespace vexa::core::ott
