#pragma once
// SegmentStorage: the store that a channel variant hands its finished segments to, and where it
// finds segments that have left its in-memory ring. Two kinds exist: the shared temporary
// storage (keeps nothing) and a channel's on-disk archive (local::LocalInstance).
//
// Threads: the variant calls Save under its exclusive lock and the readers under its shared
// lock; implementations may add their own locking for callers outside the variant.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "channel/segment/segment.h"
#include "channel/segment/sender.h"

namespace vexa::channel::storage {

// Description of a stored segment, without its body.
struct SegmentInfo {
  int64_t Sequence = 0;
  int64_t Bitrate = 0;  // bits per second
  std::chrono::system_clock::time_point StartTime;
  std::chrono::nanoseconds Duration{0};
  int64_t Size = 0;
};

class SegmentStorage {
 public:
  virtual ~SegmentStorage() = default;
  // Releases the store.
  virtual Status Close() = 0;
  // Number of the first stored segment starting at or after `t`, −1 if none.
  virtual int64_t FindSequence(std::chrono::system_clock::time_point t) = 0;
  // Up to `count` stored segments from `first` on (a negative first counts as 0).
  virtual std::vector<SegmentInfo> GetSegments(int64_t first, int64_t count) = 0;
  // The stored body of one segment; a segment not stored is a not-found error (that kind at
  // the top). A segment listed but not readable is another error.
  virtual Result<std::shared_ptr<segment::Sender>> Load(int64_t sequence) = 0;
  // Stores a finished segment.
  virtual Status Save(segment::Segment& segment) = 0;
  // The number the next saved segment gets.
  virtual int64_t Sequence() = 0;
};

// The not-found error of a segment that is not stored.
inline Error NotStoredError() {
  return Error("file does not exist", ErrorKind::kNotFound);
}

}  // namespace vexa::channel::storage
