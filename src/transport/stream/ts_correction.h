#pragma once
// A timestamp rebasing record: maps source timestamps onto an output origin of 90000 (one
// second at 90 kHz). All arithmetic is 64-bit two's complement without a 33-bit wrap. A sink
// owns its PTS and DTS records and hands out references to them.

#include <cstdint>

namespace vexa::transport::stream {

class TsCorrection {
 public:
  // No origin has been taken yet.
  bool IsStartInvalid = false;

  TsCorrection() = default;
  explicit TsCorrection(bool start_invalid) : IsStartInvalid(start_invalid) {}

  // Clears the numbers; IsStartInvalid keeps its value.
  void Reset() {
    deltaFromStart_ = 0;
    lastTime_ = 0;
    errorCount_ = 0;
  }
  void SetStart(std::int64_t ts) {
    deltaFromStart_ = ts;
    IsStartInvalid = false;
  }
  std::int64_t GetStart() const { return deltaFromStart_; }
  // ts - origin + 90000; a negative result is logged ("Error of GetReal: <r>") and returned
  // all the same, as an unsigned value.
  std::uint64_t GetReal(std::uint64_t ts) const;
  void ResetFromPast(std::uint64_t ts) {
    deltaFromStart_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(deltaFromStart_) + ts - lastTime_);
    errorCount_ = 0;
    lastTime_ = ts;
  }
  void ShiftStart(std::uint64_t ts) {
    IsStartInvalid = true;
    deltaFromStart_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(deltaFromStart_) + ts - lastTime_);
    errorCount_ = 0;
  }
  std::uint64_t IncErrorCount() { return ++errorCount_; }
  std::int64_t GetLastWithGap() const { return static_cast<std::int64_t>(lastTime_ - 90000); }
  void UpdateLast(std::uint64_t ts) {
    lastTime_ = ts;
    errorCount_ = 0;
  }
  void AddLast(std::int64_t d) { lastTime_ += static_cast<std::uint64_t>(d); }

  std::uint64_t LastTime() const { return lastTime_; }
  std::uint64_t ErrorCount() const { return errorCount_; }

 private:
  std::int64_t deltaFromStart_ = 0;
  std::uint64_t lastTime_ = 0;
  std::uint64_t errorCount_ = 0;
};

}  // namespace vexa::transport::stream
