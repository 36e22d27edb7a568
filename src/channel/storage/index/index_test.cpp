/*
 * Tests for StorageIndex, a list of segments with running totals and numbering. Append adds to
 * Size, Duration and Sequence, and FirstSequence is Sequence minus the items held. Trim drops the
 * oldest items while the remaining total still covers the depth, capped per call, and TrimDiskFull
 * drops the single oldest. FindSequence and GetRange map times and numbers to items, and Encode
 * and Decode round-trip the compact JSON form.
 */
#include "channel/storage/index/index.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexa::channel::storage::index {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

StorageIndex Filled(int n, int64_t start = 1000, int64_t duration_ms = 6000, int64_t size = 100) {
  StorageIndex idx;
  // Start seconds advance by i*duration_ms/1000, so 6006 ms gives 1000, 1006, 1012.
  for (int i = 0; i < n; ++i) idx.Append({start + i * duration_ms / 1000, duration_ms, size});
  return idx;
}

TEST(StorageIndex, AppendKeepsTotalsAndNumbering) {
  StorageIndex idx;
  // Numbering starts at a preset Sequence: two appends give 42, with 40 as the first number.
  idx.Sequence = 40;
  idx.Append({10, 6006, 500});
  idx.Append({16, 0, 7});
  EXPECT_EQ(idx.Sequence, 42);
  EXPECT_EQ(idx.FirstSequence(), 40);
  EXPECT_EQ(idx.Size, 507);
  EXPECT_EQ(idx.Duration, milliseconds(6006));
}

TEST(StorageIndex, DepthTrimNeverGoesBelowDepth) {
  // One hour of 6-second segments: the 601st save passes the hour and drops exactly one.
  StorageIndex idx;
  // Appending item i gives i+1 six-second items. At i=599 there are exactly 3600 s and none go. At
  // i=600 there are 3606 s, and dropping one leaves exactly an hour.
  for (int i = 0; i < 700; ++i) {
    idx.Append({int64_t(i) * 6, 6000, 10});
    std::vector<StorageItem> removed = idx.Trim(hours(1), 5);
    if (i < 600) {
      EXPECT_TRUE(removed.empty()) << i;
    } else {
      ASSERT_EQ(removed.size(), 1u) << i;
      EXPECT_EQ(removed[0].StartTime, int64_t(i - 600) * 6);
    }
    if (i >= 599) {
      EXPECT_GE(idx.Duration, hours(1));
    }
    // Totals follow removals as well as appends.
    EXPECT_EQ(idx.Duration, milliseconds(6000) * int64_t(idx.Items.size()));
    EXPECT_EQ(idx.Size, 10 * int64_t(idx.Items.size()));
  }
  EXPECT_EQ(idx.Sequence, 700);
}

TEST(StorageIndex, LoweredDepthIsWorkedOffFiveAtATime) {
  StorageIndex idx = Filled(24 * 600);  // 24 hours of 6-second segments
  int saves = 0;
  // 14400 items trimmed to 600 at 5 per call: (13800+4)/5 = 2760 calls.
  while (idx.Duration > hours(1)) {
    size_t before = idx.Items.size();
    std::vector<StorageItem> removed = idx.Trim(hours(1), 5);
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.size(), std::min<size_t>(5, before - 600));
    ++saves;
  }
  EXPECT_EQ(idx.Items.size(), 600u);
  EXPECT_EQ(saves, (24 * 600 - 600 + 4) / 5);
}

TEST(StorageIndex, TrimCases) {
  struct Case {
    nanoseconds depth;
    int most;
    std::vector<int64_t> durations_ms;
    size_t removed;
  };
  // Zero or negative depth trims nothing. Depth 2500 of 3000 leaves 500 excess, under the 1000
  // first item, so nothing goes. Depth 1000 drops two, or one when most is 1. Zero-length items go
  // while 5000 still covers 1 ms.
  const Case cases[] = {
      {nanoseconds(0), 5, {1000, 1000, 1000}, 0},     {milliseconds(-5), 5, {1000, 1000, 1000}, 0},
      {milliseconds(3000), 5, {1000, 1000, 1000}, 0},  // total equals depth
      {milliseconds(2500), 5, {1000, 1000, 1000}, 0},  // excess 500 < first item
      {milliseconds(1000), 5, {1000, 1000, 1000}, 2}, {milliseconds(1000), 1, {1000, 1000, 1000}, 1},
      {milliseconds(1), 5, {0, 0, 5000}, 2},
  };
  for (const Case& c : cases) {
    StorageIndex idx;
    for (int64_t d : c.durations_ms) idx.Append({0, d, 1});
    nanoseconds total = idx.Duration;
    std::vector<StorageItem> removed = idx.Trim(c.depth, c.most);
    EXPECT_EQ(removed.size(), c.removed) << c.depth.count() << " " << c.most;
    // A positive depth that was covered stays covered after the trim.
    if (c.depth > nanoseconds(0) && total >= c.depth) {
      EXPECT_GE(idx.Duration, c.depth);
    }
    // Trimming never renumbers: Sequence still counts every append.
    EXPECT_EQ(idx.Sequence, int64_t(c.durations_ms.size()));
  }
}

