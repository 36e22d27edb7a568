/*
 * Implements the three paths a configuration change can take: in memory only, through a caller's
 * save behind a private mutex, and through Store, which encodes the whole configuration and writes
 * it with its backup under its shared mutex. Each path runs the change first, writes only when the
 * change reports that it changed something, runs the change's undo when the write fails, and runs
 * the follow-up only after a successful write or when nothing needed writing. A successful Replace
 * sets replaced_, and from then on Apply and Save return the Replaced error without touching
 * memory or the file.
 */
#include "core/config/store.h"

#include <memory>
#include <mutex>

#include "base/config.h"

namespace vexa::core::config {

namespace {

Error Replaced() {
  return Error("app save: the configuration has been replaced; restart pending");
}

}  // namespace

Status ApplyInMemory(const Change& change) {
  Result<Applied> applied = change();
  if (!applied.ok()) return applied.error();
  if (applied->then) applied->then();
  return Ok();
}

ApplyFunc ApplyWithSave(SaveFunc save) {
  // The mutex sits behind a shared_ptr, so every copy of the returned function locks the same one
  // and the changes of one apply path still run one at a time.
  auto mu = std::make_shared<std::mutex>();
  return [save = std::move(save), mu](const Change& change) -> Status {
    std::lock_guard lock(*mu);
    Result<Applied> applied = change();
    if (!applied.ok()) return applied.error();
    // With no save given, the change stays in memory and its follow-up still runs.
    if (applied->changed && save) {
      if (Status s = save(); !s.ok()) {
        if (applied->undo) applied->undo();
        return s;
      }
    }
    if (applied->then) applied->then();
    return Ok();
  };
}

Status Store::Apply(const Change& change) {
  std::unique_lock lock(mu_);
  // Checked before the change runs, so a refused change never alters memory and needs no undo.
  if (replaced_) return Replaced();
  Result<Applied> applied = change();
  if (!applied.ok()) return applied.error();
  if (applied->changed) {
    // The encoder runs after the change, so the text written already holds it.
    if (Status s = writeLocked(encode_()); !s.ok()) {
      if (applied->undo) applied->undo();
      return s;
    }
    // Counts only changes that were written, not refusals, no-op changes or failed writes.
    ++recorded_;
  }
  if (applied->then) applied->then();
  return Ok();
}

Status Store::Save() {
  std::unique_lock lock(mu_);
  if (replaced_) return Replaced();
  return writeLocked(encode_());
}

Status Store::Replace(std::string_view text) {
  std::unique_lock lock(mu_);
  if (Status s = writeLocked(text); !s.ok()) return s;
  // Set only after the write succeeded, so a failed Replace leaves later changes allowed.
  replaced_ = true;
  return Ok();
}

std::uint64_t Store::Recorded() const {
  std::shared_lock lock(mu_);
  return recorded_;
}

std::string Store::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

void Store::SetPath(std::string path) {
  std::unique_lock lock(mu_);
  path_ = std::move(path);
}

Status Store::writeLocked(std::string_view text) {
  // The new content replaces the file in one step, so a crash while writing leaves the previous
  // file whole; the backup then copies the complete new file.
  if (Status s = base::ReplaceFile(path_, text, base::kConfigFileMode); !s.ok())
    return Error::Wrap("app save", s.error());
  // The backup is copied from the file just written, so both always hold the same text after a
  // success.
  if (Status s = base::copyConfig(path_, path_ + std::string(kBackupSuffix)); !s.ok())
    return Error::Wrap("app save", s.error());
  return Ok();
}

}  // namespace vexa::core::config
