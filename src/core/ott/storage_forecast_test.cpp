#include "core/ott/storage_forecast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr int64_t kMiB = 1048576;
const system_clock::time_point kStart = system_clock::time_point(std::chrono::seconds(1'714'557'600));

struct Clock {
  system_clock::time_point now = kStart;
  WriteHistory::Clock Fn() {
    return [this] { return now; };
  }
};

// A channel writing `per_minute` bytes every minute for `minutes`, then the stats of its archive
// holding `archived` bytes.
struct Writer {
  std::string id;
  int64_t perMinute;
  int64_t archived;
};

TEST(StorageForecastTest, RatesDepthAndFullDateFollowTheArithmetic) {
  struct Case {
    std::string name;
    std::vector<Writer> writers;
    int minutes;
    int64_t free;
    int64_t threshold;
    double rate;                  // bytes per hour, all channels
    std::optional<double> depth;  // hours
    std::optional<system_clock::duration> fullIn;
  };
  const std::vector<Case> cases = {
      {"no writes", {{"a", 0, 5 * kMiB}}, 120, 100 * kMiB, 10 * kMiB, 0, std::nullopt, std::nullopt},
      // 1 MiB a minute: 60 MiB an hour. 30 MiB archived + 90 MiB above the threshold = 2 h; the
      // 100 MiB free fill in 100/60 h.
      {"one channel",
       {{"a", kMiB, 30 * kMiB}},
       120,
       100 * kMiB,
       10 * kMiB,
       60.0 * kMiB,
       2.0,
       std::chrono::duration_cast<system_clock::duration>(
           std::chrono::duration<double, std::ratio<3600>>(100.0 / 60))},
      // 1 + 2 MiB a minute: 180 MiB an hour. (60 + 120 + 360) / 180 = 3 h; 540 MiB free / 180 = 3 h.
      {"two channels",
       {{"a", kMiB, 60 * kMiB}, {"b", 2 * kMiB, 120 * kMiB}},
       90,
       540 * kMiB,
       180 * kMiB,
       180.0 * kMiB,
       3.0,
       3h},
      // Below the threshold: only the archive counts for depth; the free space is almost gone.
      {"full disk", {{"a", kMiB, 120 * kMiB}}, 60, 6 * kMiB, 10 * kMiB, 60.0 * kMiB, 2.0, 6min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    WriteHistory history(clock.Fn());
    channel::storage::StorageStats stats;
    for (int m = 0; m <= c.minutes; ++m) {
      for (const Writer& w : c.writers) {
        stats.channels[w.id].written = w.perMinute * m;
        stats.channels[w.id].size = w.archived;
      }
      history.Sample(stats);
      if (m < c.minutes) clock.now += 1min;
    }
    const StorageForecast f = ForecastStorage(stats, history, c.free, c.threshold);
    EXPECT_NEAR(f.rate, c.rate, 1.0);
    for (const Writer& w : c.writers) {
      EXPECT_NEAR(f.channels.at(w.id).hour, 60.0 * static_cast<double>(w.perMinute), 1.0);
      EXPECT_NEAR(f.channels.at(w.id).day, 60.0 * static_cast<double>(w.perMinute), 1.0);
    }
    ASSERT_EQ(f.depthHours.has_value(), c.depth.has_value());
    if (c.depth) {
      EXPECT_NEAR(*f.depthHours, *c.depth, 1e-9);
    }
    ASSERT_EQ(f.fullAt.has_value(), c.fullIn.has_value());
    if (c.fullIn) {
      EXPECT_NEAR(std::chrono::duration<double>(*f.fullAt - (clock.now + *c.fullIn)).count(), 0, 1e-3);
    }

    json::Value j;
    to_json(j, f);
    EXPECT_EQ(j["depthHours"].is_null(), !c.depth.has_value());
    EXPECT_EQ(j["fullAt"].is_null(), !c.fullIn.has_value());
  }
}

TEST(StorageForecastTest, HourAndDayWindowsDifferAndHistoryIsBounded) {
  Clock clock;
  WriteHistory history(clock.Fn());
  // A day at 1 MiB a minute, then an hour at 4 MiB a minute.
  int64_t written = 0;
  for (int m = 0; m < 26 * 60; ++m) {
    history.Sample("a", written);
    written += m < 25 * 60 ? kMiB : 4 * kMiB;
    clock.now += 1min;
  }
  history.Sample("a", written);
  EXPECT_NEAR(history.RatePerHour("a", 1h), 240.0 * kMiB, 1.0);
  // The last day: 23 hours at 60 MiB and one at 240 MiB.
  EXPECT_NEAR(history.RatePerHour("a", 24h), (23 * 60.0 + 240.0) / 24 * kMiB, 1.0);
  // Only 25 hours are kept: a longer window sees minutes 60 to 1560 alone.
  EXPECT_NEAR(history.RatePerHour("a", 48h), (24 * 60.0 + 240.0) / 25 * kMiB, 1.0);
  EXPECT_EQ(history.RatePerHour("unknown", 1h), 0);
}

TEST(StorageForecastTest, ReopenedArchiveAndFrequentSamplesKeepTheRate) {
  Clock clock;
  WriteHistory history(clock.Fn());
  // The total drops to zero when the archive is reopened; samples come every 10 s.
  int64_t raw = 0;
  for (int s = 0; s <= 360; ++s) {
    if (s == 180) raw = 0;  // reopened
    history.Sample("a", raw);
    raw += kMiB / 6;  // 1 MiB a minute
    clock.now += 10s;
  }
  clock.now -= 10s;
  // 360 steps of a sixth of a MiB, less the one the reopening hid.
  EXPECT_NEAR(history.RatePerHour("a", 1h), 359.0 * (kMiB / 6), 1.0);
}

TEST(StorageForecastTest, GoneChannelsLeaveNoHistoryAndStartAfreshUnderTheirKey) {
  Clock clock;
  WriteHistory history(clock.Fn());
  // An hour at 1 MiB a minute for three channels.
  for (int m = 0; m <= 60; ++m) {
    for (const char* id : {"a", "b", "c"}) history.Sample(id, m * kMiB);
    if (m < 60) clock.now += 1min;
  }
  EXPECT_EQ(history.Channels(), (std::set<std::string>{"a", "b", "c"}));

  history.Forget("a");
  history.Forget("unknown");
  EXPECT_EQ(history.RatePerHour("a", 1h), 0);
  // "c" is in no storage any more; "elsewhere" never had a history.
  history.Retain({"b", "elsewhere"});
  EXPECT_EQ(history.Channels(), std::set<std::string>{"b"});
  EXPECT_NEAR(history.RatePerHour("b", 1h), 60.0 * kMiB, 1.0);

  // Made again: the new archive's first total is where it starts, not bytes written since the
  // old one's last sample, and the old samples are not in its rate.
  history.Sample("a", 5 * kMiB);
  clock.now += 1min;
  history.Sample("a", 6 * kMiB);
  EXPECT_NEAR(history.RatePerHour("a", 1h), 60.0 * kMiB, 1.0);
  EXPECT_NEAR(history.RatePerHour("a", 24h), 60.0 * kMiB, 1.0);
}

}  // namespace
}  // namespace vexa::core::ott
