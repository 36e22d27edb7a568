#pragma once
// The on-disk archive of one channel: a directory holding one file per segment, named
// "<start unix seconds>-<duration ms>.ts", and "index.json" listing them oldest first.
//
// Crash safety: a segment file is written completely (and closed) before the index lists it,
// and the index is replaced atomically (written to a temporary file, synced, renamed), so a
// process killed at any moment leaves an index that loads; at worst the last segment is lost.
// On loading, listed entries at either end whose file is missing or shorter than recorded are
// dropped, and segment files the index does not list (a save killed before its index was
// written, whole or cut short) are removed with a log line, as is a stray temporary index.
// A save and that clean-up lock the directory (flock), so neither takes the other's work in
// progress, also across processes.
//
// Threads: an internal lock serialises every operation, so the OTT manager may read the status
// figures and change the depth while the channel's media task saves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "channel/storage/index/index.h"
#include "channel/storage/segment_storage.h"

namespace vexa::channel::storage::local {

// The process-wide free-space threshold in MiB (0: never delete for space).
void SetDiskSpaceThresholdMB(int64_t mb);
int64_t GetDiskSpaceThresholdMB();

// Free bytes available to unprivileged users on the file system holding `dir`. Replaceable so
// tests can simulate a full disk; an empty function restores the real query.
using FreeSpaceFunc = std::function<Result<uint64_t>(const std::string& dir)>;
void SetFreeSpaceFunc(FreeSpaceFunc f);

// Bytes by which the free space of `dir` falls short of the threshold; 0 when there is enough.
// A failed query counts as no free space.
int64_t IsEnoughDiskSpace(const std::string& dir);
// The free bytes of the disk holding `dir`, from the function set above or the file system.
Result<uint64_t> FreeSpace(const std::string& dir);

// The directory of a channel's archive under a storage location. Channel keys may nest
// directories with "/", but never leave the location: empty keys, keys with NUL bytes,
// absolute keys and keys with "." or ".." components are refused; repeated slashes collapse.
Result<std::string> ChannelDirectory(const std::string& location, const std::string& key);

// Removes the archive of channel `key` under `location`, and only what belongs to it: the
// segment files its index names, the index and a temporary index left by a save. The directory
// goes when nothing else is left in it, then each parent up to (not including) the location
// when empty. Files the archive does not own stay where they are (logged). An archive without
// a directory is not an error; an index that cannot be read leaves its segment files in place.
// The caller makes sure no instance has the archive open.
Status RemoveArchive(const std::string& location, const std::string& key);

// Name of a segment file in the archive directory.
std::string SegmentFileName(int64_t start_seconds, int64_t duration_ms);

// The figures of one archive as a snapshot. Each is read whole, without waiting for a save in
// progress; a save between two reads may show its new size with the old duration.
struct ArchiveStats {
  int64_t size = 0;                      // bytes of the listed segments
  std::chrono::nanoseconds duration{0};  // their total duration
  bool disk_full = false;                // the last save found the disk short of the threshold
  int64_t written = 0;                   // bytes saved since the archive was opened
};

class LocalInstance final : public SegmentStorage {
 public:
  // An inactive instance; Init activates it.
  LocalInstance(std::string location, std::chrono::nanoseconds duration);
  ~LocalInstance() override;

  // The channel whose timeline hears of segments removed for disk space (none by default).
  void SetChannel(std::string channel_id) { channel_ = std::move(channel_id); }
  // Creates the directory (0755, with parents) and loads the index, unless already active.
  Status Init();
  // Saves the index (a failure is ignored) and closes.
  void Stop();
  // A depth above zero is stored; otherwise "invalid duration: <depth>".
  Status UpdateDuration(std::chrono::nanoseconds depth);
  // 1 when the last save found the disk short of the threshold, else 0.
  int64_t IsDiskFull() const { return diskFull_.load(std::memory_order_relaxed); }

  // Totals of the listed segments, readable from any thread without tearing.
  int64_t TotalSize() const { return totalSize_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds TotalDuration() const {
    return std::chrono::nanoseconds(totalDuration_.load(std::memory_order_relaxed));
  }
  std::chrono::nanoseconds Depth() const {
    return std::chrono::nanoseconds(duration_.load(std::memory_order_relaxed));
  }
  ArchiveStats stats() const;
  bool Active() const;
  const std::string& Location() const { return location_; }
  // A copy of the index (for status and tests).
  index::StorageIndex GetIndex() const;

  // SegmentStorage.
  Status Close() override;
  int64_t FindSequence(std::chrono::system_clock::time_point t) override;
  std::vector<SegmentInfo> GetSegments(int64_t first, int64_t count) override;
  Result<std::shared_ptr<segment::Sender>> Load(int64_t sequence) override;
  Status Save(segment::Segment& segment) override;
  int64_t Sequence() override;

 private:
  Status initIndex();
  Status restoreIndex();
  Status saveIndex();
  void deleteItemFile(const index::StorageItem& item);
  // Removes the segment files of `dir` that the index does not list; the caller holds the
  // directory lock.
  void removeUnlisted(int dir);
  void publishTotals();

  const std::string location_;
  std::atomic<int64_t> duration_;  // archive depth, nanoseconds
  mutable std::mutex mu_;
  index::StorageIndex index_;  // guarded by mu_
  bool active_ = false;        // guarded by mu_
  bool indexRead_ = false;     // guarded by mu_; the index came from a non-empty index.json
  int dirFd_ = -1;             // guarded by mu_; the archive directory while active, for its lock
  std::atomic<int64_t> diskFull_{0};
  std::atomic<int64_t> totalSize_{0};
  std::atomic<int64_t> totalDuration_{0};
  std::atomic<int64_t> written_{0};
  std::string channel_;  // set before the first save
};

// A sender over one stored segment file.
class File final : public segment::Sender {
 public:
  File() = default;
  ~File() override;
  // Opens read-only. The size is the one the index recorded when given (`expected` >= 0), else
  // the file system's. A file that ends before the recorded size fails the copy at its end
  // instead of passing for a whole segment; bytes past it are not sent.
  Status Open(const std::string& path, int64_t expected = -1);

  Status Close() override;
  int64_t ContentLength() const override { return size_; }
  // The current time: an archived segment is sent as if it were fresh.
  std::chrono::system_clock::time_point GetStartTime() const override;
  segment::IoResult WriteBufferTo(segment::BufferedWriter& writer) override;
  segment::IoResult WriteTo(segment::Writer& writer) override;
  // Reads the file from its current position in pieces of one pool block's size, up to the size.
  std::unique_ptr<segment::BodyReader> NewReader() override;

 private:
  int file_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// The error of a segment the index lists without a file: its save failed, and the entry only
// keeps the numbering in step with the channel.
Error NotSavedError(int64_t sequence);

}  // namespace vexa::channel::storage::local
