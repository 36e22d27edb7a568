/*
 * Cleans path answers and creates, writes and removes the wizard's configuration file and the
 * directories above it. makeDir and MakeFile record only what they create themselves, in dirList_
 * and filePath_, and Discard removes exactly those. Save writes through base::ReplaceFile whether
 * or not this object created the file.
 */
#include "cli/initializer/init_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/file.h"

namespace vexa::cli::initializer {

namespace fs = std::filesystem;

std::string CleanPath(std::string_view answer) {
  if (answer.empty()) return {};
  fs::path p{std::string(answer)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, the path stays relative.
    if (!ec) p = cwd / p;
  }
  // lexically_normal folds "//", "." and "x/.." but keeps a trailing separator, which the loop
  // then strips while sparing a lone "/": "/etc/vexa/" becomes "/etc/vexa".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Status InitFile::makeDir(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  // The parent of "/" is "/" itself and the parent of a bare name is empty: either one ends the
  // recursion with nothing created.
  if (dir.empty() || dir == path) return Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error("path is not a directory", ErrorKind::kInvalid);
    return Ok();
  }
  // ENOTDIR: something above is not a directory; the recursion finds it and says so.
  if (errno != ENOENT && errno != ENOTDIR) return Error::Errno("stat " + dir, errno);
  // Parents come first. For base/a/b/tv1.conf with only base existing, the inner call creates a
  // and this call creates a/b, so dirList_ ends up outermost first.
  if (Status s = makeDir(dir); !s.ok()) return s;
  int rc;
  do {
    rc = mkdir(dir.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Errno("mkdir " + dir, errno);
  dirList_.push_back(dir);
  return Ok();
}

Status InitFile::MakeFile(bool overwrite) {
  struct stat st {};
  if (stat(Path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error("path is a directory", ErrorKind::kInvalid);
    if (!overwrite) return Error("file already exists", ErrorKind::kExists);
    return Ok();
  }
  if (errno != ENOENT) return Error::Errno("stat " + Path, errno);
  // O_EXCL makes open fail with EEXIST if the file appeared after the stat, so a file made by
  // someone else is never recorded as created here.
  base::Fd fd(open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error::Errno("open " + Path, errno);
  if (fd.Close() != 0) return Error::Errno("close " + Path, errno);
  filePath_ = Path;
  return Ok();
}

Status InitFile::Save(std::string_view text) const {
  return base::ReplaceFile(Path, text, 0600);
}

void InitFile::Discard() {
  if (!filePath_.empty()) {
    unlink(filePath_.c_str());
    filePath_.clear();
  }
  if (!dirList_.empty()) {
    std::error_code ec;
    fs::remove_all(dirList_.front(), ec);
    dirList_.clear();
  }
}

}  // namespace vexa::cli::initializer
