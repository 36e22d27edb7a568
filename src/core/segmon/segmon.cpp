/*
 * SegmentMonitor keeps, under one mutex, a record per registered variant and a byte counter per
 * receiver. Receivers report bytes through UpdateReceiver or through the counter that CounterFor
 * hands out, while StartVariant, MoveVariant and StopVariant manage the variants. A thread started
 * by Start calls Check every period, judging for each variant whether a new segment appeared and
 * whether its receiver read bytes. It logs and records a timeline event only when either judgement
 * changes. Stop joins the thread, and the destructor calls Stop.
 */
#include "core/segmon/segmon.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/events/events.h"
#include "base/log.h"
#include "channel/segment/duration.h"

namespace vexa::core::segmon {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

seconds CheckPeriod(nanoseconds target_segment_duration) {
  // One second plus twice the target, but at least 10 s: 3 s segments give 7 s, which is raised to
  // 10 s, and 6 s segments give 13 s.
  const seconds period = std::chrono::duration_cast<seconds>(seconds(1) + 2 * target_segment_duration);
  return std::max(seconds(10), period);
}

SegmentMonitor::SegmentMonitor(Options options) : options_(std::move(options)) {
  // Missing callbacks default to the steady clock, the process log and the global target segment
  // duration.
  if (!options_.clock) options_.clock = [] { return steady_clock::now(); };
  if (!options_.log) options_.log = [](std::string_view line) { log::Print(line); };
  if (!options_.target_duration)
    options_.target_duration = [] { return channel::segment::GetTargetSegmentDuration(); };
}

SegmentMonitor::~SegmentMonitor() {
  Stop();
}

// ---- registrations ----

void SegmentMonitor::StartVariant(const std::string& key, std::shared_ptr<channel::Variant> variant,
                                  const std::string& receiver_id) {
  std::unique_lock lock(mu_);
  VariantMonitor& vm = variants_[key];
  // A re-registered key is not judged on segments at its next check, but its failure flags keep
  // their values.
  vm.firstSegment = true;
  vm.sequence = 0;
  vm.ChannelName = key;
  vm.ReceiverName = receiver_id;
  vm.variant = std::move(variant);
  vm.movedAt.reset();
}

void SegmentMonitor::StopVariant(const std::string& key) {
  std::unique_lock lock(mu_);
  variants_.erase(key);
}

void SegmentMonitor::MoveVariant(const std::string& key, const std::string& receiver_id) {
  std::unique_lock lock(mu_);
  auto it = variants_.find(key);
  if (it == variants_.end()) return;
  VariantMonitor& vm = it->second;
  if (vm.ReceiverName == receiver_id) return;
  vm.ReceiverName = receiver_id;
  // The move time starts the grace period that checkOne applies before judging the receiver.
  vm.movedAt = options_.clock();
  // What the receiver read before the channel came to it says nothing about the channel.
  if (auto r = receivers_.find(receiver_id); r != receivers_.end())
    r->second.counter->bytes.exchange(0, std::memory_order_relaxed);
}

// ---- byte reports ----

SegmentMonitor::ReceiverMonitor& SegmentMonitor::receiverLocked(const std::string& id) {
  ReceiverMonitor& rm = receivers_[id];
  // An entry is created on first report or lookup. Its counter is shared, so a holder from
  // CounterFor can add to it without this lock.
  if (!rm.counter) rm.counter = std::make_shared<receiver::input::ByteCounter>();
  return rm;
}

void SegmentMonitor::UpdateReceiver(const std::string& receiver_id, int64_t bytes) {
  std::unique_lock lock(mu_);
  receiverLocked(receiver_id).counter->Add(bytes);
}

void SegmentMonitor::UpdateReceiverWithDuration(const std::string& receiver_id, int64_t bytes,
                                                nanoseconds duration) {
  std::unique_lock lock(mu_);
  receiverLocked(receiver_id).counter->AddWithDuration(bytes, duration, options_.clock());
}

std::shared_ptr<receiver::input::ByteCounter> SegmentMonitor::CounterFor(const std::string& receiver_id) {
  std::unique_lock lock(mu_);
  return receiverLocked(receiver_id).counter;
}

// ---- checks ----

void SegmentMonitor::Check() {
  std::unique_lock lock(mu_);
  const steady_clock::time_point now = options_.clock();
  for (auto& [key, vm] : variants_) checkOne(vm, now);
}

void SegmentMonitor::checkOne(VariantMonitor& vm, steady_clock::time_point now) {
  // A record without a variant reads as an empty ring.
  const channel::SegmentSMInto last =
      vm.variant ? vm.variant->GetLastSegmentSMInfo() : channel::SegmentSMInto{};
  const bool wasSegmentFailed = vm.segmentFailed;
  const bool wasReceiverFailed = vm.resceiverFailed;
  vm.segmentFailed = false;

  // A segment fails when the ring is empty or its sequence did not advance. The first check after
  // StartVariant never fails it.
  if (!vm.firstSegment && (last.Size == 0 || vm.sequence >= last.Sequence)) vm.segmentFailed = true;
  vm.firstSegment = false;
  // An empty ring is remembered as "before segment 0", so that a channel whose first segment
  // is number 0 counts it as new at the next check.
  vm.sequence = last.Size == 0 ? -1 : last.Sequence;

  // A receiver that is not judged at this check keeps the state it had.
  auto r = receivers_.find(vm.ReceiverName);
  if (r == receivers_.end()) {
    // A receiver with no entry at all counts as failed at once.
    vm.resceiverFailed = true;
  } else if (vm.movedAt && now - *vm.movedAt < kMoveGrace) {
    // Moved just now: judged at the next check on what it read since the move.
  } else {
    receiver::input::ByteCounter& c = *r->second.counter;
    const nanoseconds duration(c.duration_ns.load(std::memory_order_relaxed));
    const steady_clock::time_point updated{
        steady_clock::duration(c.updated_ns.load(std::memory_order_acquire))};
    // The receiver is judged only when its counter has no duration or was last updated longer ago
    // than that duration. The exchange zeroes the bytes so that each judgement sees only what was
    // read since the previous one.
    if (duration.count() == 0 || now - updated > duration) {
      vm.resceiverFailed = c.bytes.exchange(0, std::memory_order_relaxed) == 0;
      vm.movedAt.reset();
    }
  }

  const std::string& key = vm.ChannelName;
  using base::events::Kind;
  base::events::Timeline& timeline = base::events::Timeline::Process();
  if (vm.segmentFailed && !wasSegmentFailed) {
    options_.log(fmt::format("SegmentMonitor: segment failed for channel {}", key));
    timeline.Channel(key, Kind::kSegmentLate, "no new segment since the last check");
  }
  if (!vm.segmentFailed && wasSegmentFailed) {
    options_.log(fmt::format("SegmentMonitor: segment restored for channel {}", key));
    timeline.Channel(key, Kind::kMonitorRestore, "segment restored");
  }
  if (vm.resceiverFailed && !wasReceiverFailed) {
    options_.log(fmt::format("SegmentMonitor: receiver failed for channel {}", key));
    timeline.Channel(key, Kind::kMonitorFailure, "receiver failed");
  }
  if (!vm.resceiverFailed && wasReceiverFailed) {
    options_.log(fmt::format("SegmentMonitor: receiver restored for channel {}", key));
    timeline.Channel(key, Kind::kMonitorRestore, "receiver restored");
  }
}

// ---- the check task ----

void SegmentMonitor::Start() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  // The target duration is read at each Start, which is how RestartSegmentMonitor applies a new
  // one.
  period_ = CheckPeriod(options_.target_duration());
  task_ = std::jthread([this, period = period_](std::stop_token stop) { run(stop, period); });
}

