/*
 * Keeps a run's rate samples behind one reader-writer lock. Begin makes the window and Push adds
 * samples to it. stats averages the newest ten, and Read formats that average, so the two always
 * agree. Forget drops everything when the run ends.
 */
#include "receiver/statistics.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"

namespace vexa::receiver {

void RateStatistics::Begin() {
  std::unique_lock lock(statisticLock);
  statisticInSec = std::make_unique<receiverStatistics>();
}

void RateStatistics::Push(std::shared_ptr<receiverStatisticItem> item) {
  std::unique_lock lock(statisticLock);
  // A push before Begin, or after Forget, only logs.
  if (!statisticInSec || !item) {
    log::Errorf("receiverStatistics: push: nil item or receiverStatistics");
    return;
  }
  statisticInSec->push(*item);
  currentStatisticItem = std::move(item);
}

void RateStatistics::Forget() {
  std::unique_lock lock(statisticLock);
  currentStatisticItem.reset();
  statisticInSec.reset();
}

Stats RateStatistics::stats() const {
  std::shared_lock lock(statisticLock);
  Stats out;
  // The window's size is reported even when there is no newest sample yet, for example right after
  // Begin.
  out.samples = statisticInSec ? statisticInSec->size() : 0;
  if (!currentStatisticItem) return out;
  out.sampled = true;
  double sum = 0;
  size_t n = 0;
  if (statisticInSec) {
    const auto& data = *statisticInSec;
    // Only the newest ten are averaged. With twelve samples the loop starts at index 2.
    for (size_t i = data.size() > 10 ? data.size() - 10 : 0; i < data.size(); ++i, ++n) sum += data[i].speed;
  }
  double avg = n > 0 ? sum / static_cast<double>(n) : 0;
  if (!(avg > 0)) avg = 0;  // also keeps the conversion below defined
  out.speed = static_cast<uint64_t>(avg);
  return out;
}

std::pair<std::string, std::string> RateStatistics::Read() const {
  const Stats s = stats();
  if (!s.sampled) return {"", ""};
  return {"", fmt::format("{}", s.speed)};
}

size_t RateStatistics::WindowSize() const {
  std::shared_lock lock(statisticLock);
  return statisticInSec ? statisticInSec->size() : 0;
}

}  // namespace vexa::receiver
