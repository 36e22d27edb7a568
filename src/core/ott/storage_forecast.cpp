/*
 * WriteHistory keeps, per channel, a deque of timestamped cumulative byte totals. Sample extends
 * it from each archive's running written counter, folding counter restarts into the total and
 * trimming points older than kKept. RatePerHour divides the growth of the total by the hours
 * between the oldest point inside the window and the newest point. ForecastStorage asks for the
 * hour and day rates of every channel in the stats, then sums sizes and day rates into depth and
 * fill time, and to_json renders the result. One mutex guards the channel map, and the clock is
 * read before it is taken.
 */
#include "core/ott/storage_forecast.h"

#include <algorithm>
#include <utility>

#include "base/events/events.h"

namespace vexa::core::ott {

using std::chrono::system_clock;

WriteHistory::WriteHistory(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

void WriteHistory::Sample(const std::string& channel, int64_t written) {
  const system_clock::time_point now = clock_();
  std::lock_guard lock(mu_);
  Channel& ch = channels_[channel];
  // A raw value below the last one is taken as a restarted counter, and all of it counts as added:
  // last 500, now 200 adds 200, not -300.
  const int64_t added = written >= ch.lastRaw ? written - ch.lastRaw : written;
  ch.lastRaw = written;
  const int64_t total = (ch.points.empty() ? 0 : ch.points.back().total) + added;
  // Once the point before the newest is under kSpacing old, the newest is moved to now instead of
  // adding another, so the deque grows by about one point per kSpacing whatever the sampling rate.
  if (ch.points.size() >= 2 && now - ch.points[ch.points.size() - 2].at < kSpacing) {
    ch.points.back() = {now, total};
  } else {
    ch.points.push_back({now, total});
  }
  while (!ch.points.empty() && now - ch.points.front().at > kKept) ch.points.pop_front();
}

void WriteHistory::Sample(const channel::storage::StorageStats& stats) {
  for (const auto& [key, archive] : stats.channels) Sample(key, archive.written);
}

void WriteHistory::Forget(const std::string& channel) {
  std::lock_guard lock(mu_);
  channels_.erase(channel);
}

void WriteHistory::Retain(const std::set<std::string>& channels) {
  std::lock_guard lock(mu_);
  // Names in channels without a history are ignored and create no entry.
  std::erase_if(channels_, [&](const auto& entry) { return !channels.contains(entry.first); });
}

std::set<std::string> WriteHistory::Channels() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [key, ch] : channels_) out.insert(key);
  return out;
}

double WriteHistory::RatePerHour(const std::string& channel, std::chrono::seconds window) const {
  const system_clock::time_point now = clock_();
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.points.size() < 2) return 0;
  const std::deque<Point>& points = it->second.points;
  // Points are in time order, so this finds the oldest one inside the window, or the front when
  // the window is longer than the history.
  auto first =
      std::find_if(points.begin(), points.end(), [&](const Point& p) { return now - p.at <= window; });
  if (first == points.end()) return 0;
  const Point& last = points.back();
  const std::chrono::duration<double, std::ratio<3600>> span = last.at - first->at;
  // The span is zero when only the newest point lies inside the window, and returning early avoids
  // dividing by zero.
  if (span.count() <= 0) return 0;
  return static_cast<double>(last.total - first->total) / span.count();
}

WriteHistory& WriteHistory::Process() {
  static WriteHistory history;
  return history;
}

StorageForecast ForecastStorage(const channel::storage::StorageStats& stats, const WriteHistory& history,
                                int64_t free, int64_t threshold) {
  StorageForecast f;
  f.free = free;
  f.threshold = threshold;
  for (const auto& [key, archive] : stats.channels) {
    ChannelWriteRate r{history.RatePerHour(key, std::chrono::hours(1)),
                       history.RatePerHour(key, std::chrono::hours(24))};
    f.channels[key] = r;
    f.archived += archive.size;
    // The total uses the day rates only, while the hour rates appear only in the per-channel
    // entries.
    f.rate += r.day;
  }
  if (f.rate > 0) {
    // With 30 MiB archived, 100 MiB free and a 10 MiB threshold at 60 MiB/h, this gives (30 + 90)
    // / 60 = 2 h. When free is below the threshold, only the archive counts.
    const double room = static_cast<double>(f.archived + std::max<int64_t>(free - threshold, 0));
    f.depthHours = room / f.rate;
    const std::chrono::duration<double, std::ratio<3600>> until(
        static_cast<double>(std::max<int64_t>(free, 0)) / f.rate);
    f.fullAt = history.Now() + std::chrono::duration_cast<system_clock::duration>(until);
  }
  return f;
}

void to_json(json::Value& j, const ChannelWriteRate& r) {
  j = json::Value::object();
  j["bytesPerHourLastHour"] = static_cast<int64_t>(r.hour);
  j["bytesPerHourLastDay"] = static_cast<int64_t>(r.day);
}

void to_json(json::Value& j, const StorageForecast& f) {
  j = json::Value::object();
  json::Value channels = json::Value::object();
  for (const auto& [key, r] : f.channels) to_json(channels[key], r);
  j["channels"] = std::move(channels);
  j["archived"] = f.archived;
  j["free"] = f.free;
  j["threshold"] = f.threshold;
  j["bytesPerHour"] = static_cast<int64_t>(f.rate);
  // Empty optionals are written as null rather than left out.
  j["depthHours"] = f.depthHours ? json::Value(*f.depthHours) : json::Value(nullptr);
  j["fullAt"] = f.fullAt ? json::Value(base::events::FormatTime(*f.fullAt)) : json::Value(nullptr);
}

}  // namespace vexa::core::ott
