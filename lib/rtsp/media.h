#pragma once
// The payload kinds the RTSP client knows by name, with the format parameters of their
// a=fmtp lines: H.264, H.265 and MPEG-4 generic (AAC) audio. Plain values, no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::rtsp {

// Parameter sets are NAL units without start codes.
struct MediaH264 {
  int ClockRate = 0;
  int PacketizationMode = 0;
  std::array<uint8_t, 3> ProfileLevelID{};
  std::vector<uint8_t> SPS, PPS;

  // "packetization-mode", "sprop-parameter-sets" (SPS, then PPS), "profile-level-id".
  void ParseFMTP(std::string_view text);
};

struct MediaH265 {
  int ClockRate = 0;
  int LevelID = 0;
  std::vector<uint8_t> VPS, SPS, PPS;

  // "level-id", "sprop-vps", "sprop-sps", "sprop-pps".
  void ParseFMTP(std::string_view text);
};

struct MediaMPEG4 {
  int ClockRate = 0;
  std::string Mode;  // "AAC-hbr", ...
  int ProfileLevelID = 0;
  std::vector<uint8_t> Config;  // AudioSpecificConfig

  // "mode", "config" (hexadecimal), "profile-level-id".
  void ParseFMTP(std::string_view text);
};

using Media = std::variant<MediaH264, MediaH265, MediaMPEG4>;

// The media for an rtpmap encoding name ("h264", "h265", "mpeg4-generic", compared without
// regard to case) at `clockRate`; nullopt for any other name.
std::optional<Media> NewMedia(std::string_view encoding, int clockRate);
MediaH264 NewMediaH264(int clockRate);
MediaH265 NewMediaH265(int clockRate);
MediaMPEG4 NewMediaMPEG4(int clockRate);

// Applies the text of an a=fmtp line after the payload number: parameters split at ";", each
// cut at its first "="; names compared exactly; values that do not convert are ignored.
void ParseFMTP(Media& media, std::string_view text);

}  // namespace vexa::rtsp
