/*
 * Turns a receiver's source string into its kind of input and, for files, a path. A leading "/" is
 * a file path. Otherwise the text before the first "://" is matched exactly against the known
 * schemes, and anything else is rejected with a message naming the source or the scheme.
 */
#include "receiver/source.h"

#include <fmt/format.h>

namespace vexa::receiver {

Result<SourceAddress> ParseSource(std::string_view source) {
  if (source.empty()) return Error("source is not defined", ErrorKind::kInvalid);
  SourceAddress out;
  // A relative path has no "://", so it falls through to "invalid source".
  if (source.front() == '/') {
    out.kind = SourceKind::kFile;
    out.path = std::string(source);
    return out;
  }
  const size_t sep = source.find("://");
  if (sep == std::string_view::npos) {
    return Error(fmt::format("invalid source: {}", source), ErrorKind::kInvalid);
  }
  out.scheme = std::string(source.substr(0, sep));
  if (out.scheme == "file") {
    out.kind = SourceKind::kFile;
    out.path = std::string(source.substr(7));
  } else if (out.scheme == "udp") {
    out.kind = SourceKind::kUdp;
  } else if (out.scheme == "http" || out.scheme == "https") {
    out.kind = SourceKind::kHttp;
  } else if (out.scheme == "rtsp") {
    out.kind = SourceKind::kRtsp;
  } else if (out.scheme == "dummy") {
    out.kind = SourceKind::kDummy;
  } else {
    return Error(fmt::format("unknown source format: {}", out.scheme), ErrorKind::kInvalid);
  }
  return out;
}

}  // namespace vexa::receiver
