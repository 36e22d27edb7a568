#pragma once
// The storage forecast of the management API: how fast each channel fills its storage, how many
// hours of archive the storage can hold at that pace, and when its disk would be full if nothing
// were trimmed. The rates come from a history of the archives' running byte totals
// (ArchiveStats::written), sampled about once a minute and kept for a day.
//
// Threads: WriteHistory may be used from any thread (one mutex, taken once a minute and per
// forecast request, never on the media path).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "channel/storage/storage.h"

namespace vexa::core::ott {

class WriteHistory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // How far back rates look, and how far apart samples are at least.
  static constexpr std::chrono::hours kKept{25};
  static constexpr std::chrono::seconds kSpacing{60};

  explicit WriteHistory(Clock clock = {});

  // Records the running total of bytes `written` to the channel's archive. A total smaller
  // than the last one means the archive was reopened and counts from zero again. A sample
  // closer than kSpacing to the last kept one only updates the last.
  void Sample(const std::string& channel, int64_t written);
  // Every archive of the storage, from its figures.
  void Sample(const channel::storage::StorageStats& stats);
  // Drops the history of a channel that is gone, so that one made again under its key starts
  // afresh.
  void Forget(const std::string& channel);
  // Drops the history of every channel but `channels`: those of deleted channels and removed
  // storages.
  void Retain(const std::set<std::string>& channels);
  // The channels with a history.
  std::set<std::string> Channels() const;

  // Bytes per hour the channel wrote over the last `window`, or over the history there is
  // when it is shorter; 0 without two samples apart in time.
  double RatePerHour(const std::string& channel, std::chrono::seconds window) const;

  std::chrono::system_clock::time_point Now() const { return clock_(); }

  static WriteHistory& Process();

 private:
  struct Point {
    std::chrono::system_clock::time_point at;
    int64_t total = 0;  // bytes written since the history began, across reopenings
  };
  struct Channel {
    std::deque<Point> points;
    int64_t lastRaw = 0;
  };
  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Channel> channels_;  // guarded by mu_
};

struct ChannelWriteRate {
  double hour = 0;  // bytes per hour over the last hour
  double day = 0;   // bytes per hour over the last day
};

struct StorageForecast {
  std::map<std::string, ChannelWriteRate> channels;
  int64_t archived = 0;   // bytes the archives hold now
  int64_t free = 0;       // free bytes on the storage's disk
  int64_t threshold = 0;  // bytes kept free: trimming starts below it
  double rate = 0;        // bytes per hour of all channels (over the last day)
  // Hours of archive the storage holds at that rate: what is archived now plus the free space
  // above the threshold. Empty when nothing is written.
  std::optional<double> depthHours;
  // When the disk would be full at that rate if trimming stopped. Empty when nothing is written.
  std::optional<std::chrono::system_clock::time_point> fullAt;
};

// The forecast of one storage from its figures, its disk's free bytes and the threshold.
StorageForecast ForecastStorage(const channel::storage::StorageStats& stats, const WriteHistory& history,
                                int64_t free, int64_t threshold);

void to_json(json::Value& j, const ChannelWriteRate& r);
void to_json(json::Value& j, const StorageForecast& f);

}  // namespace vexa::core::ott
