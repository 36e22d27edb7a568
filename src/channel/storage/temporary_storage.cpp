/*
 * TemporaryStorage returns one process-wide SegmentStorage that stores nothing. Saving and closing
 * succeed, lookups give -1 or an empty list, Load reports the not-stored error, and the sequence
 * is always 0.
 */
#include "channel/storage/temporary_storage.h"

namespace vexa::channel::storage {
namespace {

class temporaryStorage final : public SegmentStorage {
 public:
  Status Close() override { return Ok(); }
  int64_t FindSequence(std::chrono::system_clock::time_point) override { return -1; }
  std::vector<SegmentInfo> GetSegments(int64_t, int64_t) override { return {}; }
  Result<std::shared_ptr<segment::Sender>> Load(int64_t) override { return NotStoredError(); }
  Status Save(segment::Segment&) override { return Ok(); }
  int64_t Sequence() override { return 0; }
};

}  // namespace

const std::shared_ptr<SegmentStorage>& TemporaryStorage() {
  // A function-local static is built once on first use, and that construction is thread-safe.
  static const std::shared_ptr<SegmentStorage> kStore = std::make_shared<temporaryStorage>();
  return kStore;
}

}  // namespace vexa::channel::storage
