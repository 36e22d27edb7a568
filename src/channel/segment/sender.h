#pragma once
// Byte destinations and the Sender interface through which a segment body is sent to a viewer
// or to the archive, whichever store the segment comes from.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace vexa::channel::segment {

// Outcome of a copy: the bytes written and, when the copy stopped, why. A copy-out of a whole
// segment always stops with an end-of-input error (ErrorKind::kEof) when it completed.
struct IoResult {
  int64_t count = 0;
  std::optional<Error> error;
};

// A plain byte sink. Write may take fewer bytes than offered without an error (a short write);
// on failure it reports the bytes it took before failing together with the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// A byte sink with its own buffer that must be flushed to pass the bytes on.
class BufferedWriter : public Writer {
 public:
  virtual Status Flush() = 0;
};

// One piece of a body. When `fd` is set, the same bytes are in that file at `offset`, so a
// socket can take them with sendfile instead of a copy; `end_in_file` set means this is the
// last piece and the end of an HTTP chunked body (transport/http/chunked.h) follows it in the
// file.
struct Piece {
  std::span<const uint8_t> data;
  int fd = -1;
  int64_t offset = 0;
  bool end_in_file = false;
};

// Reads a body piece by piece for a writer that pulls (an event loop that sends one piece, then
// asks for the next). Each piece stays valid until the next call; an empty piece ends the body.
// A reader is used while its sender is open, by one thread at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<Piece> Next() = 0;
};

// A segment body ready to be sent: from memory (Segment) or from an archived file.
// Close releases what the sender holds and is called exactly once, after the body was sent.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Close() = 0;
  virtual int64_t ContentLength() const = 0;
  virtual std::chrono::system_clock::time_point GetStartTime() const = 0;
  virtual IoResult WriteBufferTo(BufferedWriter& writer) = 0;
  virtual IoResult WriteTo(Writer& writer) = 0;
  // A reader of the whole body from its start.
  virtual std::unique_ptr<BodyReader> NewReader() = 0;
};

}  // namespace vexa::channel::segment
