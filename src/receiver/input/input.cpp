/*
 * Keeps the installed counter source behind a mutex and hands out a receiver's counter, or a fresh
 * unread one when no source is installed or the source returns null.
 */
#include "receiver/input/input.h"

#include <mutex>

namespace vexa::receiver::input {

namespace {
std::mutex g_counterMu;
CounterSource g_counterSource;  // guarded by g_counterMu
}  // namespace

Error Cancelled() {
  return Error("context canceled", ErrorKind::kCancelled);
}

void SetCounterSource(CounterSource source) {
  std::lock_guard lock(g_counterMu);
  g_counterSource = std::move(source);
}

std::shared_ptr<ByteCounter> CounterFor(const std::string& receiver_id) {
  CounterSource source;
  {
    std::lock_guard lock(g_counterMu);
    // Copied so the source runs outside the lock.
    source = g_counterSource;
  }
  std::shared_ptr<ByteCounter> counter = source ? source(receiver_id) : nullptr;
  return counter ? counter : std::make_shared<ByteCounter>();
}

}  // namespace vexa::receiver::input
