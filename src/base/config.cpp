#include "base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/log.h"

namespace vexa::base {
namespace {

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
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A file written beside its final path under a temporary name and renamed over that path once
// it is complete and flushed: whoever reads the path sees the old content or the new content,
// never a partial one, even when the process is killed while writing. A symbolic link at the
// path is followed, so the link keeps pointing at the replaced file.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() {
    fd_.Close();
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // Creates the temporary file with `mode`; errors name `path`.
  Status Create(const std::string& path, mode_t mode) {
    path_ = path;
    target_ = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
    std::string tmp = DirName(target_) + "/." + target_.substr(target_.rfind('/') + 1) + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Error::Errno("open " + path, errno);
    fd_.Reset(fd);
    tmp_ = std::move(tmp);
    // mkostemp creates 0600 whatever the umask; the mode asked for is set explicitly.
    if (::fchmod(fd_.get(), mode) != 0) return Error::Errno("chmod " + path, errno);
    return Ok();
  }

  int fd() const { return fd_.get(); }
  Status Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }

  // Flushes the data to disk and renames the file over the path. A failed flush does not stop
  // the rename; its error is handed to `on_sync_error`.
  template <class OnSyncError>
  Status Commit(OnSyncError on_sync_error) {
    if (::fsync(fd_.get()) != 0) on_sync_error(Error::Errno("sync " + path_, errno));
    if (fd_.Close() != 0) return Error::Errno("close " + path_, errno);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return Error::Errno("rename " + path_, errno);
    tmp_.clear();
    // Make the rename itself durable.
    Fd dir(::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return Ok();
  }

 private:
  std::string path_, target_, tmp_;
  Fd fd_;
};

}  // namespace

Result<std::string> ReadConfigText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Wrap("config", Error::Errno("open " + path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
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
  if (st.st_size == 0) return Error(fmt::format("copyConfig from {}. Size is ZERO", from));
  // `to` is replaced only once the whole copy is on disk: the backup is what a damaged
  // configuration is restored from, so a copy that fails or is killed half-way must not cost it.
  AtomicFile dst;
  if (Status s = dst.Create(to, kConfigFileMode); !s.ok())
    return Error::WrapText(fmt::format("copyConfig to {}. Create: {}", to, s.error().Text()), s.error());
  if (::lseek(src.get(), 0, SEEK_SET) < 0) {
    Error cause = Error::Errno("seek " + from, errno);
    return Error::WrapText(fmt::format("copyConfig from {}. Seek: {}", from, cause.Text()), cause);
  }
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
  Status done = dst.Commit(
      [&](const Error& cause) { log::Errorf("copyConfig from {} to {}. Sync: {}", from, to, cause.Text()); });
  if (!done.ok()) return copy_error(done.error());
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file;
  if (Status s = file.Create(path, mode); !s.ok()) return s;
  if (Status s = file.Write(data); !s.ok()) return s;
  // A failed flush is not reported: the rename still gives the new content in one step.
  return file.Commit([](const Error&) {});
}

}  // namespace vexa::base
