/*
 * Wraps a descriptor the caller owns as a Writer, returning the count from a single write(2), or
 * an Errno error.
 */
#include "channel/segment/fd_writer.h"

#include <unistd.h>

#include <cerrno>

namespace vexa::channel::segment {

IoResult FdWriter::Write(std::span<const uint8_t> data) {
  while (true) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return {static_cast<int64_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return {0, Error::Errno("write", errno)};
  }
}

}  // namespace vexa::channel::segment
