#pragma once
// The session description (SDP) an RTSP server answers DESCRIBE with, reduced to what the client
// needs: one item per media line with its port, transport, first payload type, control URL
// and, for the payload kinds it knows, the codec parameters. Pure parsing, no I/O.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "rtsp/media.h"

namespace vexa::rtsp {

// One media of the description; its media id is its position in the list, counted from 0.
struct SdpItem {
  std::optional<Media> media;  // absent when the payload kind is not one we know
  int Port = 0;
  std::string Transport;  // "RTP/AVP", ...
  int Format = 0;         // first payload type of the media line
  boost::urls::url URL;   // the track's control URL
};

// The most media lines a description may have.
inline constexpr size_t kMaxSdpMedia = 64;

// Parses `body` (fails with "empty" when it is). Control attributes are resolved against
// `base` (the DESCRIBE answer's Content-Base, or the presentation URL): "*" is the base itself,
// an "rtsp://" value is taken as it stands, anything else is appended to the base's path.
// A session-level control attribute becomes the base of the media that follow. Work is linear
// in the size of the body.
Result<std::vector<SdpItem>> ParseSDP(const boost::urls::url_view& base, std::string_view body);

// The control value `value` resolved against `base`; nullopt when it does not make a URL.
std::optional<boost::urls::url> ResolveControl(const boost::urls::url_view& base, std::string_view value);

}  // namespace vexa::rtsp
