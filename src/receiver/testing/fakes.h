#pragma once
// Test doubles for the receiver modules: a demuxer that records what it is fed and a sink that
// records the calls it receives.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/events/events.h"
#include "receiver/input/input.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::testing {

// What a FakeDemuxer saw; shared with the test, which keeps it after the run ended.
struct DemuxLog {
  std::mutex mu;
  std::vector<size_t> batches;  // guarded by mu
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> play_starts{0};
  std::atomic<int> play_stops{0};
  std::atomic<bool> use_delay{false};
  std::atomic<int> demuxers{0};
};

class FakeDemuxer final : public input::Demuxer {
 public:
  explicit FakeDemuxer(std::shared_ptr<DemuxLog> log) : log_(std::move(log)) { ++log_->demuxers; }
  Status Demux(std::stop_token, std::span<const uint8_t> chunk) override;
  void SetUseDelay(bool on) override { log_->use_delay = on; }
  void PlayBuffer(std::stop_token) override;
  void StopPlayBuffer() override;
  bool IsPlayBuffer() const override { return playing_; }

 private:
  std::shared_ptr<DemuxLog> log_;
  bool playing_ = false;
};

input::DemuxerFactory FakeDemuxerFactory(std::shared_ptr<DemuxLog> log);

// A sink that counts its calls and records the frames' DTS per element.
class RecordingSink final : public stream::OutputWriterSink {
 public:
  void Close() override;
  stream::TsCorrection& DtsCorrection() override { return dts_; }
  stream::TsCorrection& PtsCorrection() override { return pts_; }
  void ResetStartPtsDtsTime() override { ++resets; }
  void UpdateStreamContext(stream::Context& context) override;
  void UpdateStreamName(std::string_view name) override;
  void WriteElement(stream::Context& context, int index) override;

  struct Frame {
    int index;
    bool video;
    bool key;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    size_t size;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Frame> Frames();
  size_t FrameCount();

  std::atomic<int> closes{0};
  std::atomic<int> resets{0};
  std::atomic<int> contexts{0};
  std::atomic<int> calls_after_close{0};
  std::string name;

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;  // guarded by mu_
  stream::TsCorrection dts_, pts_;
};

// The run events an input reports through its holder, kept in arrival order.
class EventLog {
 public:
  struct Entry {
    base::events::Kind kind;
    std::string details;
  };
  // A log that `output`'s events go to from now on.
  static std::shared_ptr<EventLog> Of(stream::OutputWriter& output);

  std::vector<Entry> Entries();
  std::vector<base::events::Kind> Kinds();
  size_t Count(base::events::Kind kind);

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace vexa::receiver::testing
