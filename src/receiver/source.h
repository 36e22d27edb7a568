#pragma once
// Source addresses of receivers. The kind of input follows from the start of the address: a
// leading "/" is a file path; otherwise the scheme before the first "://", compared byte for
// byte (only the lower-case forms are known): "file", "udp", "http", "https", "rtsp", "dummy".

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::receiver {

enum class SourceKind { kFile, kUdp, kHttp, kRtsp, kDummy };

struct SourceAddress {
  SourceKind kind = SourceKind::kDummy;
  std::string scheme;  // empty for a leading "/"
  std::string path;    // the file path, for the file kind
};

// Errors: "source is not defined", "invalid source: <source>", "unknown source format: <scheme>".
Result<SourceAddress> ParseSource(std::string_view source);

}  // namespace vexa::receiver
