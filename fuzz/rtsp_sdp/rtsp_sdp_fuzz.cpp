// Feeds arbitrary bytes to the session-description parser (codec parameters and control URLs
// included) and, as a WWW-Authenticate value, to the credentials. A first line that reads as a
// URL is the base the controls resolve against. Every track URL must be a URL again, and there
// are never more media than the cap.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtsp/auth.h"
#include "rtsp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::urls::url base(boost::urls::parse_uri("rtsp://user:pass@camera:554/live").value());
  std::string_view first = text.substr(0, text.find('\n'));
  if (auto parsed = boost::urls::parse_uri(first); parsed && parsed->has_authority()) base = *parsed;

  vexa::Result<std::vector<vexa::rtsp::SdpItem>> items = vexa::rtsp::ParseSDP(base, text);
  if (items.ok()) {
    if (items->size() > vexa::rtsp::kMaxSdpMedia) std::abort();
    for (const auto& item : *items) {
      if (!boost::urls::parse_uri_reference(item.URL.buffer())) std::abort();
    }
  }

  std::unique_ptr<vexa::rtsp::Auth> auth =
      vexa::rtsp::NewAuth(base, text, [] { return std::string("0a4f113b"); });
  if (auth) {
    auth->Header("DESCRIBE", base.buffer());
    auth->Header("SETUP", "rtsp://camera/live/trackID=1");
  }
  return 0;
}
