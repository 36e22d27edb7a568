#pragma once
// The run state of a receiver: its output holder (the current sink and the byte counter, kept
// for the receiver's whole life), the input client of the current run with its input task, and
// the statistics task that samples the input rate once a second.
//
// Threads: every operation may be called from any task. The control lock guards the run state
// and is never held by the run's own tasks, so Start, Stop and the destructor may wait for them.
// Stop only cancels; the tasks of a stopped run are joined by the next Start, by Wait, or by the
// destructor.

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
#include "receiver/input/input.h"
#include "receiver/statistics.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver {

class Runtime {
 public:
  Runtime() = default;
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

  // The statistics task of later runs ticks every `period` (a second unless set) and calls
  // `after_tick`, when given, after each tick (tests).
  void SetStatisticsTicks(std::chrono::milliseconds period, std::function<void()> after_tick);

  // The whole milliseconds and byte counts of one statistics tick; exposed for tests.
  static std::shared_ptr<receiverStatisticItem> Sample(uint64_t total, uint64_t previous, int64_t ms,
                                                       std::chrono::system_clock::time_point at);

 private:
  // The two tasks of one run; destroying it cancels both and joins them.
  struct Run {
    std::jthread input;
    std::jthread stats;
    void RequestStop() {
      input.request_stop();
      stats.request_stop();
    }
  };
  Result<std::unique_ptr<input::InputModule>> makeInput(const std::string& name, const std::string& source,
                                                        const std::string& receiver_id);
  // The statistics task; it never takes the control lock.
  struct Ticks {
    std::chrono::milliseconds period{1000};
    std::function<void()> after_tick;
  };
  void CalcStatistics(std::stop_token ctx, std::shared_ptr<stream::OutputWriter> output, Ticks ticks);
  void joinFinished();  // with mu_ held

  mutable std::mutex mu_;                         // the control lock
  std::shared_ptr<stream::OutputWriter> output_;  // guarded by mu_ (the holder itself is thread-safe)
  bool chosen_ = false;                           // guarded by mu_: a start chose a kind of input
  std::unique_ptr<Run> run_;                      // guarded by mu_: the current run
  std::vector<std::unique_ptr<Run>> finished_;    // guarded by mu_: cancelled, not yet joined
  input::DemuxerFactory demuxers_;                // guarded by mu_
  Ticks ticks_;                                   // guarded by mu_
  RateStatistics statistics_;
};

}  // namespace vexa::receiver
