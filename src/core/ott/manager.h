#pragma once
// The OTT manager: the channel configuration (channels, receivers, HLS settings, authorizers)
// as the configuration file keeps it under "ott", and later the channels it runs.
//
// Locks, always taken in this order when more than one is needed: lockChannels_ (channels,
// receivers), lockStorages_ (storages, common storage settings, HLS settings),
// lockAuthorizers_ (authorizers).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "channel/storage/storage.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/channel.h"
#include "core/server/manager.h"
#include "receiver/receiver.h"

namespace vexa::core::ott {

// Persists the whole configuration; the application hands it to every manager.
using SaveFunc = std::function<Status()>;

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool disable_hls = false;                 // no viewer routes, no HLS delivery
  int64_t channel_path_counter = 0;         // numbers generated channel paths of the playlist import
  std::map<std::string, Channel> channels;  // guarded by lockChannels_
  std::map<std::string, std::shared_ptr<receiver::Receiver>> receivers;  // guarded by lockChannels_
  std::optional<HlsAccess> hlsaccess;                   // absent until the application fills in the defaults
  std::map<std::string, authorizer::Auth> authorizers;  // guarded by lockAuthorizers_
  std::map<std::string, std::shared_ptr<channel::storage::Storage>> storages;      // guarded by lockStorages_
  std::optional<channel::storage::StorageCommonSettings> storage_common_settings;  // lockStorages_

  // Applies the process-wide HLS settings and starts every enabled receiver.
  void StartReceivers() {}
  // Starts the channels and the ott server.
  void Start(server::Manager& servers, SaveFunc save) {
    (void)servers;
    save_ = std::move(save);
  }
  void Stop() {}
  void StopReceivers() {}

  // The reader locks of channels, storages and authorizers together, for reading the whole
  // configuration at once.
  void RLock() {
    lockChannels_.lock_shared();
    lockStorages_.lock_shared();
    lockAuthorizers_.lock_shared();
  }
  void RUnlock() {
    lockAuthorizers_.unlock_shared();
    lockStorages_.unlock_shared();
    lockChannels_.unlock_shared();
  }

 private:
  std::shared_mutex lockChannels_;
  std::shared_mutex lockStorages_;
  std::shared_mutex lockAuthorizers_;
  SaveFunc save_;
};

// Keys "disable_hls", "channel_path_counter", "channels", "receivers", "hlsaccess",
// "authorizers", "storages", "storage_common_settings", each omitted when empty or absent.
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::ott
