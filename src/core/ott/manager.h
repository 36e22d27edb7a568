#pragma once
// The OTT manager: the channel configuration (channels, receivers, HLS settings, authorizers,
// storages) as the configuration file keeps it under "ott", and the run time built from it: the
// running channels, the viewer sessions with their purge task, the process-wide HLS settings,
// the memory guard and the viewer routes of the ott server.
//
// The configuration (Config) is private. It changes only through Change, which runs the edit
// on a copy inside the application's apply path (the change is recorded in the file, or undone),
// and then brings the running channels in line with it (reconcile). Other modules read it
// through Snapshot.
//
// Locks, always taken in this order when more than one is needed: the configuration's own lock
// (held by the apply path around a change, never taken here), lockChannels_ (channels,
// receivers, the HLS settings and the other plain values, running channels), lockStorages_
// (storages, common storage settings), lockAuthorizers_ (authorizers). The session table's lock
// is never held together with them; a variant's lock and the leaf locks of the process-wide
// settings come inside any of them.

#include <atomic>
#include <chrono>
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
#include "base/timer.h"
#include "channel/segmenter/segmenter.h"
#include "channel/storage/storage.h"
#include "channel/variant.h"
#include "core/config/change.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/authorizer/request.h"
#include "core/ott/channel.h"
#include "core/ott/failover.h"
#include "core/ott/session.h"
#include "core/server/manager.h"
#include "core/server/web/app.h"
#include "receiver/receiver.h"

namespace vexa::core::ott {

using config::ApplyFunc;

// The OTT configuration, as the file keeps it under "ott". Receivers and storages are records
// that also carry their run state (a receiver's run, a storage's open archives), shared by every
// copy: an edit replaces such a record with a new one rather than changing it in place.
struct Config {
  bool disable_hls = false;                 // no viewer routes, no session purge
  int64_t channel_path_counter = 0;         // numbers generated channel paths of the playlist import
  std::map<std::string, Channel> channels;  // channel id -> channel
  std::map<std::string, std::shared_ptr<receiver::Receiver>> receivers;
  std::optional<HlsAccess> hlsaccess;  // absent until the application fills in the defaults
  std::map<std::string, authorizer::Auth> authorizers;
  std::map<std::string, std::shared_ptr<channel::storage::Storage>> storages;
  std::optional<channel::storage::StorageCommonSettings> storage_common_settings;
};

// Keys "disable_hls", "channel_path_counter", "channels", "receivers", "hlsaccess",
// "authorizers", "storages", "storage_common_settings", each omitted when empty or absent.
void to_json(json::Value& j, const Config& c);
void from_json(const json::Value& j, Config& c);

// An edit of the configuration: changes the copy it is given and says whether it changed
// anything, or refuses with an error (then nothing changes).
using ConfigEdit = std::function<Result<bool>(Config&)>;

class Tx;
// A management change (manage.h): edits the configuration and the running objects through a Tx.
using Mutation = std::function<server::web::Status(Tx&)>;

// A running channel: a private copy of the channel's configuration taken at start, the storage
// that holds its archive (if any), its variant with the segment ring, and the receiver that feeds
// the variant through a segmenter: the configured one, or one of its backups after a switch.
// The members are changed with the manager's lockChannels_ held exclusively; the active
// receiver's id and the switch count may also be read without it.
struct channelInstance {
  Channel config;
  std::shared_ptr<channel::storage::Storage> storage;
  std::shared_ptr<channel::Variant> variant;
  std::shared_ptr<receiver::Receiver> r;
  // The output time line the channel's segmenters continue across a change of receiver.
  std::shared_ptr<channel::segmenter::Continuity> continuity =
      std::make_shared<channel::segmenter::Continuity>();
  // Raised by every management change of the running channel; the failover supervisor starts
  // afresh when it sees a new value.
  uint64_t generation = 0;
  // Switches between the receiver and its backups made by the failover supervisor.
  std::atomic<uint64_t> switches{0};

