#pragma once
// Source failover of a running channel: the decisions that move a channel from its receiver
// (the primary) to one of its backups when the source in use delivers no media, and back to the
// primary once that has run cleanly for a while.
//
// FailoverState is the judge of one channel. It is fed readings of the channel's receivers
// (running, source up, bytes read so far) with the time they were taken, and answers with the
// switch to make, if any; it does no I/O and reads no clock. The OTT manager keeps one per
// running channel that has backups, feeds it from one periodic tick on the shared timer and makes
// the switches it asks for (Manager::FailoverTick).
//
// Inputs count their bytes as they take them in, some packet by packet (UDP), some in large
// blocks they then play out at the media's pace (an HTTP body at a low rate moves its count
// every few seconds). The judge learns each receiver's rhythm (the time between moves of its
// count, gaps beyond kMaxRhythm being outages, not rhythm) and allows it as slack: the larger of
// kRecentMedia and the rhythm plus a tick. A receiver is healthy when it runs, its source is up
// and its byte count moved within its slack. The source in use fails over when its byte count
// has not moved for the failover time plus whatever its slack exceeds kRecentMedia by; the next input in
// order after it (the primary, then the backups, round) that is healthy takes over. With none healthy the
// channel stays where it is and the play buffer bridges. The channel goes back to the primary once the
// primary has been healthy without a break for the failback time.
//
// Threads: not locked; the manager uses it under its channel lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::core::ott {

struct channelInstance;

// How often the manager judges its channels.
inline constexpr std::chrono::milliseconds kFailoverTick{250};
// A healthy receiver's byte count has moved within this time (or its rhythm).
inline constexpr std::chrono::milliseconds kRecentMedia{1000};
// Longer gaps between moves of a byte count are outages, not the input's rhythm.
inline constexpr std::chrono::milliseconds kMaxRhythm{5000};

// One reading of a receiver. A receiver that is not configured reads as not running.
struct SourceReading {
  bool running = false;
  bool up = false;    // the input has not found its source failed
  int64_t bytes = 0;  // bytes read from the source so far
};

// The inputs of one channel, primary first, and its times.
struct FailoverPlan {
  std::string primary;
  std::vector<std::string> backups;
  std::chrono::seconds failover_after{0};
  std::chrono::seconds failback_after{0};

  bool operator==(const FailoverPlan&) const = default;
};

// A switch the judge asks for.
struct SourceSwitch {
  std::string from;
  std::string to;
  std::string reason;  // "no media for 3 s", "primary back for 30 s"

  bool operator==(const SourceSwitch&) const = default;
};

class FailoverState {
 public:
  using Clock = std::chrono::steady_clock;

  // A judge that starts at `now` with `active` in use. The source in use is given the failover
  // time from `now` before it counts as silent; the others are healthy only once their byte
  // count is seen to move.
  FailoverState(FailoverPlan plan, std::string active, Clock::time_point now);

  // Takes the readings of the plan's receivers at `now` (a receiver missing from the map reads as
  // not running) and returns the switch to make, if any. The judge takes it as made only once
  // Switched is called.
  std::optional<SourceSwitch> Observe(Clock::time_point now,
                                      const std::map<std::string, SourceReading>& readings);
  // The switch to `to` was made at `now`.
  void Switched(const std::string& to, Clock::time_point now);

  const std::string& Active() const { return active_; }
  const FailoverPlan& Plan() const { return plan_; }

 private:
  struct Track {
    std::optional<int64_t> bytes;                 // last count seen
    std::optional<Clock::time_point> moved;       // when the count last moved
    std::optional<Clock::time_point> cleanSince;  // healthy without a break since
    Clock::duration rhythm{0};                    // time between moves, rising at once, falling slowly
    bool healthy = false;
    Clock::duration slack() const;
  };

  FailoverPlan plan_;
  std::string active_;
  std::map<std::string, Track> tracks_;  // by receiver id
};

// The plan of a channel: its receiver, backups and times with the defaults filled in.
struct Channel;
FailoverPlan PlanOf(const Channel& channel);

// What the manager keeps per supervised channel: the instance it judges (the judge starts
// afresh for another instance or a new generation of it) and the judge.
struct SupervisedChannel {
  std::weak_ptr<channelInstance> instance;
  uint64_t generation = 0;
  std::optional<FailoverState> state;
};

}  // namespace vexa::core::ott
