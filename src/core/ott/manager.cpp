/*
 * Encodes and decodes the OTT configuration as JSON, both the plain Config and a Manager's live
 * config_. The Manager reader copies under shared locks on all three of its locks. The Manager
 * writer decodes into a separate Config first and only then replaces config_ wholesale.
 */
#include "core/ott/manager.h"

#include <mutex>

namespace vexa::core::ott {

void to_json(json::Value& j, const Config& m) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "disable_hls", m.disable_hls);
  json::PutOmitEmpty(j, "channel_path_counter", m.channel_path_counter);
  json::PutOmitEmpty(j, "channels", m.channels);
  json::PutOmitEmpty(j, "receivers", m.receivers);
  json::PutOmitEmpty(j, "hlsaccess", m.hlsaccess);
  json::PutOmitEmpty(j, "authorizers", m.authorizers);
  json::PutOmitEmpty(j, "storages", m.storages);
  json::PutOmitEmpty(j, "storage_common_settings", m.storage_common_settings);
}

void from_json(const json::Value& j, Config& m) {
  json::RequireObject(j);
  json::Get(j, "disable_hls", m.disable_hls);
  json::Get(j, "channel_path_counter", m.channel_path_counter);
  json::Get(j, "channels", m.channels);
  json::Get(j, "receivers", m.receivers);
  json::Get(j, "hlsaccess", m.hlsaccess);
  json::Get(j, "authorizers", m.authorizers);
  json::Get(j, "storages", m.storages);
  json::Get(j, "storage_common_settings", m.storage_common_settings);
  // A null entry in the file decodes to no object at all; every user of these maps expects a
  // record behind each key, so such an entry becomes an empty record.
  for (auto& [id, r] : m.receivers) {
    if (!r) r = std::make_shared<receiver::Receiver>();
  }
  for (auto& [id, s] : m.storages) {
    if (!s) s = std::make_shared<channel::storage::Storage>();
  }
}

void to_json(json::Value& j, const Manager& m) {
  // All three locks are taken in the header's order (channels, storages, authorizers), matching
  // every other holder, since each guards a different part of config_.
  std::shared_lock channels(m.lockChannels_);
  std::shared_lock storages(m.lockStorages_);
  std::shared_lock authorizers(m.lockAuthorizers_);
  to_json(j, m.config_);
}

void from_json(const json::Value& j, Manager& m) {
  // Parsing happens before any lock is taken, so viewers and changes never wait on decoding.
  Config c;
  from_json(j, c);
  std::unique_lock channels(m.lockChannels_);
  std::unique_lock storages(m.lockStorages_);
  std::unique_lock authorizers(m.lockAuthorizers_);
  // Replacing config_ as a whole requires all three locks held exclusively.
  m.config_ = std::move(c);
}

}  // namespace vexa::core::ott
