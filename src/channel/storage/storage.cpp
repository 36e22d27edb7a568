#include "channel/storage/storage.h"

#include "base/log.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/temporary_storage.h"

namespace vexa::channel::storage {

Result<std::shared_ptr<local::LocalInstance>> Storage::initSegmentStorageLocked(
    const std::string& key, std::chrono::nanoseconds depth, bool keep_open) {
  std::shared_ptr<local::LocalInstance>& entry = channelStorage_[key];
  entry.reset();
  if (local) {
    Result<std::shared_ptr<local::LocalInstance>> inst = local->Start(key, depth);
    if (!inst.ok()) {
      log::Printf("InitSegmentStorage {}: {}", key, inst.error().Text());
      return inst.error();
    }
    entry = *inst;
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
  if (it != channelStorage_.end() && it->second) {
    std::shared_ptr<local::LocalInstance> inst = it->second;
    if (Status st = inst->Init(); !st.ok()) {
      log::Printf("GetSegmentStorage {}: {}", key, st.error().Text());
      inst->Stop();
      it->second.reset();
      return TemporaryStorage();
    }
    return inst;
  }
  Result<std::shared_ptr<local::LocalInstance>> inst = initSegmentStorageLocked(key, depth, true);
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
  channelStorage_.erase(it);
}

void Storage::FillStorageStatus(const std::string& id, StorageStatusResponse& response) const {
  std::lock_guard lock(mu_);
  StorageBaseInfo base;
  for (const auto& [key, inst] : channelStorage_) {
    if (!inst) continue;
    StorageChannelInfo info;
    info.storage = id;
    info.size = inst->TotalSize();
    info.duration = std::chrono::duration_cast<std::chrono::seconds>(inst->TotalDuration()).count();
    info.diskFull = inst->IsDiskFull();
    response.channels[key] = info;
    base.size += info.size;
  }
  response.storages[id] = base;
}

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
