#include "receiver/runtime.h"

#include <pthread.h>

#include "base/events/events.h"
#include "base/log.h"
#include "receiver/dummy/dummy.h"
#include "receiver/file/file.h"
#include "receiver/http/http.h"
#include "receiver/rtsp/rtsp.h"
#include "receiver/source.h"
#include "receiver/udp/udp.h"

namespace vexa::receiver {

Runtime::Runtime() : Runtime(base::Timer::Shared()) {}

Runtime::Runtime(base::Timer& timer) : timer_(&timer) {}

Runtime::~Runtime() {
  std::lock_guard lock(mu_);
  stopRun();
  joinFinished();
}

void Runtime::stopRun() {
  if (!run_) return;
  run_->input.request_stop();
  // The tick is over once Cancel returns, so the rate is forgotten for good.
  run_->stats.Cancel();
  statistics_.Forget();
  finished_.push_back(std::move(run_));
}

void Runtime::joinFinished() {
  finished_.clear();  // each run joins its tasks as it goes
}

void Runtime::Wait() {
  std::lock_guard lock(mu_);
  joinFinished();
}

void Runtime::SetDemuxerFactory(input::DemuxerFactory factory) {
  std::lock_guard lock(mu_);
  demuxers_ = std::move(factory);
}

std::shared_ptr<stream::OutputWriter> Runtime::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Runtime::Running() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

Result<std::unique_ptr<input::InputModule>> Runtime::makeInput(const std::string& name,
                                                               const std::string& source,
                                                               const std::string& receiver_id) {
  auto address = ParseSource(source);
  if (!address) {
    if (address.error().Text().starts_with("unknown source format"))
      log::Errorf("{}", address.error().Text());
    return address.error();
  }
  chosen_ = true;
  auto demuxers = demuxers_ ? demuxers_ : input::MpegtsDemuxerFactory();
  std::unique_ptr<input::InputModule> client;
  switch (address->kind) {
    case SourceKind::kFile:
      client = std::make_unique<file::Client>(receiver_id, address->path, name, output_, demuxers);
      break;
    case SourceKind::kDummy: client = std::make_unique<dummy::Client>(); break;
    case SourceKind::kUdp: {
      auto c = udp::Client::Open(receiver_id, source, name, output_, demuxers);
      if (!c) {
        log::Errorf("start input: {}", c.error().Text());
        return c.error();
      }
      client = std::move(*c);
      break;
    }
    case SourceKind::kHttp: {
      auto c = http::Client::Open(receiver_id, source, name, output_, demuxers);
      if (!c) {
        log::Errorf("start input: {}", c.error().Text());
        return c.error();
      }
      client = std::move(*c);
      break;
    }
    case SourceKind::kRtsp: {
      auto c = rtsp::Client::Open(receiver_id, source, name, output_);
      if (!c) {
        log::Errorf("start input: {}", c.error().Text());
        return c.error();
      }
      client = std::move(*c);
      break;
    }
  }
  return client;
}

Status Runtime::Start(const std::string& name, const std::string& source, const std::string& receiver_id) {
  std::lock_guard lock(mu_);
  stopRun();
  // The tasks of earlier runs end before this run touches the holder.
  joinFinished();
  if (!output_) output_ = std::make_shared<stream::OutputWriter>();
  output_->Set(stream::NewDiscard());
  output_->SetEventReporter(base::events::ReceiverReporter(receiver_id));
  output_->SourceDown.store(false, std::memory_order_relaxed);
  runStartBytes_.store(output_->ReadTotalBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);

  auto client = makeInput(name, source, receiver_id);
  if (!client) return client.error();

  auto run = std::make_unique<Run>();
  // Operators find a receiver's input task by this name (the kernel keeps 15 bytes of it).
  std::string thread_name = "in:" + name;
  thread_name.resize(std::min<size_t>(thread_name.size(), 15));
  run->input = std::jthread([input = std::move(*client), output = output_,
                             thread_name = std::move(thread_name)](std::stop_token token) mutable {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    input->MainLoop(token);
    // Close the attached sink and leave the discard sink in its place, so that a later detach
    // does not close it a second time.
    output->Detach();
    input.reset();
  });
  statistics_.Begin();
  run->stats = timer_->Every(ticks_.period, [this, output = output_, after_tick = ticks_.after_tick,
                                             state = TickState{timer_->Now(), 0}]() mutable {
    CalcStatistics(state, *output);
    if (after_tick) after_tick();
  });
  run_ = std::move(run);
  return Ok();
}

Status Runtime::Stop() {
  std::lock_guard lock(mu_);
  stopRun();
  return Ok();
}

Status Runtime::AttachOuputWriter(stream::OutputWriter& other) {
  std::lock_guard lock(mu_);
  if (!chosen_ || !output_) return Error("receiver is not started");
  output_->Attach(other.Get());
  return Ok();
}

Status Runtime::DetachOuputWriter() {
  std::lock_guard lock(mu_);
  if (!chosen_ || !output_) return Error("receiver is not started");
  output_->Detach();
  return Ok();
}

std::pair<std::string, std::string> Runtime::ReadStatistics() const {
  {
    std::lock_guard lock(mu_);
    if (!output_) return {"", ""};
  }
  return statistics_.Read();
}

Stats Runtime::stats() const {
  std::shared_ptr<stream::OutputWriter> output = Output();
  if (!output) return {};
  Stats s = statistics_.stats();
  s.total_bytes = output->ReadTotalBytes.load(std::memory_order_relaxed);
  s.source_up = !output->SourceDown.load(std::memory_order_relaxed) &&
                s.total_bytes > runStartBytes_.load(std::memory_order_relaxed);
  const stream::InputCounters& c = output->Counters;
  constexpr auto relaxed = std::memory_order_relaxed;
  s.packets = c.packets.load(relaxed);
  s.continuity_errors = c.continuityErrors.load(relaxed);
  s.reconnects = c.reconnects.load(relaxed);
  for (size_t i = 0; i < s.repairs.size(); ++i) s.repairs[i] = c.repairs[i].load(relaxed);
  s.play_buffer_activations = c.playBufferActivations.load(relaxed);
  s.play_buffer_active = c.playBufferSinceNs.load(relaxed) != 0;
  s.play_buffer_time =
      std::chrono::nanoseconds(c.PlayBufferNs(std::chrono::steady_clock::now().time_since_epoch().count()));
  return s;
}

std::shared_ptr<receiverStatisticItem> Runtime::Sample(uint64_t total, uint64_t previous, int64_t ms,
                                                       std::chrono::system_clock::time_point at) {
  auto item = std::make_shared<receiverStatisticItem>();
  item->time = at;
  item->speed = (static_cast<double>(total) - static_cast<double>(previous)) / static_cast<double>(ms) * 1000;
  return item;
}

void Runtime::SetStatisticsTicks(std::chrono::milliseconds period, std::function<void()> after_tick) {
  std::lock_guard lock(mu_);
  ticks_ = Ticks{period, std::move(after_tick)};
}

void Runtime::CalcStatistics(TickState& state, const stream::OutputWriter& output) {
  const auto tick = timer_->Now();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(tick - state.previous_time).count();
  if (state.previous_count != 0 && ms > 0) {
    statistics_.Push(
        Sample(output.ReadTotalBytes.load(), state.previous_count, ms, std::chrono::system_clock::now()));
  }
  state.previous_time = tick;
  state.previous_count = output.ReadTotalBytes.load();
}

}  // namespace vexa::receiver
