#pragma once
// The process-wide pause storage duration: how long a paused or idle viewer session may wait
// to resume before it expires (bounded further by its channel's archive depth).
//
// Threads: any. The lock is a leaf, never held while another lock is taken.

#include <chrono>
#include <cstdint>

namespace vexa::core::ott {

// Both store minutes × 60 s; Initialize is for start-up, Set for a run-time change (the
// caller then recomputes the session expiries).
void InitializePauseStorageDuration(int64_t minutes);
void SetPauseStorageDuration(int64_t minutes);
std::chrono::nanoseconds GetPauseStorageDuration();

}  // namespace vexa::core::ott