TEST(StorageIndex, TrimDiskFullTakesOldest) {
  StorageIndex idx = Filled(3);
  // The oldest item goes, Size falls from 300 to 200, and numbering starts at 1. An empty index
  // yields nothing.
  std::optional<StorageItem> item = idx.TrimDiskFull();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->StartTime, 1000);
  EXPECT_EQ(idx.Items.size(), 2u);
  EXPECT_EQ(idx.Size, 200);
  EXPECT_EQ(idx.FirstSequence(), 1);
  StorageIndex empty;
  EXPECT_FALSE(empty.TrimDiskFull());
}

TEST(StorageIndex, FindSequenceAndRange) {
  StorageIndex idx;
  idx.Sequence = 100;
  for (int64_t start : {1000, 1006, 1012, 1018}) idx.Append({start, 6000, 1});
  // Items are numbered 100..103.
  struct Find {
    int64_t t, want;
  };
  // The result is the first item starting at or after t, and -1 past the last start.
  for (Find f : {Find{0, 100}, Find{1000, 100}, Find{1001, 101}, Find{1006, 101}, Find{1017, 103},
                 Find{1018, 103}, Find{1019, -1}}) {
    EXPECT_EQ(idx.FindSequence(f.t), f.want) << f.t;
  }
  struct Range {
    int64_t first, count;
    std::vector<int64_t> starts;
  };
  // Ranges are clipped at the end. A first number outside FirstSequence..Sequence-1, or a zero
  // count, yields nothing rather than a partial list.
  const Range ranges[] = {
      {100, 2, {1000, 1006}}, {102, 10, {1012, 1018}},
      {103, 1, {1018}},       {99, 3, {}},
      {104, 1, {}},           {-1, 5, {}},
      {101, 0, {}},
  };
  for (const Range& r : ranges) {
    std::vector<int64_t> got;
    for (const StorageItem& i : idx.GetRange(r.first, r.count)) got.push_back(i.StartTime);
    EXPECT_EQ(got, r.starts) << r.first << "+" << r.count;
  }
  StorageIndex empty;
  EXPECT_EQ(empty.FindSequence(0), -1);
  EXPECT_TRUE(empty.GetRange(0, 1).empty());
}

TEST(StorageIndex, SortOrdersByStart) {
  StorageIndex idx;
  // Append keeps arrival order; only Sort orders by start.
  for (int64_t s : {30, 10, 20}) idx.Append({s, 1, 1});
  idx.Sort();
  EXPECT_EQ(idx.Items[0].StartTime, 10);
  EXPECT_EQ(idx.Items[2].StartTime, 30);
}

TEST(StorageIndex, FileFormMatchesCodecAndReadsBack) {
  StorageIndex fresh;
  // A fresh index encodes Items as null.
  EXPECT_EQ(fresh.Encode(), "{\"Sequence\":0,\"Size\":0,\"Duration\":0,\"Items\":null}\n");
  StorageIndex idx = Filled(3, 1700000000, 6006, 123456);
  EXPECT_EQ(idx.Encode(), json::EncodeCompact(idx) + "\n");
  // Size 3*123456 = 370368; Duration 3*6006 ms in nanoseconds = 18018000000.
  EXPECT_EQ(
      idx.Encode().substr(0, 80),
      std::string(
          "{\"Sequence\":3,\"Size\":370368,\"Duration\":18018000000,\"Items\":[{\"StartTime\":1700000000,")
          .substr(0, 80));
  Result<StorageIndex> back = StorageIndex::Decode(idx.Encode());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Encode(), idx.Encode());
  // Trimmed to nothing: an empty list, no longer null.
  while (idx.TrimDiskFull()) {
  }
  EXPECT_NE(idx.Encode().find("\"Items\":[]"), std::string::npos);

  struct Bad {
    const char* text;
    const char* prefix;
  };
  // Truncated text is a syntax error; wrong types or a non-object are value errors, checked as a
  // prefix of the error text.
  for (Bad b : {Bad{"{\"Sequence\":", "syntax error"}, Bad{"{\"Sequence\":\"x\"}", "value error"},
                Bad{"{\"Items\":5}", "value error"}, Bad{"[]", "value error"}}) {
    Result<StorageIndex> r = StorageIndex::Decode(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Text().rfind(b.prefix, 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace vexa::channel::storage::index
