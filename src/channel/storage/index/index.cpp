/*
 * Keeps a channel archive's index in memory and converts it to and from its file form. Append
 * grows the list and the totals together. Trim and TrimDiskFull take items from the front and
 * subtract them, leaving Sequence as it is, so the oldest listed number (Sequence minus the item
 * count) rises. GetRange and FindSequence map sequence numbers and start times to positions in the
 * deque. EncodeTo writes the JSON by hand, and from_json reads it back without recomputing the
 * totals; RecomputeTotals does that when called.
 */
#include "channel/storage/index/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vexa::channel::storage::index {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

void StorageIndex::Append(const StorageItem& item) {
  Items.push_back(item);
  itemsNull = false;
  // Sequence counts every item ever appended, so an item's number is its deque position plus
  // FirstSequence.
  ++Sequence;
  Size += item.Size;
  Duration += milliseconds(item.Duration);
}

std::vector<StorageItem> StorageIndex::Trim(nanoseconds depth, int most) {
  std::vector<StorageItem> removed;
  if (depth <= nanoseconds(0) || Duration <= depth) return removed;
  const nanoseconds excess = Duration - depth;
  nanoseconds sum(0);
  size_t n = 0;
  while (n < Items.size() && int64_t(n) < most) {
    nanoseconds d = milliseconds(Items[n].Duration);
    // The loop stops at the first item that would push the sum over the excess: with four 4 s
    // items totalling 16 s and a depth of 10 s, the excess is 6 s, so one item goes and 12 s
    // remain.
    if (sum + d > excess) break;
    sum += d;
    ++n;
  }
  removed.assign(Items.begin(), Items.begin() + n);
  Items.erase(Items.begin(), Items.begin() + n);
  for (const StorageItem& item : removed) Size -= item.Size;
  Duration -= sum;
  return removed;
}

// The argument is ignored; Sequence stays, so FirstSequence grows by one.
std::optional<StorageItem> StorageIndex::TrimDiskFull(uint64_t) {
  if (Items.empty()) return std::nullopt;
  StorageItem item = Items.front();
  Items.pop_front();
  Size -= item.Size;
  Duration -= milliseconds(item.Duration);
  return item;
}

std::vector<StorageItem> StorageIndex::GetRange(int64_t first, int64_t count) const {
  std::vector<StorageItem> out;
  if (Items.empty() || first < FirstSequence() || first >= Sequence || count <= 0) return out;
  // With Sequence 10 and four items, FirstSequence is 6; first 8 and count 5 give position 2 and
  // return the two items numbered 8 and 9.
  size_t pos = size_t(first - FirstSequence());
  size_t n = std::min<size_t>(size_t(count), Items.size() - pos);
  out.assign(Items.begin() + pos, Items.begin() + pos + n);
  return out;
}

void StorageIndex::Sort() {
  // The sort is stable, so items with equal start times keep their order; numbers follow
  // positions, so sorting renumbers items.
  std::stable_sort(Items.begin(), Items.end(),
                   [](const StorageItem& a, const StorageItem& b) { return a.StartTime < b.StartTime; });
}

int64_t StorageIndex::FindSequence(int64_t unix_seconds) const {
  // partition_point needs the items already ordered by StartTime, as Sort leaves them.
  auto it = std::partition_point(Items.begin(), Items.end(),
                                 [&](const StorageItem& i) { return i.StartTime < unix_seconds; });
  if (it == Items.end()) return -1;
  return FirstSequence() + (it - Items.begin());
}

void StorageIndex::RecomputeTotals() {
  Size = 0;
  Duration = nanoseconds(0);
  for (const StorageItem& item : Items) {
    Size += item.Size;
    Duration += milliseconds(item.Duration);
  }
}

void StorageIndex::EncodeTo(std::string& out) const {
  // Written by hand: a day of 3-second segments is ~29,000 items, rewritten after every save.
  auto it = std::back_inserter(out);
  // The total Duration is written in nanoseconds and each item's in milliseconds; out is appended
  // to, not cleared.
  fmt::format_to(it, "{{\"Sequence\":{},\"Size\":{},\"Duration\":{},\"Items\":", Sequence, Size,
                 Duration.count());
  if (itemsNull) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const StorageItem& i : Items) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(it, "{{\"StartTime\":{},\"Duration\":{},\"Size\":{}}}", i.StartTime, i.Duration, i.Size);
    }
    out += ']';
  }
  out += "}\n";
}

std::string StorageIndex::Encode() const {
  std::string out;
  out.reserve(80 + Items.size() * 52);
  EncodeTo(out);
  return out;
}

Result<StorageIndex> StorageIndex::Decode(std::string_view text) {
  StorageIndex index;
  if (Status st = json::Decode(text, index); !st.ok()) return st.error();
  return index;
}

void to_json(json::Value& j, const StorageItem& item) {
  j = json::Value::object();
  json::Put(j, "StartTime", item.StartTime);
  json::Put(j, "Duration", item.Duration);
  json::Put(j, "Size", item.Size);
}

void from_json(const json::Value& j, StorageItem& item) {
  json::RequireObject(j);
  json::Get(j, "StartTime", item.StartTime);
  json::Get(j, "Duration", item.Duration);
  json::Get(j, "Size", item.Size);
}

void to_json(json::Value& j, const StorageIndex& index) {
  j = json::Value::object();
  json::Put(j, "Sequence", index.Sequence);
  json::Put(j, "Size", index.Size);
  json::Put(j, "Duration", index.Duration.count());
  if (index.itemsNull) {
    json::Put(j, "Items", json::Value());
  } else {
    json::Value items = json::Value::array();
    for (const StorageItem& i : index.Items) items.push_back(json::detail::ToValue(i));
    json::Put(j, "Items", items);
  }
}

void from_json(const json::Value& j, StorageIndex& index) {
  json::RequireObject(j);
  json::Get(j, "Sequence", index.Sequence);
  json::Get(j, "Size", index.Size);
  // Because it starts from the current value, a missing Duration leaves the index's Duration
  // unchanged.
  int64_t duration = index.Duration.count();
  json::Get(j, "Duration", duration);
  index.Duration = nanoseconds(duration);
  auto items = j.find("Items");
  // Absent or null Items leave the items and itemsNull as they were; the totals are taken as read,
  // not recomputed.
  if (items == j.end() || items->is_null()) return;
  if (!items->is_array()) throw json::ValueError(&*items, "Items: expected an array");
  index.Items.clear();
  index.itemsNull = false;
  for (const json::Value& v : *items) {
    if (v.is_null()) continue;  // a hole in a damaged file lists nothing
    StorageItem item;
    from_json(v, item);
    index.Items.push_back(item);
  }
}

}  // namespace vexa::channel::storage::index
