#pragma once
// A configured live input. The public members are the receiver's configuration as it stands in
// the "receivers" map of the OTT configuration; the run state (input client, sink holder, rate
// statistics) lives in the same object once the receiver is started.

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "receiver/runtime.h"

namespace vexa::receiver {

class Receiver {
 public:
  bool enable = false;     // started at service start only when true
  std::string name;        // display name, also the stream name in log lines
  std::string source;      // source address: udp://, http(s)://, rtsp://, file://, dummy://, /path
  std::string ReceiverID;  // the receiver's key in the OTT manager's map, written before each start

  // ---- Run state (not configuration; copies of the record share it) ----
  // Selects the input client for `source` and starts its run (see Runtime::Start).
  Status Start() { return runtime_->Start(name, source, ReceiverID); }
  // Cancels the current run; the tasks wind down in the background.
  Status Stop() { return runtime_->Stop(); }
  // Makes the sink held by `other` the receiver's current sink.
  Status AttachOuputWriter(transport::stream::OutputWriter& other) {
    return runtime_->AttachOuputWriter(other);
  }
  // Puts the discard sink back and closes the sink that was attached.
  Status DetachOuputWriter() { return runtime_->DetachOuputWriter(); }
  // The total (always empty) and the input speed in bytes per second, for the status API.
  std::pair<std::string, std::string> ReadStatistics() const { return runtime_->ReadStatistics(); }
  // The input figures (bytes read, rate), for status routes and the monitor.
  Stats stats() const { return runtime_->stats(); }
  Runtime& RunState() const { return *runtime_; }

 private:
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>();
};

// Keys "enable", "name", "source", "ReceiverID", all always written.
void to_json(json::Value& j, const Receiver& r);
void from_json(const json::Value& j, Receiver& r);

}  // namespace vexa::receiver
