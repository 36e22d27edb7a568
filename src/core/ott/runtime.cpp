// The OTT manager's run time: process-wide HLS settings, receivers, channel instances, the
// session purge task and the memory guard.

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/events/events.h"
#include "base/log.h"
#include "base/proc.h"
#include "channel/segment/block_pool.h"
#include "channel/segment/duration.h"
#include "channel/segmenter/segmenter.h"
#include "channel/storage/local/local_instance.h"
#include "core/ott/authorizer/authorizer.h"
#include "core/ott/manager.h"
#include "core/ott/pause_duration.h"
#include "core/ott/storage_forecast.h"
#include "core/segmon/segmon.h"
#include "receiver/input/input.h"

namespace vexa::core::ott {

namespace {

// Time between two session purges in purgeLoop; a stop request ends the wait early. The first
// purge runs one interval after the task starts, not at once.
constexpr auto kPurgeInterval = std::chrono::seconds(120);
// Bounds checked by UpdateSegmentDuration and UpdateSegmentPlaylistCount. Both ends are accepted:
// 2 and 30 pass, 1 and 31 are refused.
constexpr int64_t kMinSegmentDuration = 2;
constexpr int64_t kMaxSegmentDuration = 30;
constexpr int64_t kMinSegmentPlaylistCount = 3;
constexpr int64_t kMaxSegmentPlaylistCount = 15;

// Hands back the read error unchanged, or only the available figure of the virtual memory reading.
Result<uint64_t> ReadAvailableMemory() {
  Result<base::VirtualMemory> vm = base::ReadVirtualMemory();
  if (!vm.ok()) return vm.error();
  return vm->available;
}

// The guard runs on every segment request; the kernel's figure is read at most once a second
// and shared by all of them.
Result<uint64_t> CachedAvailableMemory() {
  // State shared by every caller and guarded by mu. readAt starts default-constructed, so an epoch
  // count of zero means nothing has been read yet.
  static std::mutex mu;
  static std::chrono::steady_clock::time_point readAt;
  // The first call always reads before returning, so this placeholder error is replaced before
  // anyone sees it.
  static Result<uint64_t> last = Error("not read yet");
  // Taken before the lock. A caller that waited may find a readAt later than its own now; the
  // difference is then negative, below one second, and the cached value is returned.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  // Example: a read at t=0 serves calls at 0.4 s and 0.9 s, and a call at 1.0 s reads again. A
  // failed read is cached for the same second as a good one.
  if (readAt.time_since_epoch().count() == 0 || now - readAt >= std::chrono::seconds(1)) {
    last = ReadAvailableMemory();
    readAt = now;
  }
  return last;
}

// A channel's archive depth: its own hours, or its storage's when it gives none.
std::chrono::nanoseconds ArchiveDepth(const Channel& ch, const channel::storage::Storage& storage) {
  // Both figures count hours, and zero on the channel means "inherit". A channel with 6 gives 6 h.
  // A channel with 0 on a storage with 24 gives 24 h.
  return std::chrono::hours(ch.duration != 0 ? ch.duration : storage.duration);
}

}  // namespace

// True when the configured primary changed, or when the receiver in use is neither the new primary
// nor one of its backups. Example: primary A running on backup B, and the new configuration keeps
// A but drops B, gives true. If B stays a backup, the channel stays on it.
bool NeedsMove(const channelInstance& inst, const Channel& next) {
  if (next.receiver != inst.config.receiver) return true;
  const std::string active = inst.ActiveReceiver();
  return active != next.receiver &&
         std::find(next.backups.begin(), next.backups.end(), active) == next.backups.end();
}

// ---- channel instance ----

Status channelInstance::start(const std::string& key) {
  // Each start builds a fresh variant for the key. The storage is attached with the configured
  // hours as they stand, which may be zero.
  variant = channel::NewVariant(key);
  if (storage) variant->UseStorage(storage.get(), static_cast<int>(config.duration));
  auto segmenter = channel::segmenter::NewSegmenter(variant);
  segmenter->UpdateStreamName(config.name);
  // continuity is the instance's own, so any later attach that shares it continues the same
  // timestamps.
  segmenter->UseContinuity(continuity);
  // On failure nothing keeps a half-built channel. The variant lets go of its storage, and both it
  // and the receiver pointer are dropped, so stop() afterwards has nothing to do.
  transport::stream::OutputWriter holder(segmenter);
  if (Status s = r->AttachOuputWriter(holder); !s.ok()) {
    // Nothing was attached; the archive the variant opened is closed again.
    variant->UseStorage(nullptr, 0);
    variant.reset();
    r.reset();
    return Error::Wrap("error in channel receiver", s.error());
  }
  // Set only after a successful attach, so ActiveReceiver starts out as the configured primary.
  setActive(config.receiver);
  return Ok();
}

// The receiver is detached before the variant drops its storage, so no segment is written into an
// archive being closed. Clearing both pointers makes a second stop a no-op.
void channelInstance::stop() {
  if (r) (void)r->DetachOuputWriter();
  if (variant) variant->UseStorage(nullptr, 0);
  r.reset();
  variant.reset();
}

// The old receiver is detached first. Monitor, timeline and active id move to receiver_id even
// when next is null; in that case the call returns Ok with nothing attached.
Status channelInstance::attach(const std::string& receiver_id, std::shared_ptr<receiver::Receiver> next) {
  if (r) (void)r->DetachOuputWriter();
  // From now on the channel's input is the new receiver, or none when there is no such
  // receiver: the monitor judges it on that id either way.
  if (variant) {
    segmon::ProcessMonitor().MoveVariant(variant->Path(), receiver_id);
    base::events::Timeline::Process().Feed(receiver_id, variant->Path());
  }
  setActive(receiver_id);
  if (!next) return Ok();
  // A new segmenter on the same variant: the segment numbering carries on from the old input.
  auto segmenter = channel::segmenter::NewSegmenter(variant);
  segmenter->UpdateStreamName(config.name);
  // The new input's timestamps continue the channel's output where its last segment ended.
  segmenter->UseContinuity(continuity);
  // r takes the new receiver before the attach, so on failure it already points at next.
  // switchSource keeps its own copy of the previous receiver to go back to.
  r = std::move(next);
  transport::stream::OutputWriter holder(segmenter);
  if (Status s = r->AttachOuputWriter(holder); !s.ok())
    return Error::Wrap("error in channel receiver", s.error());
  return Ok();
}

Status channelInstance::changeReceiver(const std::string& receiver_id,
                                       std::shared_ptr<receiver::Receiver> next) {
  // Bumping generation makes the failover pass rebuild this channel's supervision state on its
  // next run.
  ++generation;
  // Read before next is moved into attach.
  const bool found = next != nullptr;
  if (Status s = attach(receiver_id, std::move(next)); !s.ok()) return s;
  // Only a receiver that was found and attached becomes the configured one. A failed attach, or a
  // null receiver, leaves the old id in config. The test's "never" case stays on "spare".
  if (found) config.receiver = receiver_id;
  return Ok();
}

Status channelInstance::switchSource(const std::string& receiver_id,
                                     std::shared_ptr<receiver::Receiver> next) {
  // A failover switch: config.receiver and generation stay as they are. If attaching next fails,
  // the previous receiver is attached again under its old id; that result is ignored and the first
  // error is returned.
  const std::string was = ActiveReceiver();
  std::shared_ptr<receiver::Receiver> previous = r;
  Status s = attach(receiver_id, std::move(next));
  if (!s.ok() && previous) (void)attach(was, previous);
  return s;
}

// Copies only the backup list and its two timers. The primary is moved by changeReceiver. The
// generation bump resets supervision as in changeReceiver.
void channelInstance::updateInputs(const Channel& next) {
  ++generation;
  config.backups = next.backups;
  config.failover_after = next.failover_after;
  config.failback_after = next.failback_after;
}

// True when at least one input field differs and every listed running setting is equal. Fields
// outside both lists, such as address, logo or index, neither count as a change nor block this.
// Example: a new receiver together with a new name gives false.
bool channelInstance::IsOnlyReceiverChanged(const Channel& next) const {
  const bool inputs = next.receiver != config.receiver || next.backups != config.backups ||
                      next.failover_after != config.failover_after ||
                      next.failback_after != config.failback_after;
  return inputs && next.enable == config.enable && next.name == config.name &&
         next.storage == config.storage && next.duration == config.duration &&
         next.authorizer == config.authorizer && next.media_access == config.media_access &&
         next.vod_access == config.vod_access;
}

std::string channelInstance::ActiveReceiver() const {
  // The active id is read by the failover pass and written by attach, possibly from different
  // threads.
  std::lock_guard lock(activeMu_);
  return active_;
}

void channelInstance::setActive(const std::string& receiver_id) {
  std::lock_guard lock(activeMu_);
  active_ = receiver_id;
}

// ---- manager ----

Manager::Manager(Config config) : config_(std::move(config)), memoryReader_(CachedAvailableMemory) {
  // The receivers' demuxers judge frame durations against the channels' segment length.
  receiver::input::SetSegmentDurationSource([] { return channel::segment::GetSegmentDuration(); });
  // The receivers count their bytes in the process monitor's counters.
  receiver::input::SetCounterSource(
      [](const std::string& receiver_id) { return segmon::ProcessMonitor().CounterFor(receiver_id); });
  // The session table asks the memory guard before it opens a session, so viewers are refused
  // while memory is short. The hook captures this, and the manager owns the table.
  SessionTableOptions options;
  options.enough_memory = [this] { return IsEnoughMemoryFor(); };
  sessions_ = std::make_shared<SessionTable>(std::move(options));
}

Manager::~Manager() {
  // Ends any Authorize wait on this token. purge_, a std::jthread, requests its own stop and joins
  // when it is destroyed.
  stop_.request_stop();
}

Config Manager::Snapshot() const {
  // Shared locks in the same order Change takes its exclusive ones (channels, storages,
  // authorizers), so the two never deadlock. The caller gets its own copy.
  std::shared_lock channels(lockChannels_);
  std::shared_lock storages(lockStorages_);
  std::shared_lock authorizers(lockAuthorizers_);
  return config_;
}

void Manager::SetApply(ApplyFunc apply) {
  // apply_ is guarded by lockChannels_.
  std::unique_lock lock(lockChannels_);
  apply_ = std::move(apply);
}

// The edit runs on a copy under all three exclusive locks. A failed or no-op edit leaves config_
// untouched. On success the old configuration is kept in before, so undo can restore it and then
// can reconcile against it. apply decides when each part runs.
Status Manager::Change(const ConfigEdit& edit) {
  config::Change change = [&]() -> Result<config::Applied> {
    std::unique_lock channels(lockChannels_);
    std::unique_lock storages(lockStorages_);
    std::unique_lock authorizers(lockAuthorizers_);
    Config next = config_;
    Result<bool> changed = edit(next);
    if (!changed.ok()) return changed.error();
    // Nothing to undo or reconcile: the test's "edit that changes nothing" keeps the same instance
    // and rebuilds nothing.
    if (!*changed) return config::Applied{.undo = {}, .then = {}, .changed = false};
    // Installs next and yields the old configuration in one step.
    auto before = std::make_shared<Config>(std::exchange(config_, std::move(next)));
    return config::Applied{.undo =
                               [this, before] {
                                 std::unique_lock c(lockChannels_);
                                 std::unique_lock s(lockStorages_);
                                 std::unique_lock a(lockAuthorizers_);
                                 config_ = *before;
                               },
                           .then =
                               [this, before] {
                                 // Both compare the new configuration with before. Channels are
                                 // brought in line first, then the histories of deleted keys are
                                 // dropped.
                                 reconcile(*before);
                                 forgetRemoved(*before);
                               },
                           .changed = true};
  };
  // Copied under a shared lock and called after it is released, since the change itself takes
  // lockChannels_ exclusively.
  ApplyFunc apply;
  {
    std::shared_lock lock(lockChannels_);
    apply = apply_;
  }
  return apply ? apply(change) : config::ApplyInMemory(change);
}

void Manager::forgetRemoved(const Config& before) {
  // Keys present before and gone now are collected under the shared lock. Their timeline and write
  // history are forgotten after the lock is released.
  std::vector<std::string> gone;
  {
    std::shared_lock lock(lockChannels_);
    for (const auto& [key, ch] : before.channels)
      if (!config_.channels.contains(key)) gone.push_back(key);
  }
  for (const std::string& key : gone) {
    base::events::Timeline::Process().Forget(key);
    WriteHistory::Process().Forget(key);
  }
}

// Visits the union of old and new keys. Unchanged channels are skipped, and a running channel
// whose inputs alone changed keeps its instance. Anything else is stopped, then started again if
// it still exists and is enabled. The web app is rebuilt once per call, after the lock is
// released, if anything stopped or started. Until Start and after Stop, running_ is false and only
// the configuration changes.
void Manager::reconcile(const Config& before) {
  bool rebuild = false;
  {
    std::unique_lock lock(lockChannels_);
    if (!running_) return;
    std::set<std::string> keys;
    for (const auto& [key, ch] : before.channels) keys.insert(key);
    for (const auto& [key, ch] : config_.channels) keys.insert(key);
    for (const std::string& key : keys) {
      auto was = before.channels.find(key);
      auto now = config_.channels.find(key);
      const bool existed = was != before.channels.end();
      const bool exists = now != config_.channels.end();
      if (existed && exists && was->second == now->second) continue;
      bool stopped = false;
      if (auto it = activeChannels_.find(key); it != activeChannels_.end()) {
        std::shared_ptr<channelInstance> inst = it->second;
        // A channel that is not running, because it was disabled or failed to start, skips this
        // and goes straight to the start path below.
        if (exists && inst->IsOnlyReceiverChanged(now->second)) {
          // The variant, its numbering and its archive stay; only the input moves, and only
          // when the configured receiver changed or the one in use is no input any more.
          if (NeedsMove(*inst, now->second)) {
            auto r = config_.receivers.find(now->second.receiver);
            // An unknown receiver id gives null. changeReceiver then points the monitor at that id
            // with no input attached, and config.receiver keeps the old id.
            std::shared_ptr<receiver::Receiver> next = r == config_.receivers.end() ? nullptr : r->second;
            if (Status s = inst->changeReceiver(now->second.receiver, next); !s.ok())
              log::Printf("[{}] {}", key, s.error().Text());
          }
          // Copies the backups and timers even when the input did not move. Its generation bump
          // restarts supervision with the new plan.
          inst->updateInputs(now->second);
          // A no-op when the tick is already armed or failover is not in automatic mode.
          if (!now->second.backups.empty()) armFailover();
          continue;
        }
        stopChannel(key, *inst);
        stopped = true;
        rebuild = true;
      }
      if (!exists) continue;
      // Run for every key that still exists, enabled or not, so the archive knows of disabled
      // channels too.
      initStorageInfo(key);
      if (!now->second.enable) continue;
      if (Status s = startChannel(key, now->second); !s.ok()) {
        log::Printf("[{}] {}", key, s.error().Text());
        continue;
      }
      // Only a channel this pass stopped reports a restart. A fresh start reports just the start
      // event from startChannel.
      if (stopped)
        base::events::Timeline::Process().Channel(key, base::events::Kind::kChannelRestarted,
                                                  "configuration changed");
      rebuild = true;
    }
  }
  if (rebuild) RestartWebApp();
}

void Manager::StartReceivers() {
  // The process-wide settings come from a snapshot and are set before any receiver starts.
  Config settings = Snapshot();
  if (settings.storage_common_settings)
    channel::storage::local::SetDiskSpaceThresholdMB(
        settings.storage_common_settings->disk_space_threshold_mb);
  if (settings.hlsaccess) {
    InitializePauseStorageDuration(settings.hlsaccess->pause_storage_duration);
    channel::segment::InitializeSegmentDuration(static_cast<int>(settings.hlsaccess->segment_duration));
    channel::SetSegmentPlaylistCount(static_cast<int32_t>(settings.hlsaccess->segment_playlist_count));
  }
  std::unique_lock lock(lockChannels_);
  // Each enabled receiver learns its map key as its id. Null or disabled entries stay stopped.
  for (auto& [id, r] : config_.receivers) {
    if (!r || !r->enable) continue;
    r->ReceiverID = id;
    // A receiver that cannot start reports it in its own log line and stays stopped.
    (void)r->Start();
  }
}

void Manager::StopReceivers() {
  std::shared_lock lock(lockChannels_);
  for (auto& [id, r] : config_.receivers) {
    // Only enabled receivers are stopped; disabled ones were never started by StartReceivers.
    if (r && r->enable) (void)r->Stop();
  }
}

void Manager::StopReceiver(const std::string& id) {
  std::shared_lock lock(lockChannels_);
  auto it = config_.receivers.find(id);
  if (it != config_.receivers.end() && it->second) (void)it->second->Stop();
}

void Manager::Start(server::Manager& servers, ApplyFunc apply) {
  // Channels and the purge task come first. The timers follow, and the web server starts last,
  // once handlers are registered. When servers has no OTT server, the handlers and web-app
  // restarts are skipped.
  InitializeChannels(std::move(apply));
  forecastTick_ = base::Timer::Shared().Every(WriteHistory::kSpacing, [this] {
    // Every storage is sampled each WriteHistory::kSpacing. Keys seen in any storage are kept;
    // history for all other keys is dropped.
    std::set<std::string> archives;
    for (const auto& [id, storage] : Snapshot().storages) {
      if (!storage) continue;
      const channel::storage::StorageStats stats = storage->stats();
      WriteHistory::Process().Sample(stats);
      for (const auto& [key, archive] : stats.channels) archives.insert(key);
    }
    // Archives of deleted channels and removed storages leave no history behind.
    WriteHistory::Process().Retain(archives);
  });
  {
    // Held while arming, as every change that brings backups does, so failoverPass cannot cancel
    // between this look and the arm.
    std::shared_lock lock(lockChannels_);
    {
      std::lock_guard arm(failoverArmMu_);
      failoverAuto_ = true;
    }
    if (anyBackups()) armFailover();
  }
  memoryTick_ = base::Timer::Shared().Every(kIdleMemoryReturn, [this] { returnIdleMemory(); });
  // Until this point restartWebApp_ is empty and RestartWebApp does nothing.
  std::shared_ptr<server::Server> ott = servers.Ott();
  if (!ott) return;
  RegisterOttHandlers(*ott->WebApp());
  ott->Start();
  std::weak_ptr<server::Server> weak = ott;
  // A weak pointer, so the callback does not keep the server alive. Once the server is gone the
  // restart quietly does nothing.
  restartWebApp_ = [weak] {
    if (auto s = weak.lock()) s->Restart();
  };
}

// Arms only between Start and Stop (failoverAuto_) and never twice. Callers may hold lockChannels_
// when they get here, so that lock always comes before failoverArmMu_.
void Manager::armFailover() {
  std::lock_guard arm(failoverArmMu_);
  if (!failoverAuto_ || failoverTick_.Active()) return;
  failoverTick_ = base::Timer::Shared().Every(kFailoverTick, [this] { failoverPass(); });
}

// Reads activeChannels_ without activeMu_; called with lockChannels_ held, as failoverPass and
// Start do.
bool Manager::anyBackups() const {
  return std::any_of(activeChannels_.begin(), activeChannels_.end(),
                     [](const auto& a) { return !a.second->config.backups.empty(); });
}

bool Manager::FailoverTickArmed() const {
  std::lock_guard arm(failoverArmMu_);
  return failoverTick_.Active();
}

void Manager::failoverPass() {
  // Counted even when the pass is skipped, so tests can wait for passes to happen.
  failoverPasses_.fetch_add(1, std::memory_order_relaxed);
  // Never waits for a management change: the change resets what it touches, and the next
  // pass judges the channels as they are then.
  std::unique_lock lock(lockChannels_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  failoverTickLocked(std::chrono::steady_clock::now());
  // The tick stays armed while the manager runs and any running channel has backups. Otherwise the
  // pass disarms itself.
  if (running_ && anyBackups()) return;
  // Decided under lockChannels_, which every change that brings backups holds while it arms
  // the pass again: no change can slip between this look and the cancel.
  std::lock_guard arm(failoverArmMu_);
  failoverTick_.Cancel();  // on the timer's thread: this call ends, and there is no next one
}

// The same work as a timed pass for a given time, without the disarm step; it too gives up when a
// change holds the lock.
void Manager::FailoverTick(std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(lockChannels_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  failoverTickLocked(now);
}

// First drops supervision for channels that stopped, were replaced, or lost their backups. Then it
// reads each input of every running channel with backups and lets its state decide on a switch. A
// failed switch is logged and the state is not told, so a later pass judges afresh.
void Manager::failoverTickLocked(std::chrono::steady_clock::time_point now) {
  if (!running_) return;
  for (auto it = failover_.begin(); it != failover_.end();) {
    auto inst = it->second.instance.lock();
    auto active = activeChannels_.find(it->first);
    if (!inst || active == activeChannels_.end() || active->second != inst || inst->config.backups.empty()) {
      it = failover_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, inst] : activeChannels_) {
    if (inst->config.backups.empty()) continue;
    SupervisedChannel& sup = failover_[key];
    // A new entry, a replaced instance, or a bumped generation (changeReceiver, updateInputs)
    // resets the state to the current plan, the receiver in use and now.
    if (!sup.state || sup.instance.lock() != inst || sup.generation != inst->generation) {
      sup.instance = inst;
      sup.generation = inst->generation;
      sup.state.emplace(PlanOf(inst->config), inst->ActiveReceiver(), now);
    }
    std::map<std::string, SourceReading> readings;
    // Receivers missing from the configuration, or null, leave no entry in readings.
    auto read = [&](const std::string& id) {
      auto r = config_.receivers.find(id);
      if (r == config_.receivers.end() || !r->second) return;
      SourceReading reading;
      reading.running = r->second->RunState().Running();
      std::shared_ptr<transport::stream::OutputWriter> out = r->second->RunState().Output();
      // Up only when the receiver has an output writer that is not flagged as source-down.
      reading.up = out && !out->SourceDown.load(std::memory_order_relaxed);
      // The same per-receiver counters the receivers write into, through the source set in the
      // constructor.
      reading.bytes = segmon::ProcessMonitor().CounterFor(id)->bytes.load(std::memory_order_relaxed);
      readings[id] = reading;
    };
    read(inst->config.receiver);
    for (const std::string& id : inst->config.backups) read(id);
    std::optional<SourceSwitch> sw = sup.state->Observe(now, readings);
    if (!sw) continue;
    auto r = config_.receivers.find(sw->to);
    // A target that is no longer configured is skipped for this pass.
    if (r == config_.receivers.end() || !r->second) continue;
    if (Status s = inst->switchSource(sw->to, r->second); !s.ok()) {
      log::Printf("[{}] source switch from {} to {} failed: {}", key, sw->from, sw->to, s.error().Text());
      continue;
    }
    // Only a switch that succeeded is recorded: the state, the instance's counter, the log and the
    // timeline all see it.
    sup.state->Switched(sw->to, now);
    inst->switches.fetch_add(1, std::memory_order_relaxed);
    log::Printf("[{}] source switched from {} to {}: {}", key, sw->from, sw->to, sw->reason);
    base::events::Timeline::Process().Channel(key, base::events::Kind::kSourceSwitched,
                                              fmt::format("from {} to {}: {}", sw->from, sw->to, sw->reason));
  }
}

void Manager::RestartWebApp() {
  if (restartWebApp_) restartWebApp_();
}

void Manager::InitializeChannels(ApplyFunc apply) {
  // A null apply keeps the one already set; Change then falls back to ApplyInMemory if none was
  // ever set.
  if (apply) SetApply(std::move(apply));
  bool disable_hls = false;
  {
    std::unique_lock lock(lockChannels_);
    // With no HLS section, one is created with a 2-second segment duration.
    if (!config_.hlsaccess) {
      config_.hlsaccess.emplace();
      config_.hlsaccess->segment_duration = 2;
    }
    disable_hls = config_.disable_hls;
  }
  // Started outside the lock; disable_hls leaves the purge task off.
  if (!disable_hls) enableHls();

  std::unique_lock lock(lockChannels_);
  {
    std::lock_guard active(activeMu_);
    // The map is emptied under activeMu_, since viewers read it under that lock alone.
    activeChannels_.clear();
  }
  // Set before the starts, so changes applied from here on are reconciled against running
  // channels.
  running_ = true;
  for (const auto& [key, ch] : config_.channels) {
    initStorageInfo(key);
    if (!ch.enable) continue;
    // One broken channel must not keep the others off the air: it is logged and left stopped.
    if (Status s = startChannel(key, ch); !s.ok()) log::Printf("[{}] {}", key, s.error().Text());
  }
}

void Manager::Stop() {
  // Ends Authorize waits first. The timers and the purge task follow, and the channels are stopped
  // last.
  stop_.request_stop();
  forecastTick_.Cancel();
  {
    base::Timer::Handle tick;
    {
      std::lock_guard arm(failoverArmMu_);
      failoverAuto_ = false;
      tick = std::move(failoverTick_);
    }
    // Outside the lock: the pass under way may be waiting for it.
    tick.Cancel();
  }
  memoryTick_.Cancel();
  if (purge_.joinable()) {
    purge_.request_stop();
    purge_.join();
  }
  std::unique_lock lock(lockChannels_);
  // With running_ false, later reconciles and failover passes leave channels alone.
  running_ = false;
  // stopChannel erases the entry, so the loop takes the first element each time and ends when the
  // map is empty. inst keeps the instance alive past the erase.
  while (!activeChannels_.empty()) {
    auto it = activeChannels_.begin();
    std::shared_ptr<channelInstance> inst = it->second;
    stopChannel(it->first, *inst);
  }
}

// Zero when the channel names no storage, or names one that is missing or null. Otherwise the
// depth follows ArchiveDepth, as in the test: 6 h from the channel, 24 h inherited.
std::chrono::nanoseconds Manager::storageDepth(const Channel& ch) {
  if (ch.storage.empty()) return std::chrono::nanoseconds(0);
  std::shared_lock lock(lockStorages_);
  auto it = config_.storages.find(ch.storage);
  if (it == config_.storages.end() || !it->second) return std::chrono::nanoseconds(0);
  return ArchiveDepth(ch, *it->second);
}

// Called with lockChannels_ held, which guards config_.channels. A channel without storage, or
// whose storage is missing, is skipped.
void Manager::initStorageInfo(const std::string& key) {
  auto it = config_.channels.find(key);
  if (it == config_.channels.end() || it->second.storage.empty()) return;
  const Channel& ch = it->second;
  std::shared_lock lock(lockStorages_);
  auto st = config_.storages.find(ch.storage);
  if (st == config_.storages.end() || !st->second) return;
  // Failures are logged by the storage; the channel then runs without its archive.
  (void)st->second->InitSegmentStorage(key, ArchiveDepth(ch, *st->second), ch.enable);
}

Status Manager::startChannel(const std::string& key, const Channel& channel) {
  return startChannel(key, channel, config_);
}

// The storage is looked up and updated before the receiver checks. The checks fail in order: an
// empty id, an id missing or null, then a disabled receiver. Only a started instance is published
// in activeChannels_ and, with backups, arms the failover tick.
Status Manager::startChannel(const std::string& key, const Channel& channel, const Config& from) {
  auto inst = std::make_shared<channelInstance>();
  inst->config = channel;
  // An empty index becomes "index", as the test expects.
  if (inst->config.index.empty()) inst->config.index = "index";
  if (!channel.storage.empty()) {
    // `from` is either the configuration, read under its lock, or a change's private copy.
    std::shared_lock lock(lockStorages_, std::defer_lock);
    // A change's private copy is reachable by no one else, so only config_ needs the lock.
    if (&from == &config_) lock.lock();
    auto it = from.storages.find(channel.storage);
    if (it != from.storages.end() && it->second) {
      inst->storage = it->second;
      inst->storage->UpdateStorageDuration(key, ArchiveDepth(channel, *it->second));
    }
  }
  if (channel.receiver.empty()) return Error("receiver is not defined");
  auto r = from.receivers.find(channel.receiver);
  if (r == from.receivers.end() || !r->second) return Error("receiver not found");
  if (!r->second->enable) return Error("receiver is disabled");
  inst->r = r->second;
  if (Status s = inst->start(key); !s.ok()) return s;
  segmon::ProcessMonitor().StartVariant(key, inst->variant, channel.receiver);
  base::events::Timeline::Process().Feed(channel.receiver, key);
  base::events::Timeline::Process().Channel(key, base::events::Kind::kChannelStarted,
                                            "receiver " + channel.receiver);
  {
    std::lock_guard active(activeMu_);
    activeChannels_[key] = std::move(inst);
  }
  if (!channel.backups.empty()) armFailover();
  return Ok();
}

// The monitor and timeline are told first. The entry then leaves the map under activeMu_, so
// ActiveChannel stops finding it. keep holds the map's reference until the stop has run outside
// that lock, so lookups do not wait on it.
void Manager::stopChannel(const std::string& key, channelInstance& instance) {
  segmon::ProcessMonitor().StopVariant(key);
  base::events::Timeline::Process().Unfeed(key);
  base::events::Timeline::Process().Channel(key, base::events::Kind::kChannelStopped, "");
  // Viewers stop finding the channel first; the stop itself (joins, archive sync) runs after.
  std::shared_ptr<channelInstance> keep;
  {
    std::lock_guard active(activeMu_);
    auto it = activeChannels_.find(key);
    if (it != activeChannels_.end()) {
      keep = std::move(it->second);
      activeChannels_.erase(it);
    }
  }
  instance.stop();
}

Status Manager::StartChannel(const std::string& key, const Channel& channel) {
  std::unique_lock lock(lockChannels_);
  // A key already running is left as it is and reports Ok, even if channel differs from its
  // running configuration.
  if (activeChannels_.contains(key)) return Ok();
  return startChannel(key, channel);
}

void Manager::StopChannel(const std::string& key) {
  std::unique_lock lock(lockChannels_);
  auto it = activeChannels_.find(key);
  if (it == activeChannels_.end()) return;
  // Copied first because stopChannel erases the map entry that owns the instance.
  std::shared_ptr<channelInstance> inst = it->second;
  stopChannel(key, *inst);
}

std::shared_ptr<channelInstance> Manager::ActiveChannel(const std::string& key) {
  // Needs only activeMu_, so these lookups do not wait on a configuration change holding
  // lockChannels_.
  std::lock_guard lock(activeMu_);
  auto it = activeChannels_.find(key);
  return it == activeChannels_.end() ? nullptr : it->second;
}

bool Manager::IsChannelActive(const std::string& key) {
  std::lock_guard lock(activeMu_);
  return activeChannels_.contains(key);
}

// Searches configured channels, enabled or not, by primary receiver only; backups are not checked.
// An empty id never matches.
bool Manager::FindChannelReceiverExceptId(const std::string& key, const std::string& receiver_id) {
  if (receiver_id.empty()) return false;
  std::shared_lock lock(lockChannels_);
  for (const auto& [k, ch] : config_.channels) {
    if (k != key && ch.receiver == receiver_id) return true;
  }
  return false;
}

// ---- process-wide settings ----

Status Manager::UpdateSegmentDuration(int64_t seconds) {
  if (seconds < kMinSegmentDuration || seconds > kMaxSegmentDuration)
    return Error("segment duration must be between 2 and 30 seconds");
  // The monitor restarts only when the target duration actually moved.
  const auto before = channel::segment::GetTargetSegmentDuration();
  channel::segment::SetSegmentDuration(static_cast<int>(seconds));
  // The monitor's period follows the target duration.
  if (channel::segment::GetTargetSegmentDuration() != before)
    segmon::ProcessMonitor().RestartSegmentMonitor();
  return Ok();
}

Status Manager::UpdateSegmentPlaylistCount(int64_t count) {
  if (count < kMinSegmentPlaylistCount || count > kMaxSegmentPlaylistCount)
    return Error("segment Playlist count must be between 3 and 15");
  // A value in range replaces the process-wide count at once. The test's last accepted value, 15,
  // is still in force afterwards.
  channel::SetSegmentPlaylistCount(static_cast<int32_t>(count));
  return Ok();
}

Status Manager::UpdatePauseStorageDuration(int64_t minutes) {
  // Zero and negative minutes are refused. A positive value is set, then pushed into existing
  // sessions: a session made under 30 minutes drops to 1.
  if (minutes <= 0) return Error("pause storage duration must be more than 1 minute");
  SetPauseStorageDuration(minutes);
  sessions_->UpdatePauseDurationSessions();
  return Ok();
}

// ---- sessions ----

void Manager::enableHls() {
  // Idempotent: a second call while the task runs does nothing.
  if (purge_.joinable()) return;
  // Stop and the destructor end the task through its own stop token.
  purge_ = std::jthread([this](std::stop_token stop) { purgeLoop(stop); });
}

void Manager::purgeLoop(std::stop_token stop) {
  // Local mutex and condition variable, used only for a timed wait that a stop request can
  // interrupt.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Wakes only when cancelled, or after the interval.
    (void)cv.wait_for(lock, stop, kPurgeInterval, [] { return false; });
    if (stop.stop_requested()) break;
    sessions_->PurgeSessions(std::chrono::system_clock::now());
  }
}

// ---- memory guard ----

uint64_t Manager::AvailableMemory() {
  // An unreadable figure is logged and reported as 0, which the guard treats as not enough.
  Result<uint64_t> avail = memoryReader_();
  if (!avail.ok()) {
    log::Printf("Error getting available memory: {}", avail.error().Text());
    return 0;
  }
  return *avail;
}

bool Manager::IsEnoughMemoryFor() {
  // Strictly above the threshold: exactly the threshold is refused. Every refusal tries to give
  // memory back.
  if (AvailableMemory() > kMinAvailableMemory) return true;
  log::Stdout("Not enough memory for...");
  freeMemory();
  return false;
}

void Manager::freeMemory() {
  // One return at a time: a crowd of refused viewers must not all trim at once.
  std::unique_lock lock(freeMemoryMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Pool blocks are released first, then malloc_trim(0) asks the C library to return free heap
  // memory to the system.
  channel::segment::BlockPool::Global().Trim();
  malloc_trim(0);
}

void Manager::returnIdleMemory() {
  // The periodic counterpart of freeMemory, trimming only idle pool blocks. It shares
  // freeMemoryMu_, so the two never trim at once, and it skips its turn when a trim is under way.
  std::unique_lock lock(freeMemoryMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  channel::segment::BlockPool::Global().TrimIdle();
  malloc_trim(0);
}

// ---- authorization ----

authorizer::Action Manager::Authorize(const authorizer::Request& req, const std::string& id) {
  // The decision may wait on a back end: it works on a copy of the record, so that no change
  // of the authorizers waits for it (nor viewers behind that change).
  std::optional<authorizer::Auth> auth;
  {
    std::shared_lock lock(lockAuthorizers_);
    auto it = config_.authorizers.find(id);
    // An unknown id leaves the map empty; the test shows that request is denied. The stop token
    // lets Stop end a waiting decision.
    if (it != config_.authorizers.end()) auth = it->second;
  }
  std::map<std::string, authorizer::Auth> one;
  if (auth) one.emplace(id, std::move(*auth));
  return authorizer::Authorize(one, id, req, stop_.get_token());
}

}  // namespace vexa::core::ott
