/*
 * Writes whole files so that readers see either the old or the new content. Create makes a
 * temporary file in the target's directory, Write pushes all bytes into it, and Commit flushes it,
 * renames it over the target and flushes the directory. The calls must come in that order on one
 * AtomicFile. The destructor closes the descriptor and unlinks any temporary file not yet renamed.
 * ReplaceFile runs the whole sequence for one buffer.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vexa::base {

namespace {

// write may accept fewer bytes than asked, so the view advances by n until empty; an interrupted
// call is retried rather than reported.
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

// Examples: "conf" gives ".", "/conf" gives "/", and "etc/app/conf" gives "etc/app".
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int Fd::Close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // Setting -1 even when close fails makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
  return rc;
}

AtomicFile::~AtomicFile() {
  fd_.Close();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicFile::Create(const std::string& path, mode_t mode, std::string_view temp_name) {
  path_ = path;
  target_ = path;
  // When the path is a symbolic link, the rename replaces the file it points at and keeps the
  // link; when the path does not exist yet, realpath fails and the path is used as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target_ = real;
    std::free(real);
  }
  std::string tmp;
  int fd = -1;
  if (temp_name.empty()) {
    // For a target "dir/conf" this gives "dir/.conf.tmp-XXXXXX", whose Xs mkostemp replaces in
    // place; with no slash, rfind's npos plus one wraps to 0, so the whole name is kept.
    tmp = DirName(target_) + "/." + target_.substr(target_.rfind('/') + 1) + ".tmp-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  } else {
    tmp = DirName(target_) + "/" + std::string(temp_name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (fd < 0) return Error::Errno("open " + path, errno);
  fd_.Reset(fd);
  // tmp_ is set only once the file exists, so the destructor never unlinks a name this call did
  // not create.
  tmp_ = std::move(tmp);
  // mkostemp creates 0600 whatever the umask, and an old leftover keeps its mode: the mode
  // asked for is set explicitly.
  if (::fchmod(fd_.get(), mode) != 0) return Error::Errno("chmod " + path, errno);
  return Ok();
}

Status AtomicFile::Write(std::string_view data) {
  return WriteAll(fd_.get(), data, path_);
}

Status AtomicFile::sync() {
  if (::fsync(fd_.get()) != 0) return Error::Errno("sync " + path_, errno);
  return Ok();
}

Status AtomicFile::rename() {
  if (fd_.Close() != 0) return Error::Errno("close " + path_, errno);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return Error::Errno("rename " + path_, errno);
  // After the rename the temporary name no longer belongs to this object, so the destructor must
  // not unlink it.
  tmp_.clear();
  // Make the rename itself durable.
  Fd dir(::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened or flushed does not fail the commit.
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, std::string_view temp_name) {
  AtomicFile file;
  if (Status s = file.Create(path, mode, temp_name); !s.ok()) return s;
  if (Status s = file.Write(data); !s.ok()) return s;
  // A failed flush is not reported: the rename still gives the new content in one step.
  return file.Commit([](const Error&) {});
}

}  // namespace vexa::base
