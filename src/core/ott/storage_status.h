#pragma once
// The storage status document of the management API: per storage the bytes of all its
// channels' archives, per channel its archive's figures. Built from the figures the storages
// hand out (channel::storage::StorageStats); every field is left out when zero.

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "channel/storage/storage.h"

namespace vexa::core::ott {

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

// Adds the storage `id` with its channels' figures to `response`: one channel entry per open
// archive, and the storage entry with their summed size (present even without channels).
void FillStorageStatus(const std::string& id, const channel::storage::StorageStats& stats,
                       StorageStatusResponse& response);

void to_json(json::Value& j, const StorageBaseInfo& s);
void from_json(const json::Value& j, StorageBaseInfo& s);
void to_json(json::Value& j, const StorageChannelInfo& s);
void from_json(const json::Value& j, StorageChannelInfo& s);
void to_json(json::Value& j, const StorageStatusResponse& s);
void from_json(const json::Value& j, StorageStatusResponse& s);

}  // namespace vexa::core::ott
