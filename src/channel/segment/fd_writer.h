#pragma once
// A Writer onto a file descriptor (a file or a socket) that the caller owns.

#include "channel/segment/sender.h"

namespace vexa::channel::segment {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // One write(2), retried on EINTR; a short write is reported as such.
  IoResult Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

}  // namespace vexa::channel::segment
