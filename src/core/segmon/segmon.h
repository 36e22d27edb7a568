#pragma once
// SegmentMonitor: a watchdog that writes to the log when a running channel stops producing
// segments or its receiver stops delivering data, and when either recovers. It takes no action.
// Running channels register their variants; receivers count the bytes they read in per-receiver
// atomic counters (receiver/input); a periodic check compares what happened since the previous
// check and logs only the changes:
//   "SegmentMonitor: segment failed for channel <key>"   / "... segment restored ..."
//   "SegmentMonitor: receiver failed for channel <key>"  / "... receiver restored ..."
//
// The check period is max(10 s, 1 s + 2 x the target segment duration), in whole seconds, taken
// when the check task starts; RestartSegmentMonitor starts a new task so a new duration takes
// effect. Registrations outlive the task: Stop ends the task only.
//
// Threads: registrations come from the OTT manager (under its lockChannels), byte counts from
// every receiver's input tasks (atomics, no lock), checks from the check task or a test.
// Locks: mu_ guards both maps and their entries; it is taken inside the OTT manager's locks and
// around a variant's lock (GetLastSegmentSMInfo), never the other way. taskMu_ guards the check
// task's handle and stands alone: it is never taken by the task itself nor under mu_.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "channel/variant.h"
#include "receiver/input/input.h"

namespace vexa::core::segmon {

// The check period for a target segment duration.
std::chrono::seconds CheckPeriod(std::chrono::nanoseconds target_segment_duration);

// A channel moved to another receiver less than this before a check is not judged on that
// receiver at that check: the new receiver has had no time to report.
inline constexpr std::chrono::seconds kMoveGrace{2};

class SegmentMonitor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using LogSink = std::function<void(std::string_view line)>;
  using DurationSource = std::function<std::chrono::nanoseconds()>;

  // Defaults: the steady clock, the service's plain log, the process-wide target segment
  // duration. The clock must be the one the counters' duration reports are stamped with.
  struct Options {
    Clock clock;
    LogSink log;
    DurationSource target_duration;
  };
  SegmentMonitor() : SegmentMonitor(Options{}) {}
  explicit SegmentMonitor(Options options);
  ~SegmentMonitor();
  SegmentMonitor(const SegmentMonitor&) = delete;
  SegmentMonitor& operator=(const SegmentMonitor&) = delete;

  // Registers a running channel (again): its next check only records the newest segment.
  void StartVariant(const std::string& key, std::shared_ptr<channel::Variant> variant,
                    const std::string& receiver_id);
  void StopVariant(const std::string& key);
  // The channel now takes its input from `receiver_id`: the next check judges that receiver,
  // on the bytes it read from now on. Failure states carry over, so a move from a failed
  // receiver to a working one is logged as restored. Unknown keys are ignored.
  void MoveVariant(const std::string& key, const std::string& receiver_id);

  // Byte reports; the input clients add to CounterFor's counter instead, without the lock.
  void UpdateReceiver(const std::string& receiver_id, int64_t bytes);
  void UpdateReceiverWithDuration(const std::string& receiver_id, int64_t bytes,
                                  std::chrono::nanoseconds duration);
  // The receiver's counter, created on first use; the entry stays for the monitor's life.
  std::shared_ptr<receiver::input::ByteCounter> CounterFor(const std::string& receiver_id);

  // Starts the check task (ending one that runs). RestartSegmentMonitor replaces a running task
  // with one whose period follows the current target duration (without a running task there is
  // nothing to replace). Stop ends the task and keeps the registrations.
  void Start();
  void RestartSegmentMonitor();
  void Stop();
  // The period of the running task (0 when none runs).
  std::chrono::seconds Period() const;

  // One check of every registered channel, as the task runs it.
  void Check();

 private:
  struct ReceiverMonitor {
    std::shared_ptr<receiver::input::ByteCounter> counter;
  };
  struct VariantMonitor {
    std::string ChannelName;
    std::string ReceiverName;
    std::shared_ptr<channel::Variant> variant;
    int64_t sequence = 0;
    bool firstSegment = true;
    bool segmentFailed = false;
    bool resceiverFailed = false;
    // Set by a move: a check sooner than kMoveGrace after it leaves the receiver unjudged.
    std::optional<std::chrono::steady_clock::time_point> movedAt;
  };

  ReceiverMonitor& receiverLocked(const std::string& id);  // under mu_ exclusively
  void checkOne(VariantMonitor& vm, std::chrono::steady_clock::time_point now);
  void run(std::stop_token stop, std::chrono::seconds period);

  Options options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, ReceiverMonitor> receivers_;  // guarded by mu_
  std::map<std::string, VariantMonitor> variants_;    // guarded by mu_

  mutable std::mutex taskMu_;
  std::jthread task_;               // guarded by taskMu_
  std::chrono::seconds period_{0};  // guarded by taskMu_
};

// The one monitor of the process.
SegmentMonitor& ProcessMonitor();

}  // namespace vexa::core::segmon
