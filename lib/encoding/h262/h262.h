#pragma once
// MPEG-2 video access-unit assembler. Once a unit is complete it scans its start codes: a
// sequence header, a group-of-pictures header or an I picture marks a key frame, and the
// sequence header (with its extension) gives the picture size. Pictures are never decoded.
//
// Used by one task at a time (the demultiplexer that owns its element, and its sink).

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "encoding/encoder.h"
#include "encoding/frame_buffer.h"

namespace vexa::encoding::h262 {

class VideoH262 final : public encoding::VideoEncoder {
 public:
  static constexpr size_t kBufferSize = 512 * 1024;

  static std::unique_ptr<VideoH262> New() { return std::unique_ptr<VideoH262>(new VideoH262); }

  void Assemble(std::span<const uint8_t> data) override;
  void Clear() override;
  void DecodeFrame() override;
  std::span<const uint8_t> Frame() const override { return buffer.View(); }
  bool IsReady() const override { return valid; }
  std::pair<int, int> GetResolution() const override { return {width, height}; }
  bool IsKeyFrame() const override { return isKeyFrame; }

  int width = 0;
  int height = 0;
  bool valid = false;
  bool isKeyFrame = false;
  uint8_t sliceType = '-';

 private:
  VideoH262() : VideoEncoder(Codec::kH262) {}

  FrameBuffer<kBufferSize> buffer;
};

}  // namespace vexa::encoding::h262
