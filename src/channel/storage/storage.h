#pragma once
// Configured storages: the records of the "storages" and "storage_common_settings" keys of the
// OTT configuration, and the per-channel archives a storage opens.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "channel/storage/local/local_storage.h"

namespace vexa::channel::storage {

// One configured storage. The public members are its configuration (JSON keys "duration" and
// "local"); copying a Storage copies the configuration only, never the open archives.
class Storage {
 public:
  int duration = 0;                            // archive depth in hours when a channel gives none
  std::shared_ptr<local::LocalStorage> local;  // disk location; absent: channels keep nothing

  Storage() = default;
  Storage(const Storage& other) : duration(other.duration), local(other.local) {}
  Storage& operator=(const Storage& other) {
    duration = other.duration;
    local = other.local;
    return *this;
  }
};

void to_json(json::Value& j, const Storage& s);
void from_json(const json::Value& j, Storage& s);

// Settings shared by every storage (JSON key "storage_common_settings").
struct StorageCommonSettings {
  // Free space, in MiB, below which archives start deleting their oldest segments.
  int disk_space_threshold_mb = 0;
};

void to_json(json::Value& j, const StorageCommonSettings& s);
void from_json(const json::Value& j, StorageCommonSettings& s);

// Status document of the storage status route; every field is left out when zero.
struct StorageBaseInfo {
  int64_t size = 0;  // bytes of all channels of the storage
};

struct StorageChannelInfo {
  std::string storage;   // storage id
  int64_t size = 0;      // bytes
  int64_t duration = 0;  // whole seconds
  int64_t diskFull = 0;  // 1 when the channel's last save found the disk short
};

struct StorageStatusResponse {
  std::map<std::string, StorageBaseInfo> storages;
  std::map<std::string, StorageChannelInfo> channels;
};

void to_json(json::Value& j, const StorageBaseInfo& s);
void from_json(const json::Value& j, StorageBaseInfo& s);
void to_json(json::Value& j, const StorageChannelInfo& s);
void from_json(const json::Value& j, StorageChannelInfo& s);
void to_json(json::Value& j, const StorageStatusResponse& s);
void from_json(const json::Value& j, StorageStatusResponse& s);

}  // namespace vexa::channel::storage
