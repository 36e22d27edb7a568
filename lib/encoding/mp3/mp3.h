#pragma once
// MPEG-2 Layer 3 assembler: collects the PES payload of one audio access unit.

#include <memory>

#include "encoding/audio_encoder.h"

namespace vexa::encoding::mp3 {

class AudioMP3 final : public AudioEncoder<64 * 1024> {
 public:
  // Elements own their encoders; they are made on the heap.
  static std::unique_ptr<AudioMP3> New() { return std::unique_ptr<AudioMP3>(new AudioMP3); }

 private:
  AudioMP3() : AudioEncoder(Codec::kMP3) {}
};

}  // namespace vexa::encoding::mp3
