// Removing one channel's archive from a storage location.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"

namespace vexa::channel::storage::local {

namespace {

constexpr const char* kIndexName = "index.json";
constexpr const char* kIndexTempName = "index.json.tmp";

// Removes `name` in `dir` when it is a regular file; true when it is gone.
bool RemoveFile(int dir, const std::string& name, const std::string& where) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    log::Printf("archive {}: {}", where, Error::Errno("remove " + name, errno).Text());
    return false;
  }
  return true;
}

// The entries of a directory other than "." and "..".
std::vector<std::string> Entries(int dir) {
  std::vector<std::string> names;
  int scan = ::dup(dir);
  if (scan < 0) return names;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return names;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// The whole index file of the archive directory `dir`; kNotFound when there is none. A link or
// anything but a regular file is not read.
Result<std::string> ReadIndex(int dir) {
  int fd = ::openat(dir, kIndexName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error("no index", ErrorKind::kNotFound);
    return Error::Errno(std::string("open ") + kIndexName, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(std::string(kIndexName) + " is not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::Errno(std::string("read ") + kIndexName, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Status RemoveArchive(const std::string& location, const std::string& key) {
  Result<std::string> path = ChannelDirectory(location, key);
  if (!path.ok()) return path.error();
  int dir = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return Ok();
    return Error::Errno("archive " + *path, errno);
  }
  // The index is opened relative to the directory just opened, and never through a link: what
  // it names is looked up in that same directory.
  std::string text;
  bool indexKnown = false;
  if (Result<std::string> read = ReadIndex(dir); read.ok()) {
    text = std::move(*read);
    indexKnown = true;
  } else if (read.error().Kind() == ErrorKind::kNotFound) {
    indexKnown = true;
  } else {
    log::Printf("archive {}: index unreadable, its segment files stay: {}", *path, read.error().Text());
  }
  if (!text.empty()) {
    index::StorageIndex idx;
    if (Status s = json::Decode(text, idx); s.ok()) {
      for (const index::StorageItem& item : idx.Items) {
        // An entry of size 0 was listed without a file (its save failed): a file of that name
        // belongs to someone else.
        if (item.Size == 0) continue;
        (void)RemoveFile(dir, SegmentFileName(item.StartTime, item.Duration), *path);
      }
    } else {
      indexKnown = false;
      log::Printf("archive {}: index unreadable, its segment files stay: {}", *path, s.error().Text());
    }
  }
  if (indexKnown) (void)RemoveFile(dir, kIndexName, *path);
  (void)RemoveFile(dir, kIndexTempName, *path);
  std::vector<std::string> left = Entries(dir);
  ::close(dir);
  if (!left.empty()) {
    log::Printf("archive {}: {} files that are not the archive's stay in its directory", *path, left.size());
    return Ok();
  }
  // The directory and the now empty parents below the location.
  std::string loc = location;
  while (loc.size() > 1 && loc.back() == '/') loc.pop_back();
  std::string cur = *path;
  while (cur.size() > loc.size() && cur.compare(0, loc.size(), loc) == 0) {
    if (::rmdir(cur.c_str()) != 0) break;
    auto slash = cur.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    cur.resize(slash);
  }
  return Ok();
}

}  // namespace vexa::channel::storage::local
