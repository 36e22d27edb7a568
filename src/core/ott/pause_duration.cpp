#include "core/ott/pause_duration.h"

#include <mutex>
#include <shared_mutex>

namespace vexa::core::ott {

namespace {

std::shared_mutex pauseMu;
// Until the configuration is applied, the configured default of 30 minutes.
std::chrono::nanoseconds pauseStorageDuration = std::chrono::minutes(30);  // guarded by pauseMu

void store(int64_t minutes) {
  std::unique_lock lock(pauseMu);
  pauseStorageDuration = std::chrono::minutes(minutes);
}

}  // namespace

void InitializePauseStorageDuration(int64_t minutes) {
  store(minutes);
}

void SetPauseStorageDuration(int64_t minutes) {
  store(minutes);
}

std::chrono::nanoseconds GetPauseStorageDuration() {
  std::shared_lock lock(pauseMu);
  return pauseStorageDuration;
}

}  // namespace vexa::core::ott
