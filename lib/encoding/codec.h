#pragma once
// The codecs the system carries, and what each one is wherever a codec is named: its kind, the
// class of PMT entry it is read from, the stream_type and PES stream id it is muxed with,
// whether its PMT descriptors travel with it, and its RFC 6381 name in master playlists.
//
// This table is the one place these facts live. The demuxer (PMT class -> codec), the muxer
// (codec -> stream_type, stream id), the variant (codec -> codec string) and the RTP
// depacketizers all read it; a lookup happens when an element is made, never per frame.
//
// Each codec has one assembler type (an encoder carrying kH264 is a VideoH264), so code that
// needs an assembler's own fields, such as the H.264 profile bytes, may downcast by the codec.

#include <array>
#include <cstdint>
#include <string_view>

#include "mpegts/stream_type.h"

namespace vexa::encoding {

enum class Codec : std::uint8_t {
  kNone,  // no encoder: neither video nor audio
  kH262,  // MPEG-2 video
  kH264,
  kH265,
  kMP2,  // MPEG-1 audio layer II
  kMP3,  // MPEG audio layer III
  kAAC,  // AAC with ADTS headers
  kEAC3,
};

enum class MediaKind : std::uint8_t { kNone, kVideo, kAudio };

struct CodecInfo {
  Codec codec;
  // The assembler's type name, as log lines and tests call it.
  std::string_view name;
  MediaKind kind;
  // The PMT class (see mpegts::ClassifyStreamType) whose entries carry this codec; kPrivateData
  // for the row that no PMT entry maps to.
  mpegts::StreamType tsClass;
  // What the muxer writes into its PMT entry and PES headers.
  std::uint8_t streamType;
  std::uint8_t streamID;
  // The entry's descriptors are kept from the source PMT and repeated in the muxed one.
  bool pmtDescriptors;
  // The RFC 6381 codec string; empty when none is given, or when it depends on the stream
  // (H.264's avc1.PPCCLL is made from the encoder's SPS bytes).
  std::string_view rfc6381;
};

// Indexed by Codec.
inline constexpr std::array<CodecInfo, 8> kCodecs = {{
    {Codec::kNone, "", MediaKind::kNone, mpegts::StreamType::kPrivateData, 0x06, 0x00, false, ""},
    {Codec::kH262, "VideoH262", MediaKind::kVideo, mpegts::StreamType::kMPEG2Video, 0x02, 0xE0, false, ""},
    {Codec::kH264, "VideoH264", MediaKind::kVideo, mpegts::StreamType::kH264, 0x1B, 0xE0, false, ""},
    {Codec::kH265, "VideoH265", MediaKind::kVideo, mpegts::StreamType::kH265, 0x24, 0xE0, false, ""},
    {Codec::kMP2, "AudioMP2", MediaKind::kAudio, mpegts::StreamType::kMP2, 0x03, 0xC0, false, "mp4a.40.33"},
    {Codec::kMP3, "AudioMP3", MediaKind::kAudio, mpegts::StreamType::kMP3, 0x04, 0xC0, false, "mp4a.40.34"},
    {Codec::kAAC, "AudioAAC", MediaKind::kAudio, mpegts::StreamType::kAAC, 0x0F, 0xC0, false, "mp4a.40.2"},
    {Codec::kEAC3, "AudioEAC3", MediaKind::kAudio, mpegts::StreamType::kEAC3, 0x06, 0xC0, true, "mp4a.a6"},
}};

constexpr const CodecInfo& Info(Codec c) {
  const auto i = static_cast<std::size_t>(c);
  return i < kCodecs.size() ? kCodecs[i] : kCodecs[0];
}

constexpr bool IsVideo(Codec c) {
  return Info(c).kind == MediaKind::kVideo;
}
constexpr bool IsAudio(Codec c) {
  return Info(c).kind == MediaKind::kAudio;
}

// The codec carried by PMT entries of class t; kNone for streams the system does not carry.
constexpr Codec CodecOfStreamType(mpegts::StreamType t) {
  for (const CodecInfo& info : kCodecs)
    if (info.codec != Codec::kNone && info.tsClass == t) return info.codec;
  return Codec::kNone;
}

}  // namespace vexa::encoding
