#pragma once
// HTTP/1.1 chunked transfer coding, as the server writes it: a size line before each chunk and
// the end of the body after the last one. Segments store the body's end in their last block, so
// the framing bytes must be the same wherever they are produced.

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace vexa::transport::http {

// The end of a chunked body: the last chunk's line break, the zero-size chunk, no trailers.
inline constexpr std::string_view kChunkedBodyEnd = "\r\n0\r\n\r\n";

// Appends the size line of a chunk of `size` bytes (lower-case hexadecimal, then CRLF). A chunk
// of 0 bytes would end the body: callers skip empty chunks instead.
inline void AppendChunkSize(std::string& out, size_t size) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
}

}  // namespace vexa::transport::http
