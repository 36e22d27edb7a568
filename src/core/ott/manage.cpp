/*
 * Records a configuration change as it is made and runs it through the manager's apply step. A
 * Mutation calls Tx methods, which act on running channels, receivers and storages at once and
 * push closures onto three lists: undo_ reverses each step, discard_ removes archives created by a
 * change that failed, and later_ runs work once the change is in force. Manager::Manage runs the
 * mutation under the exclusive channel lock and moves next_ into config_. It then hands apply a
 * Change whose undo restores the earlier configuration and replays undo_, and whose then runs
 * later_.
 */
#include "core/ott/manage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "channel/storage/local/local_instance.h"

namespace vexa::core::ott {

namespace web = server::web;

namespace {

// The archive depth a channel runs with: its own hours, else the storage's.
int DepthHours(const Channel& ch, const channel::storage::Storage* storage) {
  // A channel's own nonzero hours win; otherwise the storage's. For example, duration 0 with a
  // 72-hour storage gives 72, and 48 gives 48 whatever the storage holds.
  if (ch.duration != 0 || storage == nullptr) return static_cast<int>(ch.duration);
  return storage->duration;
}

}  // namespace

// ---- reading ----

bool Tx::Running(const std::string& key) const {
  // Answers from the live instances, not from next_, so a channel stopped earlier in the same
  // change already reads as not running.
  return m_.activeChannels_.contains(key);
}

std::shared_ptr<channelInstance> Tx::Instance(const std::string& key) const {
  auto it = m_.activeChannels_.find(key);
  return it == m_.activeChannels_.end() ? nullptr : it->second;
}

std::vector<std::string> Tx::RunningOn(const std::string& receiver_id) const {
  std::vector<std::string> keys;
  for (const auto& [key, inst] : m_.activeChannels_) {
    if (inst->config.receiver == receiver_id) keys.push_back(key);
  }
  return keys;
}

// ---- channels ----

Status Tx::Start(const std::string& key, const Channel& channel) {
  // A start opens the channel's archive, creating it when it is new; a change taken back must
  // not leave a new one behind.
  std::shared_ptr<channel::storage::Storage> storage;
  std::string location;
  if (auto it = next_.storages.find(channel.storage);
      it != next_.storages.end() && it->second && it->second->local && !it->second->local->location.empty()) {
    storage = it->second;
    location = storage->local->location;
  }
  bool created = false;
  // Only an archive directory that lstat reports as missing (ENOENT) counts as created; any other
  // lstat failure or a failed directory lookup leaves it alone, so an existing archive is never
  // removed.
  if (storage) {
    Result<std::string> dir = channel::storage::local::ChannelDirectory(location, key);
    struct stat st;
    created = dir.ok() && ::lstat(dir->c_str(), &st) != 0 && errno == ENOENT;
  }
  if (Status s = m_.startChannel(key, channel, next_); !s.ok()) {
    // Only queued here; the removal runs after the locks are released, and only if the whole
    // change fails.
    if (created) discardArchive(storage, key);
    return s;
  }
  rebuild_ = true;
  // Pushed after the start succeeds, so rollback stops the instance only if it is still running
  // and then queues the same archive removal.
  undo_.push_back([this, key, created, storage] {
    if (auto inst = Instance(key)) m_.stopChannel(key, *inst);
    if (created) discardArchive(storage, key);
  });
  return Ok();
}

// discard_ runs only through runDiscard, which Manage calls when the mutation is refused or apply
// fails.
void Tx::discardArchive(const std::shared_ptr<channel::storage::Storage>& storage, const std::string& key) {
  // Outside the locks, once the change is known to be taken back.
  discard_.push_back([storage, key] {
    storage->Stop(key);
    if (Status s = channel::storage::local::RemoveArchive(storage->local->location, key); !s.ok())
      log::Printf("remove archive {}: {}", key, s.error().Text());
  });
}

void Tx::Stop(const std::string& key) {
  std::shared_ptr<channelInstance> inst = Instance(key);
  if (!inst) return;
  Channel was = inst->config;
  m_.stopChannel(key, *inst);
  rebuild_ = true;
  // Taken back with the settings it ran with, against the configuration in force then.
  undo_.push_back([this, key, was] {
    // Skips the restart when something in the rollback has already brought the channel back.
    if (Running(key)) return;
    // In Manage's undo path config_ has already been reset to the earlier copy before rollback, so
    // the restart resolves against that.
    if (Status s = m_.startChannel(key, was, m_.config_); !s.ok())
      log::Printf("{} {}", restoreLog_, s.error().Text());
  });
}

Status Tx::Move(const std::string& key, const std::string& receiver_id) {
  std::shared_ptr<channelInstance> inst = Instance(key);
  if (!inst) return Error("channel is not running");
  auto it = next_.receivers.find(receiver_id);
  // The empty-id check comes after the lookup but before its result is used, so an empty id
  // reports "receiver is not defined".
  if (receiver_id.empty()) return Error("receiver is not defined");
  if (it == next_.receivers.end() || !it->second) return Error("receiver not found");
  if (!it->second->enable) return Error("receiver is disabled");
  const std::string oldId = inst->config.receiver;
  std::shared_ptr<receiver::Receiver> oldReceiver = inst->r;
  if (Status s = inst->changeReceiver(receiver_id, it->second); !s.ok()) {
    // Back on the receiver it had, so the channel keeps its input.
    if (oldReceiver) (void)inst->changeReceiver(oldId, oldReceiver);
    return s;
  }
  // With no earlier receiver, the channel is detached with nullptr and its recorded receiver id is
  // put back by hand.
  undo_.push_back([inst, oldId, oldReceiver] {
    if (oldReceiver) {
      (void)inst->changeReceiver(oldId, oldReceiver);
    } else {
      (void)inst->changeReceiver(oldId, nullptr);
      inst->config.receiver = oldId;
    }
  });
  return Ok();
}

Status Tx::SetInputs(const std::string& key, const Channel& next) {
  std::shared_ptr<channelInstance> inst = Instance(key);
  if (!inst) return Error("channel is not running");
  // Move pushes its own undo first; rollback runs in reverse, so inputs are restored before the
  // receiver is moved back.
  if (NeedsMove(*inst, next)) {
    if (Status s = Move(key, next.receiver); !s.ok()) return s;
  }
  const Channel was = inst->config;
  inst->updateInputs(next);
  if (!next.backups.empty()) m_.armFailover();
  undo_.push_back([this, inst, was] {
    inst->updateInputs(was);
    if (!was.backups.empty()) m_.armFailover();
  });
  return Ok();
}

// ---- receivers ----

Status Tx::StartReceiver(const std::string& id) {
  auto it = next_.receivers.find(id);
  if (it == next_.receivers.end() || !it->second) return Error("receiver not found");
  std::shared_ptr<receiver::Receiver> r = it->second;
  auto was = before_->receivers.find(id);
  std::shared_ptr<receiver::Receiver> old = was == before_->receivers.end() ? nullptr : was->second;
  // Read before Start, so the undo knows whether the receiver was running beforehand.
  const bool wasRunning = r->RunState().Running();
  r->ReceiverID = id;
  Status s = r->Start();
  // Recorded even when Start fails. It restarts the earlier receiver only if the receiver was
  // running and had an earlier object; otherwise it stops r.
  undo_.push_back([r, old, wasRunning] {
    if (wasRunning && old) {
      (void)old->Start();
    } else {
      (void)r->Stop();
    }
  });
  return s;
}

void Tx::StopReceiver(const std::string& id) {
  std::shared_ptr<receiver::Receiver> r;
  // Prefers the receiver from the configuration as it was, falling back to next_ for a receiver
  // that exists only in the change.
  if (auto it = before_->receivers.find(id); it != before_->receivers.end()) r = it->second;
  if (!r) {
    if (auto it = next_.receivers.find(id); it != next_.receivers.end()) r = it->second;
  }
  // A receiver that is not running is left alone and nothing is recorded to undo.
  if (!r || !r->RunState().Running()) return;
  (void)r->Stop();
  undo_.push_back([r] { (void)r->Start(); });
}

// ---- storages ----

void Tx::SwitchStorage(const std::string& id, const std::shared_ptr<channel::storage::Storage>& storage) {
  for (const auto& [key, inst] : m_.activeChannels_) {
    // Affects only running channels bound to this storage id that have a variant.
    if (inst->config.storage != id || !inst->variant) continue;
    std::shared_ptr<channel::storage::Storage> old = inst->storage;
    inst->variant->UseStorage(storage.get(), static_cast<int>(inst->config.duration));
    // A null storage detaches the archive: depth zero and the channel's storage id cleared, which
    // the undo restores from id.
    inst->variant->SetStorageDuration(storage ? std::chrono::hours(DepthHours(inst->config, storage.get()))
                                              : std::chrono::nanoseconds(0));
    inst->storage = storage;
    if (!storage) inst->config.storage.clear();
    undo_.push_back([inst, old, id] {
      inst->variant->UseStorage(old.get(), static_cast<int>(inst->config.duration));
      inst->variant->SetStorageDuration(old ? std::chrono::hours(DepthHours(inst->config, old.get()))
                                            : std::chrono::nanoseconds(0));
      inst->storage = old;
      inst->config.storage = id;
    });
  }
}

// ---- after the change is written ----

void Tx::RemoveArchiveLater(const std::string& location, const std::string& key) {
  // Does nothing for an empty location or a key without "/"; nothing is queued then.
  if (location.empty() || key.find('/') == std::string::npos) return;
  later_.push_back([location, key] {
    if (Status s = channel::storage::local::RemoveArchive(location, key); !s.ok())
      log::Printf("remove archive {}: {}", key, s.error().Text());
  });
}

void Tx::RemoveLocationLater(const std::string& location) {
  if (location.empty()) return;
  // Only an empty directory goes; anything in it keeps it.
  later_.push_back([location] { (void)::rmdir(location.c_str()); });
}

void Tx::Later(std::function<void()> f) {
  later_.push_back(std::move(f));
}

void Tx::rollback() {
  while (!undo_.empty()) {
    // Last in, first out. After Start then Move, the Move is reversed first. Each closure is
    // popped before it runs, so it runs once.
    std::function<void()> f = std::move(undo_.back());
    undo_.pop_back();
    f();
  }
}

void Tx::runLater() {
  // Runs in the order the actions were registered.
  for (auto& f : later_) f();
  later_.clear();
}

void Tx::runDiscard() {
  for (auto& f : discard_) f();
  discard_.clear();
}

// ---- the manager's side ----

web::Status Manager::Manage(const Mutation& mutate) {
  web::Status refusal;
  bool rebuild = false;
  std::shared_ptr<Tx> taken;  // the change, for what follows its taking back
  config::Change change = [&]() -> Result<config::Applied> {
    std::unique_lock channels(lockChannels_);
    // Snapshot of the configuration before the change; the undo copies it back into config_.
    auto before = std::make_shared<const Config>(config_);
    auto tx = std::shared_ptr<Tx>(new Tx(*this, before));
    taken = tx;
    refusal = mutate(*tx);
    rebuild = tx->rebuild_;
    // A refused mutation is reversed at once, still under the lock, and nothing reaches config_.
    if (!refusal.ok()) {
      tx->rollback();
      return Error(refusal.Message());
    }
    if (!tx->changed_) {
      // An unchanged configuration still runs its deferred work, but has nothing to undo.
      return config::Applied{.undo = {}, .then = [tx] { tx->runLater(); }, .changed = false};
    }
    {
      // Taken inside the channel lock in this order, the same order the undo below uses.
      std::unique_lock storages(lockStorages_);
      std::unique_lock authorizers(lockAuthorizers_);
      config_ = std::move(tx->next_);
    }
    return config::Applied{.undo =
                               [this, tx, before] {
                                 std::unique_lock c(lockChannels_);
                                 {
                                   std::unique_lock s(lockStorages_);
                                   std::unique_lock a(lockAuthorizers_);
                                   config_ = *before;
                                 }
                                 tx->rollback();
                               },
                           .then =
                               [this, tx, before] {
                                 tx->runLater();
                                 // Runs with the configuration from before the change, after the
                                 // deferred work.
                                 forgetRemoved(*before);
                               },
                           .changed = true};
  };
  ApplyFunc apply;
  {
    // Copied under the shared lock so apply runs without holding lockChannels_, which the change
    // takes exclusively.
    std::shared_lock lock(lockChannels_);
    apply = apply_;
  }
  Status s = apply ? apply(change) : config::ApplyInMemory(change);
  // Archive removals run only on failure and outside every lock.
  if (taken && (!refusal.ok() || !s.ok())) taken->runDiscard();
  // Restarts the web app whenever a channel was started or stopped, even if the change was then
  // taken back.
  if (rebuild) RestartWebApp();
  if (!refusal.ok()) return refusal;
  if (!s.ok()) {
    log::Errorf("{}", s.error().Text());
    // Apply failures are logged and reported as 500, while a refusal is returned to the caller as
    // given.
    return web::HttpError(500);
  }
  return web::Ok();
}

}  // namespace vexa::core::ott