  // Creates the variant (with the archive when there is a storage) and attaches a segmenter on
  // it to the receiver.
  Status start(const std::string& key);
  // Detaches the segmenter (its unfinished segment is dropped) and closes the archive.
  void stop();
  // Moves the running channel to another receiver; the variant, its numbering and its archive
  // stay. Without a new receiver only the old one is detached.
  Status changeReceiver(const std::string& receiver_id, std::shared_ptr<receiver::Receiver> next);
  // Moves the channel to receiver `receiver_id` for a failover: as changeReceiver, but the
  // configuration (config.receiver, the primary) stays, and so does the generation. When the new
  // receiver refuses, the channel goes back to the one it had.
  Status switchSource(const std::string& receiver_id, std::shared_ptr<receiver::Receiver> next);
  // Takes the backups and failover times of `next` (a management change).
  void updateInputs(const Channel& next);
  // True when `next` differs from the running configuration in its inputs only: the receiver,
  // the backups and the failover times (the address, programme-guide fields and index name are
  // not compared).
  bool IsOnlyReceiverChanged(const Channel& next) const;
  // The id of the receiver that feeds the channel now.
  std::string ActiveReceiver() const;

 private:
  Status attach(const std::string& receiver_id, std::shared_ptr<receiver::Receiver> next);
  void setActive(const std::string& receiver_id);

  mutable std::mutex activeMu_;  // a leaf lock
  std::string active_;           // guarded by activeMu_
};

// Whether a change of the running channel's inputs to those of `next` must move it: the
// configured receiver changed, or the receiver in use is neither next's receiver nor a backup.
bool NeedsMove(const channelInstance& inst, const Channel& next);

// Reads the machine's available memory in bytes (tests replace it).
using MemoryReader = std::function<Result<uint64_t>()>;

// Viewers are refused below this much available memory.
inline constexpr uint64_t kMinAvailableMemory = 524287999;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Config config = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Configuration ----
  // A copy of the configuration as it stands.
  Config Snapshot() const;
  // Applies `edit` to a copy of the configuration through the apply path (SetApply; without one,
  // in memory only), then brings the running channels in line: a running channel whose
  // configuration changed is moved to its new receiver when only that changed, else stopped; an
  // enabled channel that does not run is started (a failure is logged "[<id>] <error>"); the
  // ott server's routes are rebuilt when a channel started or stopped. The running channels are
  // only adjusted while the manager runs (between InitializeChannels and Stop); receivers are
  // not started or stopped here. Returns the edit's error or the apply path's.
  Status Change(const ConfigEdit& edit);
  // The path changes take; the application sets it once the file is loaded and upgraded.
  void SetApply(ApplyFunc apply);
  // Runs one management change (see manage.h): the mutation's refusal, 500 "Internal Server
  // Error" when the file cannot be written (the change and its effects are taken back), or
  // success. The ott server's routes are rebuilt afterwards when a channel started or stopped.
  server::web::Status Manage(const Mutation& mutate);

  // ---- Run time ----
  // Applies the process-wide HLS settings (disk threshold, pause storage duration, segment
  // duration, segment playlist count) and starts every enabled receiver.
  void StartReceivers();
  // Starts the channels, registers the viewer routes on the ott server and starts it.
  void Start(server::Manager& servers, ApplyFunc apply = {});
  // Creates the run-time state, starts the session purge task (unless HLS is disabled) and every
  // enabled channel. A channel that fails is logged and the others start all the same.
  // `apply`, when given, becomes the path of later changes.
  void InitializeChannels(ApplyFunc apply = {});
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

  // Starts `key` with `channel` (which need not be the configured one) unless it runs already;
  // and stops it if it runs. Neither changes the configuration.
  Status StartChannel(const std::string& key, const Channel& channel);
  void StopChannel(const std::string& key);

  // One pass of the failover supervisor at `now`: every running channel with backups is
  // judged on its receivers' readings and switched when its active source has delivered no
  // media for its failover time, or back to its primary once that has run cleanly for its
  // failback time. Skipped when a management change holds the channels (the next pass judges).
  // Run every kFailoverTick after Start while a running channel has backups; tests call it
  // with their own clock.
  void FailoverTick(std::chrono::steady_clock::time_point now);
  // Whether the periodic failover pass is armed, and how many passes it has made.
  bool FailoverTickArmed() const;
  uint64_t FailoverPasses() const { return failoverPasses_.load(std::memory_order_relaxed); }

  // Archive depth of a channel: its own hours, else its storage's; 0 without a usable storage.
  std::chrono::nanoseconds storageDepth(const Channel& channel);

