#pragma once
// The owner of the configuration file. Every change of the configuration — a user's, a
// server's, a channel's, the load-time upgrades — goes through Apply, which runs the changes one
// at a time under the one configuration lock: the change applies itself in memory, the whole
// configuration is encoded and written (atomic replace, then the ".backup" copy), and only then
// are the running objects adjusted. A change whose file cannot be written is undone, so the
// configuration in force is always the one in the file.
//
// Threads: Apply, Save and Replace may be called from any thread; they exclude each other and
// Read. Read runs its reader under the lock held shared, so what it reads is one consistent
// configuration between two changes. Lock order: this lock first, then the managers' own locks
// (the encoder takes them for reading, the changes for writing); no manager calls Apply while
// it holds a lock of its own.
//
// Ownership: the application owns the store; the encoder reads the managers the application
// owns, so the store must not outlive them.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config/change.h"

namespace vexa::core::config {

// Extension of the backup copy kept beside the configuration file.
inline constexpr std::string_view kBackupSuffix = ".backup";

class Store {
 public:
  // Encodes the whole in-memory configuration as the file's text.
  using Encoder = std::function<std::string()>;

  Store(std::string path, Encoder encode) : path_(std::move(path)), encode_(std::move(encode)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Applies `change`, writes the file and its backup, then runs the change's follow-up. Errors:
  // the change's own (nothing changed), or "app save: ..." when the file cannot be written (the
  // change is undone). Refused once Replace succeeded, so that nothing overwrites an uploaded
  // configuration waiting for the restart.
  Status Apply(const Change& change);
  // Writes the configuration as it stands.
  Status Save();
  // Writes `text` in place of this configuration; later changes are refused.
  Status Replace(std::string_view text);

  // Runs `reader` while no change runs.
  template <class F>
  decltype(auto) Read(F&& reader) const {
    std::shared_lock lock(mu_);
    return reader();
  }

  // Changes recorded since the store was made (a change that changed nothing does not count).
  std::uint64_t Recorded() const;

  std::string Path() const;
  void SetPath(std::string path);

 private:
  Status writeLocked(std::string_view text);  // the caller holds mu_ exclusively

  mutable std::shared_mutex mu_;
  std::string path_;
  Encoder encode_;
  bool replaced_ = false;  // the file holds an uploaded configuration
  std::uint64_t recorded_ = 0;
};

}  // namespace vexa::core::config
