/*
 * Names each known stream type and sorts a PMT entry into one. The stream_type byte decides
 * directly, except for 0x06 and 0x05, which are settled by the tags of the entry's descriptors.
 * WalkDescriptors steps through the descriptor loop, and a per-case lambda turns each tag into a
 * type. The first recognised tag wins.
 */
#include "mpegts/stream_type.h"

namespace vexa::mpegts {

std::string_view String(StreamType t) {
  switch (t) {
    case StreamType::kMPEG1Video: return "Video H.261/11172 (MPEG-1)";
    case StreamType::kMPEG2Video: return "Video H.262/13818-2 (MPEG-2)";
    case StreamType::kMPEG4Visual: return "Visual H.263/14496-2 (MPEG-4 Visual)";
    case StreamType::kH264: return "Video H.264/14496-10 (MPEG-4/AVC)";
    case StreamType::kH265: return "Video H.265/23008-2 (HEVC)";
    case StreamType::kMP2: return "Audio MP2/11172-3 (MPEG-1 Layer 2)";
    case StreamType::kMP3: return "Audio MP3/13818-3 (MPEG-2 Layer 3)";
    case StreamType::kAAC: return "Audio AAC/13818-7 (MPEG-2 with ADTS transport syntax)";
    case StreamType::kLATM: return "Audio MPEG-4/14496-3 (MPEG-4 with LATM transport syntax)";
    case StreamType::kAC3: return "Audio AC-3 (Dolby Digital)";
    case StreamType::kEAC3: return "Audio E-AC-3 (Dolby Digital Plus)";
    case StreamType::kSCTE35: return "SCTE-35";
    case StreamType::kSubtitles: return "Subtitles";
    case StreamType::kTeletext: return "Teletext";
    case StreamType::kAIT: return "AIT (Application Information Table)";
    // kPrivateData, and any value outside the listed enumerators, fall through to the shared
    // default text.
    case StreamType::kPrivateData: break;
  }
  return "Private Data";
}

namespace {

// Walks the descriptors by 2 + length; calls `match` on each tag until it returns a type other
// than kPrivateData. A descriptor whose body runs past the end ends the walk.
template <class Match>
StreamType WalkDescriptors(std::span<const std::uint8_t> d, Match match) {
  std::size_t offset = 0;
  // Two bytes (tag and length) must remain. With a 1-byte tail the loop ends and no type is found.
  while (offset + 2 <= d.size()) {
    // For example, tags 0x0A (length 4) then 0x59 (length 8) in 16 bytes: offset 0 gives next 6,
    // and 0x0A is not recognised. Offset 6 gives next 16 ≤ 16, and 0x59 yields kSubtitles.
    const std::size_t next = offset + 2u + d[offset + 1];
    if (next > d.size()) break;
    if (StreamType t = match(d[offset]); t != StreamType::kPrivateData) return t;
    offset = next;
  }
  return StreamType::kPrivateData;
}

}  // namespace

StreamType ClassifyStreamType(std::uint8_t stream_type, std::span<const std::uint8_t> descriptors) {
  switch (stream_type) {
    case 0x01: return StreamType::kMPEG1Video;
    case 0x02: return StreamType::kMPEG2Video;
    case 0x10: return StreamType::kMPEG4Visual;
    case 0x1B: return StreamType::kH264;
    case 0x24: return StreamType::kH265;
    case 0x03: return StreamType::kMP2;
    case 0x04: return StreamType::kMP3;
    case 0x0F: return StreamType::kAAC;
    case 0x11: return StreamType::kLATM;
    case 0x81: return StreamType::kAC3;
    case 0x87: return StreamType::kEAC3;
    case 0x86: return StreamType::kSCTE35;
    // Under 0x06 the first matching descriptor tag decides. Subtitles, teletext, AC-3 or E-AC-3
    // can come out of the same stream_type byte.
    case 0x06:
      return WalkDescriptors(descriptors, [](std::uint8_t tag) {
        switch (tag) {
          case 0x56: return StreamType::kTeletext;
          case 0x59: return StreamType::kSubtitles;
          case 0x6A:
          case 0x81: return StreamType::kAC3;
          case 0x7A: return StreamType::kEAC3;
          default: return StreamType::kPrivateData;
        }
      });
    case 0x05:
      return WalkDescriptors(descriptors, [](std::uint8_t tag) {
        return tag == 0x6F ? StreamType::kAIT : StreamType::kPrivateData;
      });
    // Unlisted bytes, and 0x06 or 0x05 without a recognised tag, all give kPrivateData.
    default: return StreamType::kPrivateData;
  }
}

}  // namespace vexa::mpegts
