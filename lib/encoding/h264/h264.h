#pragma once
// H.264 access-unit assembler. It collects the PES payload of one access unit and, once the
// unit is complete, looks at no more than its first 200 bytes: an IDR slice, or a recovery-point
// SEI before a non-IDR slice, marks a key frame; the first SPS seen gives the profile bytes and
// the picture size. Pictures are never decoded.
//
// Used by one task at a time (the demultiplexer that owns its element, and its sink).

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "encoding/encoder.h"
#include "encoding/frame_buffer.h"
#include "error/error.h"

namespace vexa::encoding::h264 {

class VideoH264 final : public encoding::VideoEncoder {
 public:
  static constexpr size_t kBufferSize = 3 * 1024 * 1024;
  // Bytes of a unit that DecodeFrame examines.
  static constexpr size_t kExamined = 200;

  // Elements own their encoders; they are made on the heap.
  static std::unique_ptr<VideoH264> New() { return std::unique_ptr<VideoH264>(new VideoH264); }

  void Assemble(std::span<const uint8_t> data) override;
  void Clear() override;
  void DecodeFrame() override;
  std::span<const uint8_t> Frame() const override { return buffer.View(); }
  bool IsReady() const override { return valid; }
  std::pair<int, int> GetResolution() const override { return {width, height}; }
  bool IsKeyFrame() const override { return valid && keyFrame; }

  uint8_t ProfileIDC = 0;
  uint8_t ConstraintFlags = 0;
  uint8_t LevelIDC = 0;
  int ChromaFormat = 0;
  int width = 0;
  int height = 0;
  bool valid = false;
  bool keyFrame = false;
  int sliceType = 2;
  int seiRecoveryFrameCnt = -1;
  uint8_t separateColourPlaneFlag = 0;
  uint32_t maxFrameNum = 0;
  uint32_t frameNum = 0;

 private:
  VideoH264() : VideoEncoder(Codec::kH264) {}
  Status decode();
  Status decodeSEI(std::span<const uint8_t> payload);
  Status decodeSPS(std::span<const uint8_t> payload);

  FrameBuffer<kBufferSize> buffer;
};

}  // namespace vexa::encoding::h264
