/*
 * Storage keeps one map from channel key to archive instance, and every method takes mu_ before
 * touching it. InitSegmentStorage and GetSegmentStorage both open archives through
 * initSegmentStorageLocked, which needs mu_ already held. GetSegmentStorage first tries to
 * re-activate an existing entry and hands out the shared temporary store when that fails or when
 * there is no location. UpdateStorageDuration, Stop and stats act only on entries that hold an
 * instance.
 */
#include "channel/storage/storage.h"

#include "base/log.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/temporary_storage.h"

namespace vexa::channel::storage {

Result<std::shared_ptr<local::LocalInstance>> Storage::initSegmentStorageLocked(
    const std::string& key, std::chrono::nanoseconds depth, bool keep_open) {
  // operator[] creates the entry if it is absent; clearing it before Start means a failed Start
  // leaves a null entry rather than the earlier instance.
  std::shared_ptr<local::LocalInstance>& entry = channelStorage_[key];
  entry.reset();
  // With no location the empty entry is returned with an ok status, so callers get a null archive.
  if (local) {
    Result<std::shared_ptr<local::LocalInstance>> inst = local->Start(key, depth);
    if (!inst.ok()) {
      log::Printf("InitSegmentStorage {}: {}", key, inst.error().Text());
      return inst.error();
    }
    entry = *inst;
    // A stopped instance stays in the map, and a later GetSegmentStorage re-activates it through
    // Init.
    if (!keep_open) entry->Stop();
  }
  return entry;
}

Result<std::shared_ptr<SegmentStorage>> Storage::InitSegmentStorage(const std::string& key,
                                                                    std::chrono::nanoseconds depth,
                                                                    bool keep_open) {
  std::lock_guard lock(mu_);
  Result<std::shared_ptr<local::LocalInstance>> inst = initSegmentStorageLocked(key, depth, keep_open);
  if (!inst.ok()) return inst.error();
  return std::shared_ptr<SegmentStorage>(*inst);
}

std::shared_ptr<SegmentStorage> Storage::GetSegmentStorage(const std::string& key,
                                                           std::chrono::nanoseconds depth) {
  std::lock_guard lock(mu_);
  auto it = channelStorage_.find(key);
  // A null entry, left by a failed open or a failed Init, skips this branch and goes through a
  // fresh open below.
  if (it != channelStorage_.end() && it->second) {
    std::shared_ptr<local::LocalInstance> inst = it->second;
    if (Status st = inst->Init(); !st.ok()) {
      log::Printf("GetSegmentStorage {}: {}", key, st.error().Text());
      // On a failed re-activation the instance is stopped and its pointer cleared, so the next
      // call tries a full open again.
      inst->Stop();
      it->second.reset();
      return TemporaryStorage();
    }
    return inst;
  }
  Result<std::shared_ptr<local::LocalInstance>> inst = initSegmentStorageLocked(key, depth, true);
  // This gives the temporary store both when opening fails and when there is no location and the
  // result is null.
  if (inst.ok() && *inst) return *inst;
  return TemporaryStorage();
}

void Storage::UpdateStorageDuration(const std::string& key, std::chrono::nanoseconds depth) {
  std::lock_guard lock(mu_);
  auto it = channelStorage_.find(key);
  if (it == channelStorage_.end() || !it->second) return;
  if (Status st = it->second->UpdateDuration(depth); !st.ok())
    log::Printf("UpdateStorageDuration {}: {}", key, st.error().Text());
}

void Storage::Stop(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = channelStorage_.find(key);
  if (it == channelStorage_.end() || !it->second) return;
  it->second->Stop();
  // Erasing the entry drops it from stats, and the next GetSegmentStorage opens the archive anew.
  channelStorage_.erase(it);
}

StorageStats Storage::stats() const {
  std::lock_guard lock(mu_);
  StorageStats out;
  for (const auto& [key, inst] : channelStorage_) {
    if (inst) out.channels.emplace(key, inst->stats());
  }
  return out;
}

void to_json(json::Value& j, const Storage& s) {
  j = json::Value::object();
  json::Put(j, "duration", s.duration);
  // A null location is omitted from the JSON instead of being written as null.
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

}  // namespace vexa::channel::storage
