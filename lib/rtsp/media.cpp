/*
 * Turns an rtpmap encoding name and the parameter text of an a=fmtp line into typed media values.
 * NewMedia picks the H.264, H.265 or MPEG-4 generic struct by name and sets its clock rate.
 * ParseFMTP then dispatches on the variant to that struct's own ParseFMTP. Each of those walks the
 * ';'-separated parameters through ForEachParam and decodes values with the Hex and Base64
 * helpers, leaving a field untouched when its value does not decode.
 */
#include "rtsp/media.h"

#include <charconv>
#include <limits>

#include "crypto/crypto.h"
#include "rtsp/text.h"

namespace vexa::rtsp {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high nibble first, in either case: "0aFf" gives {0x0a, 0xff}. An odd
// length or any non-hex character rejects the whole value, and an empty value gives an empty
// vector.
std::optional<std::vector<uint8_t>> Hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// One parameter set in standard Base64. Some senders drop the "=" fill; it is put back.
std::optional<std::vector<uint8_t>> Base64Set(std::string_view s) {
  std::string text(s);
  // A 22-character set gets two '=' to reach 24. Text that already holds any '=' is passed on
  // unchanged.
  if (text.size() % 4 != 0 && text.find('=') == std::string::npos) text.append(4 - text.size() % 4, '=');
  std::optional<std::string> raw = crypto::Base64Decode(text);
  if (!raw) return std::nullopt;
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

// Only the first of a comma-separated list of sets (some senders add more sets, or an SEI).
std::string_view FirstSet(std::string_view s) {
  // With no comma, find returns npos and substr keeps the whole text.
  return s.substr(0, s.find(','));
}

// Calls f(name, value) for every "name=value" part of an fmtp text.
template <class F>
void ForEachParam(std::string_view text, F&& f) {
  while (true) {
    size_t semi = text.find(';');
    // For the last part semi is npos, so substr takes the rest and no trailing ';' is needed.
    std::string_view part = TrimSpace(text.substr(0, semi));
    // Parts without '=' are skipped, including the empty parts left by ";;" or a trailing ';'.
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      f(TrimSpace(part.substr(0, eq)), TrimSpace(part.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) return;
    text.remove_prefix(semi + 1);
  }
}

}  // namespace

void MediaH264::ParseFMTP(std::string_view text) {
  ForEachParam(text, [&](std::string_view name, std::string_view value) {
    if (name == "packetization-mode") {
      if (auto v = ParseDecimal<int>(value)) PacketizationMode = *v;
    } else if (name == "sprop-parameter-sets") {
      size_t comma = value.find(',');
      // Without a comma there is no PPS, so both SPS and PPS keep their earlier values.
      if (comma == std::string_view::npos) return;
      auto sps = Base64Set(value.substr(0, comma));
      auto pps = Base64Set(FirstSet(value.substr(comma + 1)));
      // SPS and PPS are replaced together or not at all.
      if (!sps || !pps) return;
      SPS = std::move(*sps);
      PPS = std::move(*pps);
    } else if (name == "profile-level-id") {
      auto v = Hex(value);
      // Only exactly three bytes (six hex digits) are taken; anything else leaves ProfileLevelID
      // as it was.
      if (v && v->size() == 3) std::copy(v->begin(), v->end(), ProfileLevelID.begin());
    }
  });
}

void MediaH265::ParseFMTP(std::string_view text) {
  ForEachParam(text, [&](std::string_view name, std::string_view value) {
    if (name == "level-id") {
      if (auto v = ParseDecimal<int>(value)) LevelID = *v;
      return;
    }
    std::vector<uint8_t>* set = name == "sprop-vps"   ? &VPS
                                : name == "sprop-sps" ? &SPS
                                : name == "sprop-pps" ? &PPS
                                                      : nullptr;
    if (set == nullptr) return;
    // Only the first comma-separated set is kept, and a value that does not decode leaves the
    // field as it was.
    if (auto v = Base64Set(FirstSet(value))) *set = std::move(*v);
  });
}

void MediaMPEG4::ParseFMTP(std::string_view text) {
  ForEachParam(text, [&](std::string_view name, std::string_view value) {
    if (name == "mode") {
      Mode = value;
    } else if (name == "config") {
      if (auto v = Hex(value)) Config = std::move(*v);
    } else if (name == "profile-level-id") {
      if (auto v = ParseDecimal<int>(value)) ProfileLevelID = *v;
    }
  });
}

MediaH264 NewMediaH264(int clockRate) {
  MediaH264 m;
  m.ClockRate = clockRate;
  return m;
}
MediaH265 NewMediaH265(int clockRate) {
  MediaH265 m;
  m.ClockRate = clockRate;
  return m;
}
MediaMPEG4 NewMediaMPEG4(int clockRate) {
  MediaMPEG4 m;
  m.ClockRate = clockRate;
  return m;
}

// EqualFold ignores case, so "H264" also selects MediaH264.
std::optional<Media> NewMedia(std::string_view encoding, int clockRate) {
  if (EqualFold(encoding, "h264")) return NewMediaH264(clockRate);
  if (EqualFold(encoding, "h265")) return NewMediaH265(clockRate);
  if (EqualFold(encoding, "mpeg4-generic")) return NewMediaMPEG4(clockRate);
  return std::nullopt;
}

void ParseFMTP(Media& media, std::string_view text) {
  // The generic lambda is instantiated for each alternative, so it calls the ParseFMTP of
  // whichever type the variant holds.
  std::visit([&](auto& m) { m.ParseFMTP(text); }, media);
}

}  // namespace vexa::rtsp
