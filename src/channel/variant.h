#pragma once
// Variant: the run-time rendition of one running channel. It is the segmenter's back end: it
// numbers new segments, keeps the newest ones in a ring (3 to 15, following the process-wide
// segment playlist count), hands every appended segment to the channel's archive, and records
// the stream description for master playlists. It also issues the segment names that carry a
// viewer's session id, and resolves them back to a segment body from the ring or the archive.
//
// Threads: the segmenter's task appends; viewer requests read from many threads. One
// reader/writer lock guards the ring and the numbering; a hand-out reference is taken on a ring
// segment before that lock is released, so a segment is never recycled while it is being sent.
// Archive saves run after the ring is updated, outside the ring lock but in append order.
// Segment names are remembered for a while once made (a leaf lock of their own), so that a
// viewer's repeated playlist and segment requests do not work out the same MACs again.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mac.h"
#include "channel/segment/segment.h"
#include "channel/segmenter/segmenter.h"
#include "channel/storage/segment_storage.h"
#include "channel/storage/storage.h"
#include "m3u8/m3u8.h"

namespace vexa::channel {

using storage::SegmentStorage;

// The process-wide segment playlist count (ring length), 8 unless set.
void SetSegmentPlaylistCount(int32_t count);
int32_t GetSegmentPlaylistCount();

struct SegmentSMInto {
  int64_t Sequence = 0;
  int64_t Size = 0;
};

// Upper bounds, in seconds, of the buckets segment durations are counted in; a last bucket takes
// the longer ones.
inline constexpr std::array<double, 9> kSegmentDurationBounds = {1, 2, 3, 4, 6, 8, 10, 15, 30};

// A variant's figures since it was made, as one snapshot.
struct VariantStats {
  uint64_t segments = 0;        // segments appended to the ring
  uint64_t served = 0;          // segment requests answered with a body, from the ring or the archive
  uint64_t archive_errors = 0;  // appended segments the archive failed to save
  // Wall time of the last append, by the variant's clock; none before the first.
  std::optional<std::chrono::system_clock::time_point> last_segment;
  // Appended segments per duration bucket (kSegmentDurationBounds, then the rest), and the sum.
  std::array<uint64_t, kSegmentDurationBounds.size() + 1> durations{};
  std::chrono::nanoseconds duration_sum{0};
};

class HlsRequest;
class HlsSession;

class Variant final : public segmenter::SegmenterBackend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using DurationSource = std::function<std::chrono::nanoseconds()>;

  // `path` is the channel key ("group/variant" for a channel of a group). The clock and the
  // segment duration default to the wall clock and the process-wide duration. The name key
  // defaults to a fresh random key, so names of one variant mean nothing to any other variant,
  // to a restarted channel or to another run of the process; tests may share one.
  explicit Variant(std::string path, Clock clock = {}, DurationSource segment_duration = {},
                   std::shared_ptr<const base::MacKey> name_key = {});
  ~Variant() override;

  const std::string& Path() const { return path_; }

  // Attaches the channel's archive from a storage configuration (hours 0: the storage's own
  // depth), or detaches it with nullptr. The numbering continues the archive's.
  void UseStorage(storage::Storage* storage, int hours);
  // Attaches a given store directly.
  void UseSegmentStorage(std::shared_ptr<SegmentStorage> store);
  bool HasStorage() const;

  // Depth of the archive as announced to viewers (set by the route registration).
  void SetStorageDuration(std::chrono::nanoseconds d) { storageDuration_.store(d.count()); }
  std::chrono::nanoseconds StorageDuration() const {
    return std::chrono::nanoseconds(storageDuration_.load());
  }

  // SegmenterBackend.
  std::shared_ptr<segment::Segment> CreateSegment() override;
  void AppendSegment(std::shared_ptr<segment::Segment> segment) override;
  void SetStreamInfo(const transport::stream::Context& context) override;

  // Clears the segments that left the ring while being sent, once their sending ended.
  void ClearBusySegments();

  // "<n>-<check>-<masked session>": a name only this variant accepts, and only for that session.
  // The check is a MAC over the path, number and session; the session id is masked with a MAC
  // of the check, so a name tells nothing about the session and cannot be moved to another.
  std::string MakeName(int64_t sequence, uint32_t session) const;
  struct SplitResult {
    int64_t sequence = 0;
    uint32_t session = 0;
  };
  std::optional<SplitResult> SplitName(std::string_view name) const;

  struct Found {
    std::shared_ptr<segment::Sender> sender;  // Close() it once sent; none when unavailable
    uint32_t session = 0;
    // Set when the archive lists the segment but cannot give it (its save failed, its file is
    // gone or unreadable): the viewer must be told, not served something else.
    std::optional<Error> unavailable;
  };
  // Resolves a segment name to its body: from the ring (with a hand-out reference) or, for a
  // segment that left the ring, from the archive (session 0). None for a name that is not
  // ours or a segment no longer kept.
  std::optional<Found> GetSegment(std::string_view name);
  // The same for a name SplitName has already resolved.
  std::optional<Found> GetSegment(const SplitResult& split);

  // The channel produced a segment recently (within segment duration x playlist count).
  bool IsValid() const;
  // The variant may be offered live: more than four ring segments or a continued numbering.
  bool IsLiveReady() const;
  // Bytes held by the ring.
  int64_t SegmentCapacity() const;
  SegmentSMInto GetLastSegmentSMInfo() const;

  m3u8::ExtStreamInf Info() const;
  int64_t Sequence() const;
  size_t RingLength() const;
  size_t BusySegments() const;
  // Counted without the ring lock (relaxed atomics): the figures may be a segment apart.
  VariantStats stats() const;

 private:
  friend class HlsRequest;
  void releaseOldest();  // under the exclusive lock
  struct NameCache;
  void setFramerate(const transport::stream::Element& el);
  uint32_t check(int64_t sequence, uint32_t session) const;
  uint32_t mask(int64_t sequence, uint32_t check_value) const;
  std::span<const uint8_t> pathBytes() const;

  const std::string path_;
  Clock clock_;
  DurationSource segmentDuration_;
  const std::shared_ptr<const base::MacKey> nameKey_;
  std::atomic<int64_t> storageDuration_{0};

  mutable std::shared_mutex lock_;
  std::shared_ptr<SegmentStorage> storage_;                              // guarded by lock_
  int64_t sequence_ = 0;                                                 // guarded by lock_
  std::deque<std::shared_ptr<segment::Segment>> segments_;               // guarded by lock_
  std::vector<std::shared_ptr<segment::Segment>> busySegments_;          // guarded by lock_
  m3u8::ExtStreamInf info_;                                              // guarded by lock_
  std::optional<std::chrono::system_clock::time_point> lastAppendTime_;  // guarded by lock_
  int64_t segmentLimit_;                                                 // guarded by lock_

  // The figures of stats(); written by the appending task and the segment requests.
  struct Counters {
    std::atomic<uint64_t> segments{0};
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> archiveErrors{0};
    std::atomic<int64_t> lastSegmentNs{0};  // since the epoch; 0: none yet
    std::array<std::atomic<uint64_t>, kSegmentDurationBounds.size() + 1> durations{};
    std::atomic<int64_t> durationSumNs{0};
  };
  Counters counters_;
  static void countAppend(Counters& c, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds duration);

  // Keeps archive saves in append order while the ring lock is already released.
  std::mutex saveMu_;

  // Names made lately, both ways; its own leaf lock, taken inside lock_ or alone.
  const std::unique_ptr<NameCache> names_;
};

std::shared_ptr<Variant> NewVariant(std::string path);

}  // namespace vexa::channel
