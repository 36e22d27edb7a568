#pragma once
// Configured storages: the records of the "storages" and "storage_common_settings" keys of the
// OTT configuration, and the per-channel archives a storage opens.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/local/local_storage.h"
#include "channel/storage/segment_storage.h"

namespace vexa::channel::storage {

namespace local {
class LocalInstance;
}

// The figures of a storage's open archives, by channel key; a channel whose archive could not
// be opened is left out.
struct StorageStats {
  std::map<std::string, local::ArchiveStats> channels;
};

// One configured storage. The public members are its configuration (JSON keys "duration" and
// "local"); copying a Storage copies the configuration only, never the open archives.
//
// It also keeps the archives it opened, one per channel key. Every operation on that map takes
// the storage's own lock, so the OTT manager's tasks may call them concurrently.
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

  // Opens a channel's archive (logging "InitSegmentStorage <key>: <error>" on failure) and, when
  // keep_open is false, stops it again; it stays in the map and reopens on demand. Returns the
  // archive, or none when the storage has no location.
  Result<std::shared_ptr<SegmentStorage>> InitSegmentStorage(const std::string& key,
                                                             std::chrono::nanoseconds depth, bool keep_open);
  // The channel's store: its (re-)activated archive, or the temporary storage when there is
  // none or it cannot be opened. Never null.
  std::shared_ptr<SegmentStorage> GetSegmentStorage(const std::string& key, std::chrono::nanoseconds depth);
  // Changes the depth of an open archive; failures are only logged.
  void UpdateStorageDuration(const std::string& key, std::chrono::nanoseconds depth);
  // Stops a channel's archive and forgets it.
  void Stop(const std::string& key);
  // The figures of every open archive, taken under the storage's lock.
  StorageStats stats() const;

 private:
  Result<std::shared_ptr<local::LocalInstance>> initSegmentStorageLocked(const std::string& key,
                                                                         std::chrono::nanoseconds depth,
                                                                         bool keep_open);

  mutable std::mutex mu_;
  // Channel key -> archive; an entry may hold no instance. Guarded by mu_.
  std::map<std::string, std::shared_ptr<local::LocalInstance>> channelStorage_;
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

}  // namespace vexa::channel::storage
