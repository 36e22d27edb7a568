#pragma once
// The index of one channel's archive: the segments on disk, oldest first, with their totals and
// the sequence number the next saved segment gets. It is kept in memory by the channel's store
// and written to "index.json" after every change. Not thread-safe: its owner serialises access.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vexa::channel::storage::index {

struct StorageItem {
  int64_t StartTime = 0;  // whole seconds since 1970-01-01 UTC
  int64_t Duration = 0;   // milliseconds
  int64_t Size = 0;       // bytes

  bool operator==(const StorageItem&) const = default;
};

class StorageIndex {
 public:
  int64_t Sequence = 0;                  // number the next saved segment gets
  int64_t Size = 0;                      // bytes of the listed segments
  std::chrono::nanoseconds Duration{0};  // total duration of the listed segments
  std::deque<StorageItem> Items;         // oldest first
  // "Items" is written as null until a segment was ever listed.
  bool itemsNull = true;

  // Number of the oldest listed segment.
  int64_t FirstSequence() const { return Sequence - int64_t(Items.size()); }

  // Adds a newly saved segment at the end; Sequence, Size and Duration grow with it.
  void Append(const StorageItem& item);

  // Removes the longest run of oldest items whose durations add up to no more than the excess
  // of the total over the depth, at most `most` of them, so the total never drops below the
  // depth. Returns the removed items, oldest first. A depth of 0 or less removes nothing.
  std::vector<StorageItem> Trim(std::chrono::nanoseconds depth, int most);

  // Removes the oldest item (the disk runs short); none when there is no item.
  std::optional<StorageItem> TrimDiskFull(uint64_t unused = 0);

  // Items from sequence `first`, at most `count`; empty when `first` is not listed (−1
  // included).
  std::vector<StorageItem> GetRange(int64_t first, int64_t count) const;

  // Orders the items by start time.
  void Sort();

  // Sequence number of the first item starting at or after `unix_seconds`, −1 if none.
  int64_t FindSequence(int64_t unix_seconds) const;

  // Sum of the items' sizes and durations, for an index read back from disk.
  void RecomputeTotals();

  // The file form: one compact JSON object and a newline.
  std::string Encode() const;
  void EncodeTo(std::string& out) const;
  // Reads the file form; a decoding error is returned and the index is then unspecified.
  static Result<StorageIndex> Decode(std::string_view text);
};

void to_json(json::Value& j, const StorageItem& item);
void from_json(const json::Value& j, StorageItem& item);
void to_json(json::Value& j, const StorageIndex& index);
void from_json(const json::Value& j, StorageIndex& index);

}  // namespace vexa::channel::storage::index
