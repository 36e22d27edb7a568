#pragma once
// Whole-file writes that never leave a half-written file behind: the configuration and its
// backup, an archive's index.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::base {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int Close();

 private:
  int fd_;
};

// A file written beside its final path under a temporary name and renamed over that path once
// it is complete and flushed: whoever reads the path sees the old content or the new content,
// never a partial one, even when the process is killed while writing. A symbolic link at the
// path is followed, so the link keeps pointing at the replaced file. A file never committed is
// removed by the destructor.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file with `mode`; errors name `path`. The temporary file is
  // `temp_name` in the target's directory when one is given (a fixed name lets the directory's
  // owner recognise a leftover of a killed write; only one writer may use it at a time),
  // otherwise a unique hidden name.
  Status Create(const std::string& path, mode_t mode, std::string_view temp_name = {});

  int fd() const { return fd_.get(); }
  Status Write(std::string_view data);

  // Flushes the data to disk and renames the file over the path, then flushes the directory.
  // A failed flush does not stop the rename; its error is handed to `on_sync_error`.
  template <class OnSyncError>
  Status Commit(OnSyncError on_sync_error) {
    if (Status s = sync(); !s.ok()) on_sync_error(s.error());
    return rename();
  }

 private:
  Status sync();
  Status rename();

  std::string path_, target_, tmp_;
  Fd fd_;
};

// Replaces the content of `path` as one step: the data goes to a new file beside it, which is
// flushed and renamed over `path`, so a crash leaves either the old or the new content, never a
// mix. A symbolic link at `path` is followed and its target replaced. A failed flush is ignored.
// The file gets `mode`. Errors name `path`. `temp_name` as for AtomicFile::Create.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                   std::string_view temp_name = {});

}  // namespace vexa::base