 private:
  friend void to_json(json::Value& j, const Manager& m);
  friend void from_json(const json::Value& j, Manager& m);
  friend class Tx;

  // Starting and stopping one channel; the caller holds lockChannels_ exclusively and has made
  // sure the channel is stopped (start) or running (stop). The receiver and the storage are
  // looked up in `from` (the configuration by default).
  Status startChannel(const std::string& key, const Channel& channel);
  Status startChannel(const std::string& key, const Channel& channel, const Config& from);
  void stopChannel(const std::string& key, channelInstance& instance);
  // Prepares the archive of a configured channel (also for a disabled one); the caller holds
  // lockChannels_.
  void initStorageInfo(const std::string& key);
  // Brings the running channels in line with the configuration after a change from `before`.
  void reconcile(const Config& before);
  // Drops what the process keeps about channels that were in `before` and are no more (their
  // health timeline, their archive's write history), so that a channel made again under the same
  // id starts with none. Called once a change is written and its channels were stopped.
  void forgetRemoved(const Config& before);

  // The caller holds lockChannels_ exclusively.
  void RegisterOttPlaylistHandler(server::web::App& app,
                                  const std::map<std::string, std::map<std::string, Channel>>& groups);
  // A shared pointer to this manager for handlers that may outlive a request.
  std::shared_ptr<Manager> Shared();
  void enableHls();
  void purgeLoop(std::stop_token stop);
  void freeMemory();

  mutable std::shared_mutex lockChannels_;
  mutable std::shared_mutex lockStorages_;
  mutable std::shared_mutex lockAuthorizers_;
  // Guarded as its header says: channels, receivers and the plain values by lockChannels_,
  // storages by lockStorages_, authorizers by lockAuthorizers_; replaced as a whole only with
  // all three held exclusively.
  Config config_;
  ApplyFunc apply_;  // guarded by lockChannels_
  // Changed with lockChannels_ held exclusively and activeMu_ held; read under either. Viewers
  // take only activeMu_, a leaf lock never held across a start or stop.
  std::map<std::string, std::shared_ptr<channelInstance>> activeChannels_;
  mutable std::mutex activeMu_;
  bool running_ = false;  // between InitializeChannels and Stop; guarded by lockChannels_
  std::shared_ptr<SessionTable> sessions_;
  std::stop_source stop_;
  std::jthread purge_;
  std::function<void()> restartWebApp_;
  MemoryReader memoryReader_;
  std::mutex freeMemoryMu_;  // one memory return at a time
  // Every kIdleMemoryReturn: the segment blocks nobody took since the previous pass and the
  // allocator's free pages go back to the system, so that what a past peak of viewers or
  // channel changes left resident does not stay with the process for months.
  static constexpr std::chrono::seconds kIdleMemoryReturn{30};
  void returnIdleMemory();
  // Arms the periodic failover pass once Start has run, unless it is armed: called wherever a
  // running channel gains backups, with lockChannels_ held. The pass disarms itself when it
  // finds no running channel with backups, so a service without backups has no tick at all.
  void armFailover();
  // The periodic pass: FailoverTick, then the disarm check, both under lockChannels_.
  void failoverPass();
  // Whether a running channel has backups; the caller holds lockChannels_.
  bool anyBackups() const;
  // FailoverTick's work; the caller holds lockChannels_ exclusively.
  void failoverTickLocked(std::chrono::steady_clock::time_point now);
  // The failover supervisor's state per running channel with backups; guarded by lockChannels_.
  std::map<std::string, SupervisedChannel> failover_;
  // Samples the archives' byte totals for the storage forecast; last, so it is cancelled first.
  base::Timer::Handle forecastTick_;
  // Runs the failover supervisor while it has work; cancelled first with the forecast tick.
  // Taken after lockChannels_, never before it.
  mutable std::mutex failoverArmMu_;
  bool failoverAuto_ = false;         // Start ran and Stop did not; guarded by failoverArmMu_
  base::Timer::Handle failoverTick_;  // guarded by failoverArmMu_
  std::atomic<uint64_t> failoverPasses_{0};
  // Gives idle memory back to the system (returnIdleMemory); cancelled first with the others.
  base::Timer::Handle memoryTick_;
};

// The configuration's codec, read under the manager's reader locks.
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::ott
