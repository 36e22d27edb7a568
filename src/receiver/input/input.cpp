#include "receiver/input/input.h"

#include <atomic>

namespace vexa::receiver::input {

namespace {
std::atomic<ByteReporter> g_reporter{nullptr};
}  // namespace

Error Cancelled() {
  return Error("context canceled", ErrorKind::kCancelled);
}

void SetByteReporter(ByteReporter reporter) {
  g_reporter.store(reporter, std::memory_order_release);
}

void UpdateReceiver(const std::string& receiver_id, int64_t bytes) {
  if (ByteReporter r = g_reporter.load(std::memory_order_acquire)) r(receiver_id, bytes);
}

}  // namespace vexa::receiver::input
