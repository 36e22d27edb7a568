#pragma once
// The common shape of the audio frame assemblers: a capped buffer, no header parsing. An audio
// unit is handed on as it was assembled; DecodeFrame only marks it decoded.

#include <cstdint>
#include <span>
#include <string>

#include "encoding/encoder.h"
#include "encoding/frame_buffer.h"

namespace vexa::encoding {

template <size_t N>
class AudioEncoder : public encoding::Encoder {
 public:
  static constexpr size_t kBufferSize = N;

  void Assemble(std::span<const uint8_t> data) override {
    // One line per burst of oversized units: a broken source would otherwise log every packet.
    if (buffer.Append(data) == FrameBuffer<N>::Appended::kBurstStart)
      Report(std::string(Info(GetCodec()).name) + " buffer overflow");
  }
  void Clear() override {
    buffer.Clear();
    valid = false;
  }
  void DecodeFrame() override { valid = true; }
  std::span<const uint8_t> Frame() const override { return buffer.View(); }
  bool IsReady() const override { return valid; }

  bool valid = false;

 protected:
  explicit AudioEncoder(encoding::Codec codec) : Encoder(codec) {}

 private:
  FrameBuffer<N> buffer;
};

}  // namespace vexa::encoding
