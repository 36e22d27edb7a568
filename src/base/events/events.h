#pragma once
// The health timeline of channels: a bounded ring of rare events per channel (a source going
// silent, the play buffer covering a gap, a timestamp jump repaired, a channel started...), kept
// for operators who need to know what happened to a channel and when.
//
// Components report where the event happens, by receiver id or by channel id; the timeline
// hands a receiver's event to every channel that receiver currently feeds (the OTT run time
// tells it with Feed/Unfeed). Events are rare: every call takes the timeline's one mutex, which
// is a leaf lock (no callback runs under it). Never call it per packet.
//
// Threads: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vexa::base::events {

enum class Kind {
  kSourceDown,
  kSourceUp,
  kPlayBufferStart,
  kPlayBufferEnd,
  kTimestampJumpRepaired,
  kSegmentLate,
  kArchiveTrimmed,
  kChannelStarted,
  kChannelStopped,
  kChannelRestarted,
  kMonitorFailure,
  kMonitorRestore,
  kSourceSwitched,
};

// The kind as it stands in the API: "source_down", "play_buffer_start", ...
std::string_view KindName(Kind kind);

struct Event {
  std::chrono::system_clock::time_point time;
  Kind kind = Kind::kSourceDown;
  std::string details;
};

// A wall-clock time as RFC 3339 in UTC with milliseconds: "2024-05-01T10:00:00.250Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// What a ring holds, oldest first, and how many older events it let go.
struct Snapshot {
  std::vector<Event> events;
  uint64_t dropped = 0;
};

// A fixed-capacity ring: the oldest event makes way for the newest. Not locked itself.
class Ring {
 public:
  explicit Ring(size_t capacity);
  void Push(Event event);
  Snapshot Read() const;
  size_t Capacity() const { return slots_.size(); }

 private:
  std::vector<Event> slots_;
  size_t next_ = 0;   // slot the next event goes to
  size_t count_ = 0;  // events held, at most the capacity
  uint64_t dropped_ = 0;
};

// How a component below the run time reports an event of its own (a receiver's input, its
// demuxer): the run time binds it to the component's id.
using Reporter = std::function<void(Kind kind, std::string details)>;

class Timeline {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Timeline(size_t capacity = kDefaultCapacity, Clock clock = {});

  // An event of channel `channel_id`.
  void Channel(const std::string& channel_id, Kind kind, std::string details);
  // An event of receiver `receiver_id`, recorded for every channel it feeds now.
  void Receiver(const std::string& receiver_id, Kind kind, std::string details);

  // Channel `channel_id` now takes its input from receiver `receiver_id` (and from no other).
  void Feed(const std::string& receiver_id, const std::string& channel_id);
  // Channel `channel_id` takes input from no receiver.
  void Unfeed(const std::string& channel_id);
  // Forgets the ring of a removed channel.
  void Forget(const std::string& channel_id);

  // The channel's events; an empty snapshot for a channel without any.
  Snapshot Read(const std::string& channel_id) const;

  // The process's timeline, which the service's components report to.
  static Timeline& Process();

 private:
  void push(const std::string& channel_id, const Event& event);  // mu_ held

  const size_t capacity_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Ring> rings_;         // guarded by mu_; by channel id
  std::map<std::string, std::string> feeds_;  // guarded by mu_; channel id -> receiver id
};

// A reporter that records receiver `receiver_id`'s events in the process's timeline.
Reporter ReceiverReporter(std::string receiver_id);

// {"id":..., "events":[{"time":..., "kind":..., "details":...}], "dropped":N}: the answer of
// the channel events route.
struct ChannelEvents {
  std::string id;
  Snapshot snapshot;
};
void to_json(json::Value& j, const Event& e);
void to_json(json::Value& j, const ChannelEvents& e);

}  // namespace vexa::base::events