void SegmentMonitor::RestartSegmentMonitor() {
  {
    std::lock_guard lock(taskMu_);
    // The lock is released before calling Start, which takes taskMu_ itself and would deadlock on
    // this non-recursive mutex.
    if (!task_.joinable()) return;  // not started (or stopped): the next Start reads the duration
  }
  Start();
}

void SegmentMonitor::Stop() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  // Period reports 0 while no task runs.
  period_ = seconds(0);
}

seconds SegmentMonitor::Period() const {
  std::lock_guard lock(taskMu_);
  return period_;
}

void SegmentMonitor::run(std::stop_token stop, seconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Checks keep to the period from the task's start, however long a check takes.
  steady_clock::time_point next = steady_clock::now() + period;
  // The predicate is never true, so the wait ends only at next or on a stop request, and the stop
  // check tells the two apart. The local mutex and condition variable exist only to make the sleep
  // interruptible.
  while (!cv.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    Check();
    // Adding to next keeps the schedule fixed. If a check overran past next, the following one
    // runs at once.
    next += period;
  }
}

// ---- the process ----

SegmentMonitor& ProcessMonitor() {
  // A function-local static gives one process-wide monitor, built on first use.
  static SegmentMonitor monitor;
  return monitor;
}

}  // namespace vexa::core::segmon
