#pragma once
// The sink interface through which a demultiplexer hands over finished frames, the holder in
// which a receiver keeps its current sink, and the discard sink.
//
// Sink contract:
//  - UpdateStreamContext(ctx): the element list was (re)built, or the sink was just attached;
//    every later WriteElement indexes ctx.Elements. Returns before the demultiplexer goes on.
//  - WriteElement(ctx, index): one complete frame of element `index`: its encoder's Frame(),
//    Pts, Dts, Duration and Timescale describe it. The sink consumes the frame before it
//    returns; the encoder is cleared right afterwards.
//  - UpdateStreamName(name): the service name of the output (may be empty).
//  - PtsCorrection()/DtsCorrection(): references to the sink's own records.
//  - ResetStartPtsDtsTime(): called right after attaching; Reset both records.
//  - Close(): drop unfinished work; no call follows.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/events/events.h"
#include "transport/stream/context.h"
#include "transport/stream/ts_correction.h"

namespace vexa::transport::stream {

class OutputWriterSink {
 public:
  virtual ~OutputWriterSink() = default;
  virtual void Close() = 0;
  virtual TsCorrection& DtsCorrection() = 0;
  virtual TsCorrection& PtsCorrection() = 0;
  virtual void ResetStartPtsDtsTime() = 0;
  virtual void UpdateStreamContext(Context& context) = 0;
  virtual void UpdateStreamName(std::string_view name) = 0;
  virtual void WriteElement(Context& context, int index) = 0;
};

// Drops everything. Its correction records are fresh zero values on every call, so whatever a
// demultiplexer records through them is lost.
class Discard final : public OutputWriterSink {
 public:
  void Close() override {}
  TsCorrection& DtsCorrection() override { return scratch_ = TsCorrection(); }
  TsCorrection& PtsCorrection() override { return scratch_ = TsCorrection(); }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(Context&) override {}
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(Context&, int) override {}

 private:
  TsCorrection scratch_;
};

std::shared_ptr<OutputWriterSink> NewDiscard();

// What a receiver's input went through, counted by the components that see it (the input
// client, the demuxer, the timing stage, the play buffer) on the task that runs them, and read
// by any task. Relaxed atomics: no lock and no ordering on the media path; readers take each
// figure on its own. The counts never go back for the receiver's whole life.
struct InputCounters {
  // The kinds of timestamp repair of the timing stage.
  enum Repair : std::uint8_t {
    kVideoJump,      // a video timestamp jump pulled back by a correction
    kAudioDropped,   // an audio frame dropped for an implausible timestamp step
    kDurationFixed,  // an implausible frame duration replaced by the average frame step
    kRepairKinds,
  };

  std::atomic<std::uint64_t> packets{0};           // transport packets (or RTP packets) taken in
  std::atomic<std::uint64_t> continuityErrors{0};  // payload packets out of continuity order
  std::atomic<std::uint64_t> reconnects{0};        // failed input steps followed by a new attempt
  std::array<std::atomic<std::uint64_t>, kRepairKinds> repairs{};
  std::atomic<std::uint64_t> playBufferActivations{0};
  std::atomic<std::int64_t> playBufferNs{0};  // replay time of ended activations
  // Steady-clock time (ns since its epoch) the running activation began; 0 when none runs.
  std::atomic<std::int64_t> playBufferSinceNs{0};

  void Add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  void Repaired(Repair kind) { Add(repairs[kind]); }
  // The play buffer started or stopped replaying, at `now_ns` on the steady clock.
  void PlayBufferStarted(std::int64_t now_ns) {
    Add(playBufferActivations);
    playBufferSinceNs.store(now_ns, std::memory_order_relaxed);
  }
  void PlayBufferStopped(std::int64_t now_ns) {
    const std::int64_t since = playBufferSinceNs.exchange(0, std::memory_order_relaxed);
    if (since != 0) playBufferNs.fetch_add(now_ns - since, std::memory_order_relaxed);
  }
  // Replay time so far, the running activation included.
  std::int64_t PlayBufferNs(std::int64_t now_ns) const {
    const std::int64_t since = playBufferSinceNs.load(std::memory_order_relaxed);
    return playBufferNs.load(std::memory_order_relaxed) + (since != 0 ? now_ns - since : 0);
  }
};

// The holder of a receiver's current sink. The input task calls the sink through With() for
// every payload while other tasks replace it (Set, Attach, Detach); one mutex makes each
// replacement whole and exclusive with any sink operation in progress, so a detached sink's
// Close never overlaps a WriteElement and no call reaches a sink after its Close began.
// A fresh holder holds the discard sink.
class OutputWriter {
 public:
  OutputWriter() : ow_(NewDiscard()) {}
  explicit OutputWriter(std::shared_ptr<OutputWriterSink> w)
      : ow_(std::move(w)), updateStreamContext_(true) {}
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Total bytes the receiver's input has read; written by the input task, read by the
  // statistics task.
  std::atomic<std::uint64_t> ReadTotalBytes{0};
  // The input's event counts, kept as long as the holder.
  InputCounters Counters;
  // Whether the running input found its source failed and has had no byte from it since; kept by
  // the run's SourceState, read by any task.
  std::atomic<bool> SourceDown{false};

