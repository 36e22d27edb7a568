#include "channel/storage/local/local_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/directio/directio.h"
#include "base/duration.h"
#include "base/events/events.h"
#include "base/file.h"
#include "base/log.h"
#include "channel/segment/fd_writer.h"

namespace vexa::channel::storage::local {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

constexpr size_t kWriteBufferSize = 65536;
constexpr size_t kSendChunk = 385024;
constexpr int kMostTrimmedPerSave = 5;
constexpr const char* kIndexName = "index.json";
constexpr const char* kIndexTempName = "index.json.tmp";

std::atomic<int64_t> g_threshold_mb{0};
std::mutex g_free_space_mu;
FreeSpaceFunc g_free_space;  // guarded by g_free_space_mu

Result<uint64_t> StatFreeSpace(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return Error::Errno("statfs", errno);
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

Status MkdirAll(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Error::Errno("mkdir " + cur, errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Errno("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Errno("mkdir " + path, ENOTDIR);
  return Ok();
}

// Adapts the archive's file writers to the segment's copy-out.
class DirectWriter final : public segment::Writer {
 public:
  explicit DirectWriter(base::directio::DirectIO& w) : w_(w) {}
  segment::IoResult Write(std::span<const uint8_t> data) override {
    base::directio::WriteResult r = w_.Write(data);
    return {r.count, r.error};
  }

 private:
  base::directio::DirectIO& w_;
};

// Reads the whole file at `path`; a missing file is reported as kNotFound.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Errno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// An exclusive advisory lock on the archive directory for a scope. Saves hold it from the
// creation of the segment file until the index lists it; the load's clean-up holds it while it
// compares the directory with the index, so it never takes a save in progress (of this or of
// another process on the same directory) for an interrupted one.
class DirLock {
 public:
  // Waits for the lock; a descriptor of -1 locks nothing.
  explicit DirLock(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// "<start>-<duration>.ts", the shape SegmentFileName gives.
bool IsSegmentFileName(std::string_view name) {
  constexpr std::string_view kExt = ".ts";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return false;
  name.remove_suffix(kExt.size());
  if (name.starts_with('-')) name.remove_prefix(1);
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

void SetDiskSpaceThresholdMB(int64_t mb) {
  g_threshold_mb.store(mb, std::memory_order_relaxed);
}
int64_t GetDiskSpaceThresholdMB() {
  return g_threshold_mb.load(std::memory_order_relaxed);
}

void SetFreeSpaceFunc(FreeSpaceFunc f) {
  std::lock_guard lock(g_free_space_mu);
  g_free_space = std::move(f);
}

Result<uint64_t> FreeSpace(const std::string& dir) {
  std::lock_guard lock(g_free_space_mu);
  if (g_free_space) return g_free_space(dir);
  return StatFreeSpace(dir);
}

int64_t IsEnoughDiskSpace(const std::string& dir) {
  Result<uint64_t> free_bytes = FreeSpace(dir);
  uint64_t free = free_bytes.ok() ? *free_bytes : 0;
  int64_t threshold = GetDiskSpaceThresholdMB() * 1048576;
  if (threshold > 0 && free < uint64_t(threshold)) return threshold - int64_t(free);
  return 0;
}

Result<std::string> ChannelDirectory(const std::string& location, const std::string& key) {
  auto refuse = [&](const char* why) {
    return Error(fmt::format("invalid channel key {:?}: {}", key, why), ErrorKind::kInvalid);
  };
  if (location.empty()) return Error("storage has no location", ErrorKind::kInvalid);
  if (key.empty()) return refuse("empty");
  if (key.find('\0') != std::string::npos) return refuse("NUL byte");
  if (key.front() == '/') return refuse("absolute path");
  std::string rel;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t next = key.find('/', pos);
    if (next == std::string::npos) next = key.size();
    std::string_view part(key.data() + pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return refuse("relative path component");
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  if (rel.empty()) return refuse("empty");
  std::string loc = location;
  while (loc.size() > 1 && loc.back() == '/') loc.pop_back();
  return Join(loc, rel);
}

std::string SegmentFileName(int64_t start_seconds, int64_t duration_ms) {
  return fmt::format("{}-{}.ts", start_seconds, duration_ms);
}

LocalInstance::LocalInstance(std::string location, nanoseconds duration)
    : location_(std::move(location)), duration_(duration.count()) {}

LocalInstance::~LocalInstance() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

bool LocalInstance::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

index::StorageIndex LocalInstance::GetIndex() const {
  std::lock_guard lock(mu_);
  return index_;
}

void LocalInstance::publishTotals() {
  totalSize_.store(index_.Size, std::memory_order_relaxed);
  totalDuration_.store(index_.Duration.count(), std::memory_order_relaxed);
}

Status LocalInstance::Init() {
  std::lock_guard lock(mu_);
  if (active_) return Ok();
  if (Status st = MkdirAll(location_); !st.ok()) return st;
  int dir = ::open(location_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::Errno("open " + location_, errno);
  // Files of a save that never reached the index are removed, but only when no save can be in
  // progress: another instance on this directory (a second process, say) may hold the lock,
  // and then the clean-up is left to a later load.
  const bool exclusive = ::flock(dir, LOCK_EX | LOCK_NB) == 0;
  Status st = initIndex();
  if (st.ok() && exclusive) removeUnlisted(dir);
  if (exclusive) (void)::flock(dir, LOCK_UN);
  if (!st.ok()) {
    ::close(dir);
    return st;
  }
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = dir;
  active_ = true;
  return Ok();
}

void LocalInstance::removeUnlisted(int dir) {
  std::unordered_set<std::string> listed;
  for (const index::StorageItem& item : index_.Items)
    listed.insert(SegmentFileName(item.StartTime, item.Duration));
  int scan = ::dup(dir);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  ::rewinddir(d);
  std::vector<std::string> stale;
  // Without an index read from disk there is no telling a leftover from an archive whose index
  // was lost: those segment files stay where they are.
  size_t kept = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == kIndexTempName) {
      stale.push_back(name);
    } else if (IsSegmentFileName(name) && !listed.contains(name)) {
      if (indexRead_)
        stale.push_back(name);
      else
        ++kept;
    }
  }
  if (kept > 0)
    log::Printf("archive {}: {} segment files are not in the index; left in place", location_, kept);
  ::closedir(d);
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      log::Printf("archive {}: {}", location_, Error::Errno("remove " + name, errno).Text());
      continue;
    }
    log::Printf("archive {}: removed {} ({} bytes), left by an interrupted save", location_, name,
                st.st_size);
  }
}

Status LocalInstance::initIndex() {
  if (Status st = restoreIndex(); !st.ok()) return Error::Wrap("index restore", st.error());
  // The index must be writable; the file itself is only ever replaced whole (see saveIndex).
  std::string path = Join(location_, kIndexName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Errno("open " + path, errno);
  ::close(fd);
  return Ok();
}

Status LocalInstance::restoreIndex() {
  Result<std::string> text = ReadFile(Join(location_, kIndexName));
  if (!text.ok()) {
    if (text.error().Is(ErrorKind::kNotFound)) return Ok();
    return text.error();
  }
  if (text->empty()) return Ok();
  Result<index::StorageIndex> idx = index::StorageIndex::Decode(*text);
  if (!idx.ok()) return idx.error();
  index_ = std::move(*idx);
  indexRead_ = true;
  if (index_.Sequence < int64_t(index_.Items.size())) index_.Sequence = int64_t(index_.Items.size());
  // Entries whose file did not survive (a crash between writing files and the index): from the
  // oldest end they are simply dropped; from the newest end the numbering steps back with them.
  auto intact = [&](const index::StorageItem& item) {
    struct stat st;
    std::string p = Join(location_, SegmentFileName(item.StartTime, item.Duration));
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= item.Size;
  };
  while (!index_.Items.empty() && !intact(index_.Items.front())) index_.Items.pop_front();
  while (!index_.Items.empty() && !intact(index_.Items.back())) {
    index_.Items.pop_back();
    --index_.Sequence;
  }
  index_.RecomputeTotals();
  publishTotals();
  return Ok();
}

ArchiveStats LocalInstance::stats() const {
  return {TotalSize(), TotalDuration(), IsDiskFull() != 0, written_.load(std::memory_order_relaxed)};
}

Status LocalInstance::saveIndex() {
  // The fixed temporary name lets a later load recognise what a killed save left.
  return base::ReplaceFile(Join(location_, kIndexName), index_.Encode(), 0644, kIndexTempName);
}

void LocalInstance::deleteItemFile(const index::StorageItem& item) {
  if (item.Size == 0) return;  // listed without a file (its save failed): the name is not ours
  std::string p = Join(location_, SegmentFileName(item.StartTime, item.Duration));
  if (::unlink(p.c_str()) != 0) log::Printf("file delete: {}", Error::Errno("remove " + p, errno).Text());
}

Status LocalInstance::Save(segment::Segment& segment) {
  std::lock_guard lock(mu_);
  DirLock dir_lock(dirFd_);
  const int64_t start = UnixSeconds(segment.StartTime);
  const int64_t duration_ms = std::chrono::duration_cast<milliseconds>(segment.Duration).count();
  const std::string path = Join(location_, SegmentFileName(start, duration_ms));

  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_DIRECT, 0644);
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), flags, 0644);  // no direct I/O here
  // The file is complete and closed before the index lists it.
  std::optional<Error> failure;
  Result<std::unique_ptr<base::directio::DirectIO>> dio = Error("not opened");
  if (fd < 0) {
    failure = Error::Errno("open " + path, errno);
  } else {
    dio = base::directio::DirectIO::NewSize(fd, kWriteBufferSize);
  }
  if (failure) {
    // Nothing written.
  } else if (dio.ok()) {
    DirectWriter w(**dio);
    segment::IoResult r = segment.WriteTo(w);
    if (!r.error || !r.error->Is(ErrorKind::kEof)) failure = r.error ? *r.error : Error("short copy");
    if (!failure) {
      // The tail of the file goes out with the close; a failure there leaves a short file.
      if (Status st = (*dio)->Flush(); !st.ok()) failure = st.error();
    }
    if (Status st = (*dio)->Close(); !st.ok() && !failure) failure = st.error();
  } else {
    segment::FdWriter w(fd);
    segment::IoResult r = segment.WriteTo(w);
    if (!r.error || !r.error->Is(ErrorKind::kEof)) failure = r.error ? *r.error : Error("short copy");
    if (::close(fd) != 0 && !failure) failure = Error::Errno("close " + path, errno);
  }
  if (failure) {
    // A partial file would only waste space; a file that was there before (a name collision) is
    // not ours to remove.
    if (fd >= 0) ::unlink(path.c_str());
  }

  // A segment whose save failed is still listed, without bytes (size 0), so that the numbers of
  // the archive stay those of the channel: otherwise every later segment would be served under
  // its predecessor's number. Loading it reports that it was not saved.
  index_.Append({start, duration_ms, failure ? 0 : segment.Size});
  if (!failure) written_.fetch_add(segment.Size, std::memory_order_relaxed);
  if (const int64_t short_by = IsEnoughDiskSpace(location_); short_by > 0) {
    diskFull_.store(1, std::memory_order_relaxed);
    if (std::optional<index::StorageItem> item = index_.TrimDiskFull(0)) {
      deleteItemFile(*item);
      if (!channel_.empty())
        base::events::Timeline::Process().Channel(
            channel_, base::events::Kind::kArchiveTrimmed,
            fmt::format("free space {} bytes short of the threshold: removed {}", short_by,
                        SegmentFileName(item->StartTime, item->Duration)));
    }
  } else {
    diskFull_.store(0, std::memory_order_relaxed);
  }
  for (const index::StorageItem& item : index_.Trim(Depth(), kMostTrimmedPerSave)) deleteItemFile(item);
  publishTotals();
  Status saved = saveIndex();
  if (failure) {
    // The operator's line names the file, whatever step failed.
    if (failure->Text().find(path) == std::string::npos) failure = Error::Wrap(path, *failure);
    return Error::Wrap("file save", *failure);
  }
  if (!saved.ok()) return Error::Wrap("index save", saved.error());
  return Ok();
}

int64_t LocalInstance::FindSequence(system_clock::time_point t) {
  std::lock_guard lock(mu_);
  return index_.FindSequence(UnixSeconds(t));
}

std::vector<SegmentInfo> LocalInstance::GetSegments(int64_t first, int64_t count) {
  std::lock_guard lock(mu_);
  if (first < 0) first = 0;
  std::vector<SegmentInfo> out;
  if (index_.Items.empty() || first < index_.FirstSequence() || first >= index_.Sequence || count <= 0)
    return out;
  size_t pos = size_t(first - index_.FirstSequence());
  size_t n = std::min<size_t>(size_t(count), index_.Items.size() - pos);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const index::StorageItem& item = index_.Items[pos + i];
    SegmentInfo s;
    s.Sequence = first + int64_t(i);
    s.StartTime = system_clock::time_point(seconds(item.StartTime));
    s.Duration = milliseconds(item.Duration);
    s.Size = item.Size;
    s.Bitrate = item.Duration == 0 ? 0 : item.Size * 8000 / item.Duration;
    out.push_back(s);
  }
  return out;
}

Result<std::shared_ptr<segment::Sender>> LocalInstance::Load(int64_t sequence) {
  std::string path;
  int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    if (sequence == -1 || index_.Items.empty() || sequence < index_.FirstSequence() ||
        sequence >= index_.Sequence)
      return NotStoredError();
    const index::StorageItem& item = index_.Items[size_t(sequence - index_.FirstSequence())];
    if (item.Size == 0) return NotSavedError(sequence);
    path = Join(location_, SegmentFileName(item.StartTime, item.Duration));
    size = item.Size;
  }
  auto file = std::make_shared<File>();
  // The index lists this segment: a file that cannot be opened is a fault of the archive, not
  // a segment that was never stored (which the not-found kind at the top means).
  if (Status st = file->Open(path, size); !st.ok())
    return Error::Wrap(fmt::format("archive segment {}", sequence), st.error());
  return std::shared_ptr<segment::Sender>(std::move(file));
}

int64_t LocalInstance::Sequence() {
  std::lock_guard lock(mu_);
  return index_.Sequence;
}

Status LocalInstance::UpdateDuration(nanoseconds depth) {
  if (depth <= nanoseconds(0)) return Error("invalid duration: " + base::DurationString(depth));
  duration_.store(depth.count(), std::memory_order_relaxed);
  return Ok();
}

void LocalInstance::Stop() {
  {
    std::lock_guard lock(mu_);
    DirLock dir_lock(dirFd_);
    if (active_) (void)saveIndex();
  }
  (void)Close();
}

Status LocalInstance::Close() {
  std::lock_guard lock(mu_);
  active_ = false;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
  return Ok();
}

File::~File() {
  if (file_ >= 0) ::close(file_);
}

Error NotSavedError(int64_t sequence) {
  return Error::Wrap(fmt::format("archive segment {}", sequence), Error("not saved", ErrorKind::kNotFound));
}

Status File::Open(const std::string& path, int64_t expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Errno("stat " + path, e);
  }
  if (file_ >= 0) ::close(file_);
  file_ = fd;
  path_ = path;
  size_ = expected >= 0 ? expected : st.st_size;
  return Ok();
}

