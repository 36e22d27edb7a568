#include "transport/rtp/depacketizer.h"

#include <algorithm>

namespace vexa::transport::rtp {

namespace {

constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x01};

}  // namespace

NalDepacketizer::NalDepacketizer(int slots, const std::vector<std::vector<std::uint8_t>>& sets)
    : slots_(std::min(slots, kSlots)) {
  for (std::size_t i = 0; i < sets.size() && i < static_cast<std::size_t>(slots_); ++i) sets_[i] = sets[i];
}

void NalDepacketizer::beginUnit() {
  seen_.fill(false);
  started_ = false;
  sliced_ = false;
  inserted_ = false;
  inFragment_ = false;
}

void NalDepacketizer::startNal(encoding::Encoder& enc, int kind, std::span<const std::uint8_t> header) {
  if (!started_) {
    started_ = true;
    beforeFirstNal(enc);
  }
  if (kind >= 0 && kind < slots_) seen_[static_cast<std::size_t>(kind)] = true;
  if (kind == kKey && !inserted_) {
    // A key slice must be decodable on its own: the sets it lacks come first.
    inserted_ = true;
    for (int s = 0; s < slots_; ++s) {
      const auto& set = sets_[static_cast<std::size_t>(s)];
      if (seen_[static_cast<std::size_t>(s)] || set.empty()) continue;
      enc.Assemble(kStartCode);
      enc.Assemble(set);
      seen_[static_cast<std::size_t>(s)] = true;
    }
  }
  if (kind == kKey || kind == kSlice) sliced_ = true;
  enc.Assemble(kStartCode);
  enc.Assemble(header);
}

void NalDepacketizer::wholeNal(encoding::Encoder& enc, int kind, std::span<const std::uint8_t> nal) {
  if (kind >= 0 && kind < slots_) {
    auto& set = sets_[static_cast<std::size_t>(kind)];
    if (!std::equal(set.begin(), set.end(), nal.begin(), nal.end())) set.assign(nal.begin(), nal.end());
    if (sliced_) return;
  }
  // The header is the first byte or two; appending the whole unit at once saves a call.
  startNal(enc, kind, nal);
}

}  // namespace vexa::transport::rtp
