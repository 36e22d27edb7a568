/*
 * Keeps a bounded history of events for each channel. Ring is a fixed-size circular buffer that
 * overwrites its oldest event and counts how many it lost, and Timeline maps channel ids to rings
 * under one mutex. Events for a receiver go to every channel it currently feeds, through the
 * feeds_ map that Feed and Unfeed maintain; Forget drops a channel's history too. Process returns
 * one shared Timeline, which ReceiverReporter posts to, and to_json renders events with UTC times
 * to the millisecond.
 */
#include "base/events/events.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

namespace vexa::base::events {

// These names are the "kind" text in JSON; a value outside the enum gives "unknown".
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kSourceDown: return "source_down";
    case Kind::kSourceUp: return "source_up";
    case Kind::kPlayBufferStart: return "play_buffer_start";
    case Kind::kPlayBufferEnd: return "play_buffer_end";
    case Kind::kTimestampJumpRepaired: return "timestamp_jump_repaired";
    case Kind::kSegmentLate: return "segment_late";
    case Kind::kArchiveTrimmed: return "archive_trimmed";
    case Kind::kChannelStarted: return "channel_started";
    case Kind::kChannelStopped: return "channel_stopped";
    case Kind::kChannelRestarted: return "channel_restarted";
    case Kind::kMonitorFailure: return "monitor_failure";
    case Kind::kMonitorRestore: return "monitor_restore";
    case Kind::kSourceSwitched: return "source_switched";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps the millisecond part within 0..999 even for times before the epoch; e.g. 1.2345 s
  // after the epoch gives seconds 1 and .234.
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

// A capacity of 0 becomes 1, so the modulo in Push and Read never divides by zero.
Ring::Ring(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void Ring::Push(Event event) {
  // Once the ring is full, next_ points at the oldest event, which this overwrites. For example,
  // with capacity 3, four pushes leave count 3, dropped 1 and next_ 1.
  slots_[next_] = std::move(event);
  next_ = (next_ + 1) % slots_.size();
  if (count_ < slots_.size()) {
    ++count_;
  } else {
    ++dropped_;
  }
}

Snapshot Ring::Read() const {
  Snapshot s;
  s.dropped = dropped_;
  s.events.reserve(count_);
  // With capacity 3, next_ 1 and count 3, first = (1 + 3 - 3) % 3 = 1, so slots 1, 2 and 0 are
  // read, oldest to newest.
  const size_t first = (next_ + slots_.size() - count_) % slots_.size();
  for (size_t i = 0; i < count_; ++i) s.events.push_back(slots_[(first + i) % slots_.size()]);
  return s;
}

Timeline::Timeline(size_t capacity, Clock clock)
    : capacity_(capacity),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void Timeline::push(const std::string& channel_id, const Event& event) {
  auto it = rings_.find(channel_id);
  // A channel's ring is created on its first event, with the capacity given to the Timeline.
  if (it == rings_.end()) it = rings_.emplace(channel_id, Ring(capacity_)).first;
  it->second.Push(event);
}

void Timeline::Channel(const std::string& channel_id, Kind kind, std::string details) {
  // The clock is read before the lock is taken, so a slow clock does not hold up other callers.
  Event e{clock_(), kind, std::move(details)};
  std::lock_guard lock(mu_);
  push(channel_id, e);
}

void Timeline::Receiver(const std::string& receiver_id, Kind kind, std::string details) {
  Event e{clock_(), kind, std::move(details)};
  std::lock_guard lock(mu_);
  // The event is copied into each channel this receiver feeds; a receiver that feeds no channel
  // records nothing.
  for (const auto& [channel, receiver] : feeds_) {
    if (receiver == receiver_id) push(channel, e);
  }
}

void Timeline::Feed(const std::string& receiver_id, const std::string& channel_id) {
  std::lock_guard lock(mu_);
  // A channel has one receiver at most; a later Feed replaces the earlier one.
  feeds_[channel_id] = receiver_id;
}

void Timeline::Unfeed(const std::string& channel_id) {
  std::lock_guard lock(mu_);
  feeds_.erase(channel_id);
}

void Timeline::Forget(const std::string& channel_id) {
  std::lock_guard lock(mu_);
  feeds_.erase(channel_id);
  // Unlike Unfeed, Forget also drops the channel's stored events.
  rings_.erase(channel_id);
}

Snapshot Timeline::Read(const std::string& channel_id) const {
  std::lock_guard lock(mu_);
  auto it = rings_.find(channel_id);
  // An unknown channel gives an empty snapshot, not an error.
  return it == rings_.end() ? Snapshot{} : it->second.Read();
}

Timeline& Timeline::Process() {
  // A function-local static is constructed once, on the first call, and that construction is
  // thread-safe.
  static Timeline timeline;
  return timeline;
}

Reporter ReceiverReporter(std::string receiver_id) {
  // The receiver id is moved into the closure; each call posts to the shared Timeline.
  return [id = std::move(receiver_id)](Kind kind, std::string details) {
    Timeline::Process().Receiver(id, kind, std::move(details));
  };
}

void to_json(json::Value& j, const Event& e) {
  j = json::Value::object();
  j["time"] = FormatTime(e.time);
  j["kind"] = std::string(KindName(e.kind));
  j["details"] = e.details;
}

void to_json(json::Value& j, const ChannelEvents& e) {
  j = json::Value::object();
  j["id"] = e.id;
  json::Value list = json::Value::array();
  for (const Event& ev : e.snapshot.events) {
    json::Value one;
    to_json(one, ev);
    list.push_back(std::move(one));
  }
  j["events"] = std::move(list);
  // "dropped" counts the events overwritten before this read.
  j["dropped"] = e.snapshot.dropped;
}

}  // namespace vexa::base::events
