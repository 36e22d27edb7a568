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

namespace vexa::encoding {

// Takes the one-line notices an assembler gives about its input ("AudioAAC buffer overflow").
// The library has no log of its own; whoever makes an assembler decides where these go.
using Reporter = std::function<void(std::string_view)>;

class Encoder {
 public:
  virtual ~Encoder() = default;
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
  void Report(std::string_view notice) const {
    if (reporter_) reporter_(notice);
  }

 private:
  Reporter reporter_;
};

// Implemented by video encoders in addition to Encoder. An element is video exactly when its
// encoder implements this interface.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // (width, height) of the last decoded sequence parameters.
  virtual std::pair<int, int> GetResolution() const = 0;
  // Whether the last decoded frame is a key frame.
  virtual bool IsKeyFrame() const = 0;
};

// The video side of an encoder, or nullptr for audio and other encoders.
inline const VideoEncoder* AsVideoEncoder(const Encoder* e) {
  return dynamic_cast<const VideoEncoder*>(e);
}
inline VideoEncoder* AsVideoEncoder(Encoder* e) {
  return dynamic_cast<VideoEncoder*>(e);
}

}  // namespace vexa::encoding
