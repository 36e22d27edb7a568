#pragma once
// Timestamp repair for one frame source's output (run by its timing stage).
//
// VideoElementSync watches the video DTS against the wall clock. During an analysis phase it
// learns how far the stream clock drifts from the wall clock from one burst of packets (a
// "block", as receivers hand data over in batches) to the next; afterwards a block or a frame
// outside the learnt range is pulled back by a correction the stage adds to every later
// timestamp. Before the analysis ends it recognises a file that starts again from the beginning.
// AudionElementSync drops audio frames whose DTS step is implausible.
//
// Both are used only by the task that feeds the stage; they have no lock.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace vexa::transport::timing {

// Wall clock in 90 kHz ticks: Unix time in microseconds * 9 / 100.
int64_t NowTS();

// Ticks (90 kHz) to nanoseconds, in the integer steps the log lines use: ticks * 100 / 9 * 1000.
int64_t TicksToNs(int64_t ticks);

// Keeps the last (at most 10) positive steps and their integer mean; a fixed ring, so that the
// per-frame checks allocate nothing.
class StepHistory {
 public:
  static constexpr size_t kMax = 10;
  void Push(int64_t step);
  void Clear() { size_ = 0; }
  int64_t Mean() const;
  size_t Size() const { return size_; }

 private:
  std::array<int64_t, kMax> steps_{};
  size_t next_ = 0;  // slot of the next push
  size_t size_ = 0;
};

class VideoElementSync {
 public:
  using Clock = std::function<int64_t()>;  // wall clock in 90 kHz ticks

  // segment_ticks gives the current segment duration in 90 kHz ticks (it may change at run time).
  VideoElementSync(std::string name, std::function<int64_t()> segment_ticks, Clock clock = NowTS);

  // Checks the DTS of a new video PES header. Returns the correction to add to all later
  // timestamps (0 for none) and whether the DTS was plausible.
  std::pair<int64_t, bool> check(int64_t dts);
  // Observes the (corrected) DTS of every video PES header while the analysis runs.
  void Analyze(int64_t dts);

  void SetName(std::string name) { name_ = std::move(name); }

  // The fields are public so the play buffer can read the reference point, and tests the state.
  int64_t maxDeltaCounter = 0;
  int64_t errorBlockCount = 0;
  int64_t errorPacketCount = 0;
  int64_t avgPacketTs = 0;
  StepHistory paketDuration;
  int64_t prevTs = 0;
  int64_t prevNTS = 0;
  int64_t startNTS = 0;
  int64_t startTS = 0;
  int64_t blockDifference = 0;
  int64_t errorBlockDifferenceSum = 0;
  int64_t startBlockNTS = 0;
  int64_t maxBlockDifference = 0;
  int64_t minBlockDifference = 0;
  int64_t packetNumber = 0;
  bool initialized = false;
  bool checked = false;
  int64_t prevBlockDifference = 0;

 private:
  std::string name_;
  std::function<int64_t()> segment_ticks_;
  Clock clock_;
};

class AudionElementSync {
 public:
  explicit AudionElementSync(std::string name) : name_(std::move(name)) {}

  // Checks the DTS of a new audio PES header; false means the frame that just ended is dropped.
  bool check(int64_t dts);
  // Forgets the previous timestamp and the step history (after a video correction).
  void Reset();

  void SetName(std::string name) { name_ = std::move(name); }

  int64_t prevTs = 0;
  int64_t avgPacketTs = 0;
  StepHistory paketDuration;

 private:
  std::string name_;
};

}  // namespace vexa::transport::timing
