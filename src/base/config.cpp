/*
 * Reads a configuration file into memory and copies one file over another through an AtomicFile,
 * so the destination changes only when Commit succeeds. Both functions read in 64 KiB chunks,
 * retry a read interrupted by a signal, and wrap each system error with the path so the caller
 * sees which step failed. copyConfig checks its arguments, opens and stats the source, refuses an
 * empty one, creates the temporary destination, then rewinds the source and copies it before
 * committing.
 */
#include "base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/log.h"

namespace vexa::base {

Result<std::string> ReadConfigText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Wrap("config", Error::Errno("open " + path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read has transferred nothing, so the loop simply tries again instead of
      // failing.
      if (errno == EINTR) continue;
      return Error::Wrap(fmt::format("config {}", path), Error::Errno("read " + path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Status copyConfig(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return Error(fmt::format("copyConfig: from={} to = {}", from, to));
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0)
    return Error::Wrap(fmt::format("copyConfig from {}", from), Error::Errno("open " + from, errno));
  struct stat st;
  if (::fstat(src.get(), &st) != 0) {
    Error cause = Error::Errno("stat " + from, errno);
    return Error::WrapText(fmt::format("copyConfig from {}. Stat: {}", from, cause.Text()), cause);
  }
  // The size comes from fstat on the descriptor already opened, so it describes the same file that
  // is read below.
  if (st.st_size == 0) return Error(fmt::format("copyConfig from {}. Size is ZERO", from));
  // `to` is replaced only once the whole copy is on disk: the backup is what a damaged
  // configuration is restored from, so a copy that fails or is killed half-way must not cost it.
  AtomicFile dst;
  // The destination is created before any byte is copied; a failure here, such as a missing
  // directory, returns "Create: ..." with `to` untouched.
  if (Status s = dst.Create(to, kConfigFileMode); !s.ok())
    return Error::WrapText(fmt::format("copyConfig to {}. Create: {}", to, s.error().Text()), s.error());
  // Rewinds the source so the copy starts at byte 0.
  if (::lseek(src.get(), 0, SEEK_SET) < 0) {
    Error cause = Error::Errno("seek " + from, errno);
    return Error::WrapText(fmt::format("copyConfig from {}. Seek: {}", from, cause.Text()), cause);
  }
  // Every failure from the read loop or the commit gets the same prefix naming both files, e.g.
  // "copyConfig from a to b. Copy: read a: is a directory".
  auto copy_error = [&](const Error& cause) {
    return Error::WrapText(fmt::format("copyConfig from {} to {}. Copy: {}", from, to, cause.Text()), cause);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_error(Error::Errno("read " + from, errno));
    }
    if (n == 0) break;
    if (Status s = dst.Write(std::string_view(buf, static_cast<size_t>(n))); !s.ok())
      return copy_error(s.error());
  }
  // The callback only logs a failed sync; the copy fails only when Commit itself returns an error,
  // and then the previous `to` remains.
  Status done = dst.Commit(
      [&](const Error& cause) { log::Errorf("copyConfig from {} to {}. Sync: {}", from, to, cause.Text()); });
  if (!done.ok()) return copy_error(done.error());
  return Ok();
}

}  // namespace vexa::base
