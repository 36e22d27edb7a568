#pragma once
// Classification of a PMT entry into the kinds of elementary stream the system knows.

#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::mpegts {

enum class StreamType : int {
  kPrivateData = 0,
  kMPEG1Video = 1,
  kMPEG2Video = 2,
  kMPEG4Visual = 3,
  kH264 = 4,
  kH265 = 5,
  kMP2 = 6,
  kMP3 = 7,
  kAAC = 8,
  kLATM = 9,
  kAC3 = 10,
  kEAC3 = 11,
  kSCTE35 = 12,
  kSubtitles = 13,
  kTeletext = 14,
  kAIT = 15,
};

// The display text of a stream type ("Video H.264/14496-10 (MPEG-4/AVC)", ...).
std::string_view String(StreamType t);

// Classifies a PMT entry from its stream_type byte and its ES_info descriptors (the bytes
// after the 5-byte entry header; a loop that runs past its end simply stops the search).
StreamType ClassifyStreamType(std::uint8_t stream_type, std::span<const std::uint8_t> descriptors);

}  // namespace vexa::mpegts
