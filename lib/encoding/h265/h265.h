#pragma once
// H.265 access-unit assembler. Once a unit is complete it scans every NAL unit: an IRAP
// picture (IDR, CRA, BLA) or an access-unit delimiter announcing intra slices only marks a key
// frame, and every SPS gives the picture size. Pictures are never decoded.
//
// Used by one task at a time (the demultiplexer that owns its element, and its sink).

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "encoding/encoder.h"
#include "encoding/frame_buffer.h"
#include "error/error.h"

namespace vexa::encoding::h265 {

class VideoH265 final : public encoding::VideoEncoder {
 public:
  static constexpr size_t kBufferSize = 3 * 1024 * 1024;

  static std::unique_ptr<VideoH265> New() { return std::unique_ptr<VideoH265>(new VideoH265); }

  void Assemble(std::span<const uint8_t> data) override;
  void Clear() override;
  void DecodeFrame() override;
  std::span<const uint8_t> Frame() const override { return buffer.View(); }
  bool IsReady() const override { return valid; }
  std::pair<int, int> GetResolution() const override { return {width, height}; }
  bool IsKeyFrame() const override { return isKeyFrame; }

  // Not decoded: the profile-tier-level values are skipped.
  uint8_t ProfileIDC = 0;
  uint8_t ConstraintFlags = 0;
  uint8_t LevelIDC = 0;
  int width = 0;
  int height = 0;
  bool valid = false;
  bool isKeyFrame = false;
  uint8_t sliceType = '-';

 private:
  VideoH265() : VideoEncoder(Codec::kH265) {}
  Status decode();
  Status decodeSPS(std::span<const uint8_t> nal);

  FrameBuffer<kBufferSize> buffer;
};

}  // namespace vexa::encoding::h265
