#pragma once
// MPEG-1 Layer 2 assembler: collects the PES payload of one audio access unit.

#include <memory>

#include "encoding/audio_encoder.h"

namespace vexa::encoding::mp2 {

class AudioMP2 final : public AudioEncoder<64 * 1024> {
 public:
  // Elements own their encoders; they are made on the heap.
  static std::unique_ptr<AudioMP2> New() { return std::unique_ptr<AudioMP2>(new AudioMP2); }

 private:
  AudioMP2() : AudioEncoder(Codec::kMP2) {}
};

}  // namespace vexa::encoding::mp2