Status File::Close() {
  if (file_ < 0) return Error::Errno("close " + path_, EBADF);
  int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) return Error::Errno("close " + path_, errno);
  return Ok();
}

system_clock::time_point File::GetStartTime() const {
  return system_clock::now();
}

namespace {

// Reads up to `want` bytes; fewer only at the end of the file.
Result<size_t> ReadChunk(int fd, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", errno);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

// Reads a stored segment of a known size piece by piece. The end of the file before that size
// is an error: a cut file (a disk fault, someone's truncate) must not reach a viewer as a
// complete segment, so the copy fails and the connection is cut.
class BoundedRead {
 public:
  BoundedRead(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  // Up to `cap` bytes; 0 at the recorded size.
  Result<size_t> Next(uint8_t* buf, size_t cap) {
    if (fd_ < 0) return Error::Errno("read " + path_, EBADF);
    const size_t want = size_t(std::min<int64_t>(int64_t(cap), size_ - done_));
    if (want == 0) return size_t(0);
    Result<size_t> n = ReadChunk(fd_, buf, want);
    if (!n.ok()) return Error::Wrap("read " + path_, n.error());
    done_ += int64_t(*n);
    if (*n < want) return Error(fmt::format("read {}: file ends after {} of {} bytes", path_, done_, size_));
    return *n;
  }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t done_ = 0;
};

class FileReader final : public segment::BodyReader {
 public:
  FileReader(int fd, std::string path, int64_t size) : read_(fd, std::move(path), size) {}
  Result<segment::Piece> Next() override {
    if (buf_.empty()) buf_.resize(kSendChunk);
    Result<size_t> n = read_.Next(buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    return segment::Piece{std::span<const uint8_t>(buf_.data(), *n)};
  }

 private:
  BoundedRead read_;
  std::vector<uint8_t> buf_;
};

}  // namespace

std::unique_ptr<segment::BodyReader> File::NewReader() {
  return std::make_unique<FileReader>(file_, path_, size_);
}

segment::IoResult File::WriteTo(segment::Writer& writer) {
  segment::IoResult out;
  BoundedRead read(file_, path_, size_);
  std::vector<uint8_t> buf(kSendChunk);
  for (;;) {
    Result<size_t> n = read.Next(buf.data(), buf.size());
    if (!n.ok()) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    segment::IoResult w = writer.Write(std::span<const uint8_t>(buf.data(), *n));
    out.count += w.count;
    if (w.error) {
      out.error = w.error;
      return out;
    }
    if (size_t(w.count) < *n) {
      out.error = Error("short write");
      return out;
    }
  }
}

segment::IoResult File::WriteBufferTo(segment::BufferedWriter& writer) {
  segment::IoResult out;
  BoundedRead read(file_, path_, size_);
  std::vector<uint8_t> buf(kSendChunk);
  for (;;) {
    Result<size_t> n = read.Next(buf.data(), buf.size());
    if (!n.ok()) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    segment::IoResult w = writer.Write(std::span<const uint8_t>(buf.data(), *n));
    if (w.error) {
      out.error = w.error;
      return out;
    }
    out.count += w.count;
    if (Status st = writer.Flush(); !st.ok()) {
      out.error = st.error();
      return out;
    }
  }
}

}  // namespace vexa::channel::storage::local
