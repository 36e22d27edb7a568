#pragma once
// One management change of the OTT configuration together with its effects on what runs.
//
// A management route hands Manager::Manage a Mutation. The mutation runs inside the apply path
// (one change at a time) with the channel lock held exclusively. It edits `Next()`, a copy of
// the configuration, and acts on the running objects through the Tx: it starts, stops and moves
// channels, restarts receivers and switches running channels to another storage. Each of those
// steps is recorded. Then:
//   - the mutation refuses (returns an error): every recorded step is taken back in reverse
//     order and the configuration stays as it was;
//   - it succeeds: the copy becomes the configuration, the file and its backup are written; if
//     that fails the copy is dropped and every step is taken back, and the answer is 500;
//   - once written, the archives the mutation scheduled for removal are removed, outside every
//     lock of the manager.
// When any channel was started or stopped (also on a refusal, whose rollback makes new
// variants) the ott server's routes are rebuilt after the apply path has finished.
//
// Viewers never take the channel lock: they read the running channels through a leaf lock, so
// starting and stopping channels here, with its thread joins and archive syncs, never keeps a
// playlist or segment waiting.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ott/manager.h"
#include "core/server/web/status.h"

namespace vexa::core::ott {

class Tx {
 public:
  // The configuration as it stands (read-only) and the copy the mutation edits.
  const Config& Current() const { return *before_; }
  Config& Next() { return next_; }

  // Whether channel `key` runs, and its running instance (null when it does not run).
  bool Running(const std::string& key) const;
  std::shared_ptr<channelInstance> Instance(const std::string& key) const;
  // The ids of the running channels whose instance uses receiver `receiver_id`.
  std::vector<std::string> RunningOn(const std::string& receiver_id) const;

  // Starts channel `key` with `channel`, its receiver and storage taken from Next(). The
  // channel must not run. Errors: "receiver is not defined", "receiver not found", "receiver is
  // disabled", or the receiver's attachment error.
  Status Start(const std::string& key, const Channel& channel);
  // Stops channel `key` if it runs (nothing otherwise).
  void Stop(const std::string& key);
  // Moves running channel `key` to receiver `receiver_id` of Next() in place (its variant,
  // numbering and archive stay). A missing or disabled receiver, or a failed attachment, is an
  // error and leaves the channel on its old receiver.
  Status Move(const std::string& key, const std::string& receiver_id);
  // Gives running channel `key` the inputs of `next` in place: moved to next's receiver when
  // that changed or the receiver in use is none of next's inputs, then the backups and
  // failover times taken (the failover supervisor starts afresh). Taken back whole.
  Status SetInputs(const std::string& key, const Channel& next);
  // Restarts the run of receiver record `id` of Next() (its key becomes its ReceiverID), or
  // stops it. The record's run state is shared with the record it replaced.
  Status StartReceiver(const std::string& id);
  void StopReceiver(const std::string& id);
  // Switches every running channel whose running settings name storage `id` to `storage` (its
  // archive at the channel's depth), or to memory only when `storage` is null. Without a
  // storage the running channels no longer name it.
  void SwitchStorage(const std::string& id, const std::shared_ptr<channel::storage::Storage>& storage);

  // After the change is written: removes the archive of channel `key` under `location` (its
  // index and the segment files the index names, then its directory and its group's directory
  // when empty); and removes the directory `location` itself when it is empty then.
  void RemoveArchiveLater(const std::string& location, const std::string& key);
  void RemoveLocationLater(const std::string& location);
  // After the change is written: runs `f` outside the manager's locks (process-wide settings).
  void Later(std::function<void()> f);
  // Rebuild the ott server's routes once the request is done.
  void Rebuild() { rebuild_ = true; }
  // The change turned out to change nothing: the file is not written.
  void Unchanged() { changed_ = false; }
  // The prefix of the log line of a channel that cannot be restarted while taking the change
  // back ("<prefix> <error>").
  void SetRestoreLog(std::string prefix) { restoreLog_ = std::move(prefix); }

 private:
  friend class Manager;
  Tx(Manager& m, std::shared_ptr<const Config> before) : m_(m), before_(std::move(before)), next_(*before_) {}

  // Takes back every recorded step, newest first.
  void rollback();
  void runLater();
  // After a change was taken back, outside the locks: removes archives its starts created.
  void runDiscard();
  void discardArchive(const std::shared_ptr<channel::storage::Storage>& storage, const std::string& key);

  Manager& m_;
  std::shared_ptr<const Config> before_;
  Config next_;
  std::vector<std::function<void()>> undo_;     // run-time steps to take back
  std::vector<std::function<void()>> later_;    // after the change is written
  std::vector<std::function<void()>> discard_;  // after the change is taken back
  bool rebuild_ = false;
  bool changed_ = true;
  std::string restoreLog_ = "restoreChannel error:";
};

}  // namespace vexa::core::ott
