#pragma once
// The in-memory model of one programme: an ordered list of elementary streams ("elements"),
// each with its frame assembler and the timestamps and duration of its current frame.
//
// Ownership: the demultiplexer that creates a Context owns it and its elements and touches them
// only from its own task; sinks read them only while one of their operations runs. An element's
// position in Elements is its index: WriteElement addresses frames by it and the muxer maps it
// to an output PID, so indices stay fixed between two UpdateStreamContext calls.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "encoding/encoder.h"
#include "mpegts/timestamp.h"

namespace vexa::transport::stream {

// The frame assemblers and the codec table live with the codecs; the stream layer names them as
// its own.
using encoding::AsVideoEncoder;
using encoding::Codec;
using encoding::Encoder;
using encoding::VideoEncoder;

struct Element {
  // Frame assembler of this stream; may be absent (neither video nor audio then).
  std::unique_ptr<stream::Encoder> Encoder;
  // Timestamps of the frame the encoder holds. Dts 0 means no frame seen yet.
  ::vexa::mpegts::Timestamp Pts;
  ::vexa::mpegts::Timestamp Dts;
  // PMT descriptors to repeat in the muxed PMT (E-AC-3 only).
  std::vector<std::uint8_t> Descriptors;
  // Duration of the held frame in Timescale ticks; 0 until the next frame's DTS is seen.
  std::int64_t Duration = 0;
  // Ticks per second of Pts, Dts and Duration (90000 for MPEG-TS, the RTP clock for RTSP).
  std::int64_t Timescale = 90000;
  // The muxer skips this element.
  bool Disabled = false;
  // The next PES header is accepted without timestamp checks (and the flag cleared).
  bool AdjustTS = false;

  Element() = default;
  explicit Element(std::unique_ptr<stream::Encoder> encoder, std::int64_t timescale = 90000)
      : Encoder(std::move(encoder)), Timescale(timescale) {}

  // The encoder's codec; kNone without an encoder.
  stream::Codec GetCodec() const { return Encoder ? Encoder->GetCodec() : Codec::kNone; }
  // The encoder's video interface, or nullptr when the element is not video (a kind check on
  // the codec, no cast).
  VideoEncoder* Video() const { return AsVideoEncoder(Encoder.get()); }
  bool IsVideo() const { return encoding::IsVideo(GetCodec()); }
  bool IsAudio() const { return encoding::IsAudio(GetCodec()); }

  // With a previous DTS: Duration = dts - Dts (read as signed), true. Without: Duration = 0,
  // false.
  bool UpdateDuration(::vexa::mpegts::Timestamp dts);
  // Takes the new frame's timestamps; a PTS of 0 prints "Set PTS to 0" on standard output.
  void UpdateTs(::vexa::mpegts::Timestamp pts, ::vexa::mpegts::Timestamp dts);
  // Duration in nanoseconds (0 when Timescale is 0).
  std::int64_t GetDuration() const;
  // Frames per second, Timescale / Duration.
  float GetFramerate() const;
};

// A new element for `codec` with its encoder (notices go to the service log) and the given
// timescale; nullptr for kNone. The demuxers and depacketizers make their elements here.
std::unique_ptr<Element> NewElement(Codec codec, std::int64_t timescale = 90000);

struct Context {
  std::vector<std::unique_ptr<Element>> Elements;

  // Resolution of the first element, in order, whose encoder is a video encoder (disabled
  // elements included); (0, 0) when there is none.
  std::pair<int, int> GetResolution() const;
};

}  // namespace vexa::transport::stream
