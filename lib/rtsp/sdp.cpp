/*
 * Parses an SDP body into one SdpItem per usable m= line and resolves control attributes into URLs
 * against the request's base. Each media starts with the session base URL; a control attribute
 * before the first m= replaces that base for later media, one after an m= sets that media's own
 * URL. rtpmap creates the media from encoding and clock rate, and fmtp parameters are applied only
 * after that.
 */
#include "rtsp/sdp.h"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "rtsp/text.h"

namespace vexa::rtsp {
namespace {

constexpr size_t kMaxLine = 65536;

// The first N blank-separated fields of `s` (missing ones empty) and how many there were, up to N.
template <size_t N>
size_t Fields(std::string_view s, std::array<std::string_view, N>& out) {
  size_t n = 0;
  size_t i = 0;
  // Stops after N fields and ignores the rest of s: "a b c" with N 2 gives "a" and "b" and returns
  // 2.
  while (n < N) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    out[n++] = s.substr(start, i - start);
  }
  return n;
}

}  // namespace

std::optional<boost::urls::url> ResolveControl(const boost::urls::url_view& base, std::string_view value) {
  value = TrimSpace(value);
  if (value == "*") return boost::urls::url(base);
  if (StartsWithFold(value, "rtsp://")) {
    auto abs = boost::urls::parse_uri(value);
    if (!abs) return std::nullopt;
    return boost::urls::url(*abs);
  }
  // Relative values extend the base's path ("trackID=1" under /live is /live/trackID=1), which is
  // what servers mean even when the base does not end in "/".
  std::string path(base.encoded_path());
  if (!path.ends_with('/') && !value.starts_with('/')) path += '/';
  path += value;
  // A path that opens with "//" would read as an authority: keep it a path.
  if (path.starts_with("//")) path.insert(0, "/.");
  auto ref = boost::urls::parse_relative_ref(path);
  if (!ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  return out;
}

// Goes line by line, strips a trailing CR and skips lines shorter than two bytes; value is what
// follows the type letter and '='. An m= line needs four fields with numeric port and format, as
// in "m=video 0 RTP/AVP 96"; a bad one is skipped with current cleared, so its attributes are
// dropped.
Result<std::vector<SdpItem>> ParseSDP(const boost::urls::url_view& base, std::string_view body) {
  if (body.empty()) return Error("empty", ErrorKind::kInvalid);
  std::vector<SdpItem> items;
  boost::urls::url sessionBase(base);
  SdpItem* current = nullptr;  // the media the attributes belong to
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return Error("line too long", ErrorKind::kInvalid);
    if (line.size() < 2) continue;
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      current = nullptr;
      std::array<std::string_view, 4> f;
      if (Fields(value, f) < 4) continue;
      std::optional<int> port = ParseDecimal<int>(f[1]);
      std::optional<int> format = ParseDecimal<int>(f[3]);
      if (!port || !format) continue;
      // Limits items to kMaxSdpMedia; one more m= line is an error.
      if (items.size() == kMaxSdpMedia) {
        return Error(fmt::format("more than {} media", kMaxSdpMedia), ErrorKind::kInvalid);
      }
      items.push_back(SdpItem{.media = std::nullopt,
                              .Port = *port,
                              .Transport = std::string(f[2]),
                              .Format = *format,
                              .URL = sessionBase});
      // current points into items; it stays valid because the only push_back happens here, after
      // current was cleared.
      current = &items.back();
      continue;
    }
    if (line[0] != 'a') continue;
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    // From "96 H264/90000/2" the encoding is "H264" and the clock 90000; anything after a second
    // slash is dropped.
    if (name == "rtpmap") {
      if (current == nullptr) continue;
      std::array<std::string_view, 2> f;
      if (Fields(attr, f) < 2) continue;
      size_t slash = f[1].find('/');
      if (slash == std::string_view::npos) continue;
      std::string_view rate = f[1].substr(slash + 1);
      rate = rate.substr(0, rate.find('/'));
      if (std::optional<int> clock = ParseDecimal<int>(rate))
        current->media = NewMedia(f[1].substr(0, slash), *clock);
    } else if (name == "fmtp") {
      // fmtp needs media already made by rtpmap; its parameters are what follows the first blank.
      if (current == nullptr || !current->media) continue;
      size_t blank = attr.find_first_of(" \t");
      if (blank == std::string_view::npos) continue;
      ParseFMTP(*current->media, attr.substr(blank + 1));
    } else if (name == "control") {
      std::optional<boost::urls::url> url = ResolveControl(sessionBase, attr);
      if (!url) continue;
      if (current != nullptr) {
        current->URL = std::move(*url);
      } else {
        sessionBase = std::move(*url);
      }
    }
  }
  return items;
}

}  // namespace vexa::rtsp
