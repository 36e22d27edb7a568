#pragma once
// The frame-assembler interfaces behind every element of a stream context (the transport
// layer's stream::Element holds one). An encoder owns a
// fixed buffer that holds the access unit being assembled: a demuxer hands it payload bytes
// straight from the transport packets (Assemble), so nothing is allocated per packet.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "encoding/codec.h"

namespace vexa::encoding {

// Takes the one-line notices an assembler gives about its input ("AudioAAC buffer overflow").
// The library has no log of its own; whoever makes an assembler decides where these go.
using Reporter = std::function<void(std::string_view)>;

class VideoEncoder;

class Encoder {
 public:
  virtual ~Encoder() = default;
  // What this assembler collects; fixed for its life.
  encoding::Codec GetCodec() const { return codec_; }
  // Where later notices go; without one they are dropped.
  void SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }
  // Appends payload bytes of the current frame.
  virtual void Assemble(std::span<const std::uint8_t> data) = 0;
  // Forgets the assembled frame and marks it not decoded.
  virtual void Clear() = 0;
  // Parses the assembled frame (key-frame flag, video sequence parameters); once per frame,
  // before the frame is written.
  virtual void DecodeFrame() = 0;
  // The assembled frame, a view into the encoder's buffer; valid until the next Clear or
  // Assemble.
  virtual std::span<const std::uint8_t> Frame() const = 0;
  // Whether the assembled frame was decoded successfully since the last Clear.
  virtual bool IsReady() const = 0;

 protected:
  // For audio and other encoders. A video codec is refused here (the encoder would claim a
  // video interface it lacks) and becomes kNone; video encoders derive from VideoEncoder.
  explicit Encoder(encoding::Codec codec) : codec_(IsVideo(codec) ? Codec::kNone : codec) {}

  void Report(std::string_view notice) const {
    if (reporter_) reporter_(notice);
  }

 private:
  friend class VideoEncoder;
  struct VideoTag {};
  Encoder(encoding::Codec codec, VideoTag) : codec_(codec) {}

  Codec codec_;
  Reporter reporter_;
};

// The encoders of video codecs. An element is video exactly when its encoder is one of these,
// which its codec tells without a cast.
class VideoEncoder : public Encoder {
 public:
  // (width, height) of the last decoded sequence parameters.
  virtual std::pair<int, int> GetResolution() const = 0;
  // Whether the last decoded frame is a key frame.
  virtual bool IsKeyFrame() const = 0;

 protected:
  // A codec that is not video becomes kNone, so that no cast below can go wrong.
  explicit VideoEncoder(encoding::Codec codec) : Encoder(IsVideo(codec) ? codec : Codec::kNone, VideoTag{}) {}
};

// The video side of an encoder, or nullptr for audio and other encoders.
inline const VideoEncoder* AsVideoEncoder(const Encoder* e) {
  return e != nullptr && IsVideo(e->GetCodec()) ? static_cast<const VideoEncoder*>(e) : nullptr;
}
inline VideoEncoder* AsVideoEncoder(Encoder* e) {
  return e != nullptr && IsVideo(e->GetCodec()) ? static_cast<VideoEncoder*>(e) : nullptr;
}

}  // namespace vexa::encoding
