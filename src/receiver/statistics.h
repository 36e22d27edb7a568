#pragma once
// The input rate of a receiver: one sample per second of the bytes its input read, kept for an
// hour, averaged over the last ten seconds for the management API.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/stream/output_writer.h"

namespace vexa::receiver {

namespace stream = transport::stream;

struct receiverStatisticItem {
  std::chrono::system_clock::time_point time;
  double speed = 0;  // bytes per second
};

// The sample window: a ring of plain samples whose storage is taken whole when the window is
// made, so that an hour of samples costs the same from the first second on and no sample is
// kept in an allocation of its own.
struct receiverStatistics {
  static constexpr size_t kMaxLen = 3600;
  std::vector<receiverStatisticItem> ring = std::vector<receiverStatisticItem>(kMaxLen);
  size_t first = 0;  // slot of the oldest sample
  size_t count = 0;  // samples held

  // Appends a sample, dropping the oldest when full.
  void push(const receiverStatisticItem& item) {
    if (count < kMaxLen) {
      ring[(first + count++) % kMaxLen] = item;
    } else {
      ring[first] = item;
      first = (first + 1) % kMaxLen;
    }
  }
  size_t size() const { return count; }
  // Sample i, 0 the oldest.
  const receiverStatisticItem& operator[](size_t i) const { return ring[(first + i) % kMaxLen]; }
};

// A receiver's input figures, as one snapshot.
struct Stats {
  uint64_t total_bytes = 0;  // read by its input since the receiver was made; never goes back
  bool sampled = false;      // the current run has a rate sample
  uint64_t speed = 0;        // bytes per second over the last ten samples, truncated; 0 unsampled
  size_t samples = 0;        // samples in the window, at most an hour of them
  // The current run has had bytes from its source, and its input has not found the source
  // failed since. It holds while a paced input waits out a long group of pictures between reads.
  bool source_up = false;

  // The input's events (see stream::InputCounters), kept for the receiver's whole life.
  uint64_t packets = 0;
  uint64_t continuity_errors = 0;
  uint64_t reconnects = 0;
  std::array<uint64_t, stream::InputCounters::kRepairKinds> repairs{};  // by InputCounters::Repair
  uint64_t play_buffer_activations = 0;
  std::chrono::nanoseconds play_buffer_time{0};  // the running activation included
  bool play_buffer_active = false;
};

// The newest sample and the window of the current run, shared by the statistics task (writer)
// and the API tasks (readers). statisticLock stands alone: no other lock is taken under it.
class RateStatistics {
 public:
  // A new, empty window for a run.
  void Begin();
  // Makes the sample the newest one and pushes it into the window (dropping the oldest when
  // full). Without a window or a sample, logs an error and does nothing.
  void Push(std::shared_ptr<receiverStatisticItem> item);
  // Forgets the newest sample and the window (the run ended).
  void Forget();
  // The rate figures (total_bytes is left to the owner of the byte counter).
  Stats stats() const;
  // ("", average speed of the last ten samples in whole bytes per second), or two empty
  // strings without a newest sample.
  std::pair<std::string, std::string> Read() const;
  size_t WindowSize() const;

 private:
  mutable std::shared_mutex statisticLock;
  std::shared_ptr<receiverStatisticItem> currentStatisticItem;  // guarded by statisticLock
  std::unique_ptr<receiverStatistics> statisticInSec;           // guarded by statisticLock
};

}  // namespace vexa::receiver
