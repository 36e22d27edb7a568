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
  Fd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode));
  if (dst.get() < 0) {
    Error cause = Error::Errno("open " + to, errno);
    return Error::WrapText(fmt::format("copyConfig to {}. Create: {}", to, cause.Text()), cause);
  }
  // An older file may have been created with a wider mode.
  (void)::fchmod(dst.get(), kConfigFileMode);
  if (::lseek(src.get(), 0, SEEK_SET) < 0) {
    Error cause = Error::Errno("seek " + from, errno);
    return Error::WrapText(fmt::format("copyConfig from {}. Seek: {}", from, cause.Text()), cause);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error cause = Error::Errno("read " + from, errno);
      return Error::WrapText(fmt::format("copyConfig from {} to {}. Copy: {}", from, to, cause.Text()),
                             cause);
    }
    if (n == 0) break;
    if (Status s = WriteAll(dst.get(), std::string_view(buf, static_cast<size_t>(n)), to); !s.ok())
      return Error::WrapText(fmt::format("copyConfig from {} to {}. Copy: {}", from, to, s.error().Text()),
                             s.error());
  }
  if (::fsync(dst.get()) != 0) {
    Error cause = Error::Errno("sync " + to, errno);
    log::Errorf("copyConfig from {} to {}. Sync: {}", from, to, cause.Text());
  }
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // Replace what a symbolic link points at, not the link itself.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string tmp_template = DirName(target) + "/." + target.substr(target.rfind('/') + 1) + ".tmp-XXXXXX";
  std::string tmp = tmp_template;
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Error::Errno("open " + path, errno);
  bool keep = false;
  struct Cleanup {
    const std::string& name;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(name.c_str());
    }
  } cleanup{tmp, keep};
  if (::fchmod(fd.get(), mode) != 0) return Error::Errno("chmod " + path, errno);
  if (Status s = WriteAll(fd.get(), data, path); !s.ok()) return s;
  (void)::fsync(fd.get());
  if (fd.Close() != 0) return Error::Errno("close " + path, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Error::Errno("rename " + path, errno);
  keep = true;
  // Make the rename itself durable.
  Fd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return Ok();
}

}  // namespace vexa::base
