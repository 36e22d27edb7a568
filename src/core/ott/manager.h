#pragma once
// The OTT manager: the channel configuration (channels, receivers, HLS settings, authorizers,
// storages) as the configuration file keeps it under "ott", and the run time built from it: the
// running channels, the viewer sessions with their purge task, the process-wide HLS settings,
// the memory guard and the viewer routes of the ott server.
//
// Locks, always taken in this order when more than one is needed: lockChannels_ (channels,
// receivers, running channels), lockStorages_ (storages, common storage settings),
// lockAuthorizers_ (authorizers). The session table's lock is never held together with them;
// a variant's lock and the leaf locks of the process-wide settings come inside any of them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "channel/storage/storage.h"
#include "channel/variant.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/authorizer/request.h"
#include "core/ott/channel.h"
#include "core/ott/session.h"
#include "core/server/manager.h"
#include "core/server/web/app.h"
#include "receiver/receiver.h"

namespace vexa::core::ott {

// Persists the whole configuration; the application hands it to every manager.
using SaveFunc = std::function<Status()>;

// A running channel: a private copy of the channel's configuration taken at start, the storage
// that holds its archive (if any), its variant with the segment ring, and the receiver that feeds
// the variant through a segmenter.
struct channelInstance {
  Channel config;
  std::shared_ptr<channel::storage::Storage> storage;
  std::shared_ptr<channel::Variant> variant;
  std::shared_ptr<receiver::Receiver> r;

  // Creates the variant (with the archive when there is a storage) and attaches a segmenter on
  // it to the receiver.
  Status start(const std::string& key);
  // Detaches the segmenter (its unfinished segment is dropped) and closes the archive.
  void stop();
  // Moves the running channel to another receiver; the variant, its numbering and its archive
  // stay. Without a new receiver only the old one is detached.
  Status changeReceiver(const std::string& receiver_id, std::shared_ptr<receiver::Receiver> next);
  // True when `next` differs from the running configuration in its receiver only (the address,
  // programme-guide fields and index name are not compared).
  bool IsOnlyReceiverChanged(const Channel& next) const;
};

// Reads the machine's available memory in bytes (tests replace it).
using MemoryReader = std::function<Result<uint64_t>()>;

// Viewers are refused below this much available memory.
inline constexpr uint64_t kMinAvailableMemory = 524287999;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Configuration, as the file keeps it under "ott" ----
  bool disable_hls = false;                 // no viewer routes, no session purge
  int64_t channel_path_counter = 0;         // numbers generated channel paths of the playlist import
  std::map<std::string, Channel> channels;  // guarded by lockChannels_
  std::map<std::string, std::shared_ptr<receiver::Receiver>> receivers;  // guarded by lockChannels_
  std::optional<HlsAccess> hlsaccess;                   // absent until the application fills in the defaults
  std::map<std::string, authorizer::Auth> authorizers;  // guarded by lockAuthorizers_
  std::map<std::string, std::shared_ptr<channel::storage::Storage>> storages;      // guarded by lockStorages_
  std::optional<channel::storage::StorageCommonSettings> storage_common_settings;  // lockStorages_

  // ---- Run time ----
  // Applies the process-wide HLS settings (disk threshold, pause storage duration, segment
  // duration, segment playlist count) and starts every enabled receiver.
  void StartReceivers();
  // Starts the channels, registers the viewer routes on the ott server and starts it.
  void Start(server::Manager& servers, SaveFunc save);
  // Creates the run-time state, starts the session purge task (unless HLS is disabled) and every
  // enabled channel. A channel that fails is logged and the channels after it stay stopped.
  void InitializeChannels(SaveFunc save);
  // Ends the purge task and stops every running channel.
  void Stop();
  // Cancels the run of every enabled receiver, and of one receiver.
  void StopReceivers();
  void StopReceiver(const std::string& id);
  // Rebuilds the ott server's web application with fresh viewer routes.
  void RestartWebApp();

  // Validate and apply one process-wide setting.
  Status UpdateSegmentDuration(int64_t seconds);
  Status UpdateSegmentPlaylistCount(int64_t count);
  Status UpdatePauseStorageDuration(int64_t minutes);

  // Whether a configured channel other than `key` uses the receiver (false for an empty id).
  bool FindChannelReceiverExceptId(const std::string& key, const std::string& receiver_id);

  // The memory guard: available bytes (0 when unreadable, logged), and whether a new viewer may
  // be served; below the threshold free memory is handed back to the system.
  uint64_t AvailableMemory();
  bool IsEnoughMemoryFor();
  void SetMemoryReader(MemoryReader reader) { memoryReader_ = std::move(reader); }

  // The decision of the authorizer `id` for a viewer; an unknown id denies.
  authorizer::Action Authorize(const authorizer::Request& req, const std::string& id);
  // Whether deciding for `id` may wait on a back end.
  bool AuthorizerMayWait(const std::string& id);

  // Registers the viewer routes on a web application of the ott server: the hardware monitor,
  // and unless HLS is disabled the master, media and access routes of every running channel.
  void RegisterOttHandlers(server::web::App& app);

  // The viewer sessions.
  const std::shared_ptr<SessionTable>& Sessions() const { return sessions_; }

  // The running instance of a channel, if any.
  std::shared_ptr<channelInstance> ActiveChannel(const std::string& key);
  // Whether a channel is running.
  bool IsChannelActive(const std::string& key);
  // Cancelled by Stop: ends the purge task and abandons back-end checks in flight.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Starting and stopping one channel; the caller holds lockChannels_ exclusively and has made
  // sure the channel is stopped (start) or running (stop).
  Status startChannel(const std::string& key, const Channel& channel);
  void stopChannel(const std::string& key, channelInstance& instance);
  // Prepares the archive of a configured channel (also for a disabled one).
  void initStorageInfo(const std::string& key);
  // Archive depth of a channel: its own hours, else its storage's; 0 without a usable storage.
  // The caller holds lockChannels_; lockStorages_ is taken here.
  std::chrono::nanoseconds storageDepth(const Channel& channel);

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

  std::shared_mutex& LockChannels() { return lockChannels_; }
  std::shared_mutex& LockStorages() { return lockStorages_; }
  std::shared_mutex& LockAuthorizers() { return lockAuthorizers_; }

 private:
  void RegisterOttPlaylistHandler(server::web::App& app,
                                  const std::map<std::string, std::map<std::string, Channel*>>& groups);
  // A shared pointer to this manager for handlers that may outlive a request.
  std::shared_ptr<Manager> Shared();
  void enableHls();
  void purgeLoop(std::stop_token stop);
  void freeMemory();

  std::shared_mutex lockChannels_;
  std::shared_mutex lockStorages_;
  std::shared_mutex lockAuthorizers_;
  SaveFunc save_;
  std::map<std::string, std::shared_ptr<channelInstance>> activeChannels_;  // guarded by lockChannels_
  std::shared_ptr<SessionTable> sessions_;
  std::stop_source stop_;
  std::thread purge_;
  std::function<void()> restartWebApp_;
  MemoryReader memoryReader_;
  std::mutex freeMemoryMu_;  // one memory return at a time
};

// Keys "disable_hls", "channel_path_counter", "channels", "receivers", "hlsaccess",
// "authorizers", "storages", "storage_common_settings", each omitted when empty or absent.
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::ott
