#pragma once
// AAC (ADTS) assembler: collects the PES payload of one audio access unit.

#include <memory>

#include "encoding/audio_encoder.h"

namespace vexa::encoding::aac {

class AudioAAC final : public AudioEncoder<64 * 1024> {
 public:
  // Elements own their encoders; they are made on the heap.
  static std::unique_ptr<AudioAAC> New() { return std::unique_ptr<AudioAAC>(new AudioAAC); }

 private:
  AudioAAC() : AudioEncoder(Codec::kAAC) {}
};

}  // namespace vexa::encoding::aac