  // Replaces the sink and raises the stream-context flag.
  void Set(std::shared_ptr<OutputWriterSink> w) {
    std::lock_guard lock(mu_);
    ow_ = w ? std::move(w) : NewDiscard();
    updateStreamContext_.store(true);
  }
  std::shared_ptr<OutputWriterSink> Get() const {
    std::lock_guard lock(mu_);
    return ow_;
  }
  // Whether the current sink has not yet been given the stream context.
  bool UpdateStreamContext() const { return updateStreamContext_.load(); }
  void RsetUpdateStreamContext() { updateStreamContext_.store(false); }

  // Runs fn(sink) with the current sink, exclusive with any replacement.
  template <class Fn>
  decltype(auto) With(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(*ow_);
  }

  // The demultiplexer's hand-over before a payload: when the flag is raised, clears it and
  // gives the current sink the context. Returns whether it did.
  bool SyncStreamContext(Context& context) {
    std::lock_guard lock(mu_);
    if (!updateStreamContext_.exchange(false)) return false;
    ow_->UpdateStreamContext(context);
    return true;
  }

  // Makes `w` the current sink, raises the flag and restarts its timestamp corrections, all
  // before any further sink call of the input task.
  void Attach(std::shared_ptr<OutputWriterSink> w) {
    std::lock_guard lock(mu_);
    ow_ = w ? std::move(w) : NewDiscard();
    updateStreamContext_.store(true);
    ow_->ResetStartPtsDtsTime();
  }
  // Puts the discard sink back, raises the flag and closes the sink that was current.
  void Detach() {
    std::lock_guard lock(mu_);
    std::shared_ptr<OutputWriterSink> old = std::exchange(ow_, NewDiscard());
    updateStreamContext_.store(true);
    old->Close();
  }

  // Where the receiver's rare run events (play buffer, timestamp repair, source silence) go; set
  // by the receiver's run time. Never per payload: each call takes a lock of its own.
  void SetEventReporter(base::events::Reporter r) {
    std::lock_guard lock(eventsMu_);
    events_ = std::move(r);
  }
  void Report(base::events::Kind kind, std::string details) const {
    base::events::Reporter r;
    {
      std::lock_guard lock(eventsMu_);
      r = events_;
    }
    if (r) r(kind, std::move(details));
  }

 private:
  mutable std::mutex eventsMu_;
  base::events::Reporter events_;  // guarded by eventsMu_
  mutable std::mutex mu_;
  std::shared_ptr<OutputWriterSink> ow_;  // guarded by mu_, never null
  std::atomic<bool> updateStreamContext_{false};
};

// Whether a receiver's source is up, as one run of its input sees it. A run starts with the
// source taken as up; a failed step makes it down and the first bytes after that make it up
// again. Each change is reported once through the holder's Report (source down with the step's
// error, source up with the size of what came), never a repeat while the state stays. The state
// is the holder's SourceDown, so that others can read it; one run at a time keeps it.
// Received is called per chunk: while nothing changes it costs one relaxed load. Any thread may
// call either member (an RTSP session's packets arrive on the library's reading tasks).
class SourceState {
 public:
  explicit SourceState(OutputWriter& output) : output_(output), down_(output.SourceDown) {
    down_.store(false, std::memory_order_relaxed);
  }
  SourceState(const SourceState&) = delete;
  SourceState& operator=(const SourceState&) = delete;

  // A step of the run failed for `why`.
  void Failed(std::string why);
  // `bytes` bytes came from the source.
  void Received(uint64_t bytes) {
    if (down_.load(std::memory_order_relaxed)) [[unlikely]]
      cameBack(bytes);
  }
  bool Down() const { return down_.load(std::memory_order_relaxed); }

 private:
  void cameBack(uint64_t bytes);

  const OutputWriter& output_;
  std::atomic<bool>& down_;
};

}  // namespace vexa::transport::stream
