#pragma once
// What every input client of a receiver is and uses: the InputModule interface the receiver
// runs on its input task, the demuxer interface the MPEG-TS clients feed, and the byte report
// to the process-wide segment monitor.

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

// Counts the bytes a receiver read for the segment monitor, which notices a receiver whose
// source went silent. Until a monitor is installed the report goes nowhere.
using ByteReporter = void (*)(const std::string& receiver_id, int64_t bytes);
void SetByteReporter(ByteReporter reporter);
void UpdateReceiver(const std::string& receiver_id, int64_t bytes);

}  // namespace vexa::receiver::input
