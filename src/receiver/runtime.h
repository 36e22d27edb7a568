#pragma once
// The run state of a receiver: its output holder (the current sink and the byte counter, kept
// for the receiver's whole life), the input client of the current run with its input task, and
// the statistics tick that samples the input rate once a second.
//
// Threads: a run costs one thread, its input task (named "in:" and the receiver's name). The
// statistics tick runs on a shared timer thread. Every operation may be called from any task.
// The control lock guards the run state and is never taken by the run's input task or its tick,
// so Start, Stop and the destructor may wait for them. Stop cancels the input task without
// waiting for it and ends the tick before it returns (no tick of a stopped run comes after); the
// input task of a stopped run is joined by the next Start, by Wait, or by the destructor.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "receiver/input/input.h"
#include "receiver/statistics.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver {

class Runtime {
 public:
  // Ticks on the process's shared timer.
  Runtime();
  // Ticks on `timer`, which outlives the runtime.
  explicit Runtime(base::Timer& timer);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Selects the input client for `source` and starts the input and statistics tasks. A running
  // run is stopped first. On failure no task runs.
  Status Start(const std::string& name, const std::string& source, const std::string& receiver_id);
  // Cancels the current run, if any; does not wait for its tasks.
  Status Stop();
  // Makes the sink held by `other` the current sink ("receiver is not started" before a start
  // chose a kind of input).
  Status AttachOuputWriter(stream::OutputWriter& other);
  // Puts the discard sink back and closes the sink that was attached.
  Status DetachOuputWriter();
  // ("", bytes per second over the last ten seconds), or two empty strings.
  std::pair<std::string, std::string> ReadStatistics() const;
  // The input figures; all zero before the first start.
  Stats stats() const;

  // The output holder; null before the first start.
  std::shared_ptr<stream::OutputWriter> Output() const;
  bool Running() const;
  // Joins the tasks of stopped runs.
  void Wait();

  // Replaces the MPEG-TS demuxer of later runs (tests).
  void SetDemuxerFactory(input::DemuxerFactory factory);

  // The statistics tick of later runs comes every `period` (a second unless set) and calls
  // `after_tick`, when given, after each tick, on the timer's thread (tests).
  void SetStatisticsTicks(std::chrono::milliseconds period, std::function<void()> after_tick);

  // The whole milliseconds and byte counts of one statistics tick; exposed for tests.
  static std::shared_ptr<receiverStatisticItem> Sample(uint64_t total, uint64_t previous, int64_t ms,
                                                       std::chrono::system_clock::time_point at);

 private:
  // The input task and the statistics tick of one run; destroying it cancels both and joins
  // the task.
  struct Run {
    std::jthread input;
    base::Timer::Handle stats;
  };
  Result<std::unique_ptr<input::InputModule>> makeInput(const std::string& name, const std::string& source,
                                                        const std::string& receiver_id);
  struct Ticks {
    std::chrono::milliseconds period{1000};
    std::function<void()> after_tick;
  };
  // What one run's tick carries from one tick to the next.
  struct TickState {
    std::chrono::steady_clock::time_point previous_time;
    uint64_t previous_count = 0;
  };
  // One statistics tick; runs on the timer thread and never takes the control lock.
  void CalcStatistics(TickState& state, const stream::OutputWriter& output);
  // Cancels the current run's input task, ends its tick and forgets its rate (with mu_ held).
  void stopRun();
  void joinFinished();  // with mu_ held

  base::Timer* timer_;
  mutable std::mutex mu_;                         // the control lock
  std::shared_ptr<stream::OutputWriter> output_;  // guarded by mu_ (the holder itself is thread-safe)
  bool chosen_ = false;                           // guarded by mu_: a start chose a kind of input
  std::unique_ptr<Run> run_;                      // guarded by mu_: the current run
  std::vector<std::unique_ptr<Run>> finished_;    // guarded by mu_: cancelled, not yet joined
  input::DemuxerFactory demuxers_;                // guarded by mu_
  Ticks ticks_;                                   // guarded by mu_
  RateStatistics statistics_;
  // The holder's byte count when the current run began: a run's source is up only once it has
  // sent something.
  std::atomic<uint64_t> runStartBytes_{0};
};

}  // namespace vexa::receiver
