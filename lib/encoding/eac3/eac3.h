#pragma once
// E-AC-3 assembler: collects the PES payload of one audio access unit.

#include <memory>

#include "encoding/audio_encoder.h"

namespace vexa::encoding::eac3 {

class AudioEAC3 final : public AudioEncoder<512 * 1024> {
 public:
  // Elements own their encoders; they are made on the heap.
  static std::unique_ptr<AudioEAC3> New() { return std::unique_ptr<AudioEAC3>(new AudioEAC3); }

 private:
  AudioEAC3() : AudioEncoder(Codec::kEAC3) {}
};

}  // namespace vexa::encoding::eac3
