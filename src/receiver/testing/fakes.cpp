/*
 * Test doubles that record what the receiver does. FakeDemuxer writes each chunk's size and a
 * running byte total into a DemuxLog and counts play-buffer starts and stops. The factory gives
 * every demuxer it makes the same log, so a test can read it after the run. RecordingSink counts
 * its calls and keeps a copy of each written frame under its mutex. EventLog attaches itself to an
 * output writer's event reporter and keeps the reported events in arrival order.
 */
#include "receiver/testing/fakes.h"

namespace vexa::receiver::testing {

Status FakeDemuxer::Demux(std::stop_token, std::span<const uint8_t> chunk) {
  std::lock_guard lock(log_->mu);
  log_->batches.push_back(chunk.size());
  log_->bytes += chunk.size();
  return Ok();
}

void FakeDemuxer::PlayBuffer(std::stop_token) {
  // Only changes of state are counted: a second PlayBuffer without a StopPlayBuffer in between
  // adds nothing.
  if (playing_) return;
  playing_ = true;
  ++log_->play_starts;
}

void FakeDemuxer::StopPlayBuffer() {
  if (!playing_) return;
  playing_ = false;
  ++log_->play_stops;
}

input::DemuxerFactory FakeDemuxerFactory(std::shared_ptr<DemuxLog> log) {
  // Each demuxer made shares the one log, so its demuxers count shows how many were created.
  return [log](const std::string&, std::shared_ptr<stream::OutputWriter>) {
    return std::make_unique<FakeDemuxer>(log);
  };
}

void RecordingSink::Close() {
  ++closes;
}

void RecordingSink::UpdateStreamContext(stream::Context&) {
  // Any call after the first Close counts as a call after close.
  if (closes > 0) ++calls_after_close;
  ++contexts;
}

void RecordingSink::UpdateStreamName(std::string_view n) {
  if (closes > 0) ++calls_after_close;
  std::lock_guard lock(mu_);
  name = std::string(n);
}

void RecordingSink::WriteElement(stream::Context& context, int index) {
  if (closes > 0) ++calls_after_close;
  // at() throws when index is outside Elements.
  const auto& e = *context.Elements.at(static_cast<size_t>(index));
  Frame f{index,
          e.IsVideo(),
          e.IsVideo() && e.Video()->IsKeyFrame(),
          static_cast<int64_t>(static_cast<uint64_t>(e.Pts)),
          static_cast<int64_t>(static_cast<uint64_t>(e.Dts)),
          e.Duration,
          e.Encoder ? e.Encoder->Frame().size() : 0,
          std::chrono::steady_clock::now()};
  std::lock_guard lock(mu_);
  frames_.push_back(f);
}

std::vector<RecordingSink::Frame> RecordingSink::Frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t RecordingSink::FrameCount() {
  std::lock_guard lock(mu_);
  return frames_.size();
}

std::shared_ptr<EventLog> EventLog::Of(stream::OutputWriter& output) {
  auto log = std::make_shared<EventLog>();
  // The reporter holds a copy of the shared pointer, so the log lives at least as long as the
  // output keeps the reporter.
  output.SetEventReporter([log](base::events::Kind kind, std::string details) {
    std::lock_guard lock(log->mu_);
    log->entries_.push_back({kind, std::move(details)});
  });
  return log;
}

std::vector<EventLog::Entry> EventLog::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<base::events::Kind> EventLog::Kinds() {
  std::vector<base::events::Kind> kinds;
  // Works on the copy Entries returns, so the lock is not held while looping.
  for (const Entry& e : Entries()) kinds.push_back(e.kind);
  return kinds;
}

size_t EventLog::Count(base::events::Kind kind) {
  size_t n = 0;
  for (const Entry& e : Entries()) n += e.kind == kind ? 1 : 0;
  return n;
}

}  // namespace vexa::receiver::testing
