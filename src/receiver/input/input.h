#pragma once
// What every input client of a receiver is and uses: the InputModule interface the receiver
// runs on its input task, the demuxer interface the MPEG-TS clients feed, and the per-receiver
// byte counters the segment monitor reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "transport/stream/output_writer.h"
#include "transport/timing/pacer.h"

namespace vexa::receiver {
namespace stream = transport::stream;
}

namespace vexa::receiver::input {

// An input client. MainLoop runs on the receiver's input task, reads the source until ctx is
// stopped, and returns only then.
class InputModule {
 public:
  virtual ~InputModule() = default;
  virtual void MainLoop(std::stop_token ctx) = 0;
};

// The error a step ends with when the run was cancelled.
Error Cancelled();

// The part of the MPEG-TS demuxer an input client drives. Used only by the client's input
// task (the play buffer runs a task of its own inside the demuxer).
class Demuxer {
 public:
  virtual ~Demuxer() = default;
  // Feeds one chunk of the input; ctx is used while pacing.
  virtual Status Demux(std::stop_token ctx, std::span<const uint8_t> chunk) = 0;
  // Pace the output to real time (sources that are read faster than real time), video and
  // audio-only streams alike.
  virtual void SetUseDelay(bool on) = 0;
  virtual void PlayBuffer(std::stop_token ctx) = 0;
  virtual void StopPlayBuffer() = 0;
  virtual bool IsPlayBuffer() const = 0;
};

// Makes the demuxer of one input run. The output holder outlives the demuxer.
using DemuxerFactory = std::function<std::unique_ptr<Demuxer>(const std::string& name,
                                                              std::shared_ptr<stream::OutputWriter> output)>;

// The MPEG-TS demuxer of the transport layer; its demuxers read the segment length from the
// source set below, and pace on the steady clock or on the one given (which must outlive them).
DemuxerFactory MpegtsDemuxerFactory();
DemuxerFactory MpegtsDemuxerFactory(transport::timing::PacingClock& pacing);

// Where the MPEG-TS demuxers of later runs read the channels' current segment length. The
// service sets it once at start-up; until then the demuxers use the length channels start with.
void SetSegmentDurationSource(std::function<std::chrono::nanoseconds()> source);
// The source set above (empty until then), for the inputs that make their own timing stage.
std::function<std::chrono::nanoseconds()> CurrentSegmentDurationSource();

// The bytes a receiver read, kept for the segment monitor, which notices a receiver whose source
// went silent. One counter per receiver id; an input client takes it once when its run starts
// and adds to it per chunk without taking a lock. The monitor consumes `bytes` at its checks.
struct ByteCounter {
  std::atomic<int64_t> bytes{0};
  // Set by sources that arrive in timed pieces (HLS segments): the length of the last piece,
  // and the steady-clock time of that report, in nanoseconds since the clock's epoch.
  std::atomic<int64_t> duration_ns{0};
  std::atomic<int64_t> updated_ns{0};

  void Add(int64_t n) { bytes.fetch_add(n, std::memory_order_relaxed); }
  void AddWithDuration(int64_t n, std::chrono::nanoseconds d,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    bytes.fetch_add(n, std::memory_order_relaxed);
    duration_ns.store(d.count(), std::memory_order_relaxed);
    updated_ns.store(now.time_since_epoch().count(), std::memory_order_release);
  }
};

// Where the counters come from. The segment monitor installs itself; until then (and in tests
// that install nothing) every caller gets a private counter nobody reads.
using CounterSource = std::function<std::shared_ptr<ByteCounter>(const std::string& receiver_id)>;
void SetCounterSource(CounterSource source);
// The counter of a receiver, from the source set above. Takes a lock: once per run, never per
// chunk.
std::shared_ptr<ByteCounter> CounterFor(const std::string& receiver_id);

}  // namespace vexa::receiver::input
