#pragma once
// A buffered writer for a file opened with O_DIRECT: bytes are gathered in a buffer aligned to
// 512 bytes and written in multiples of 512, so archive writes bypass the page cache. Only the
// last partial block is written with direct I/O switched off (at Flush/Close).
//
// One writer belongs to one thread at a time. The writer owns the descriptor and closes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace vexa::base::directio {

inline constexpr size_t kAlignSize = 512;
inline constexpr size_t kMinBufferSize = 8192;

struct WriteResult {
  int64_t count = 0;
  std::optional<Error> error;
};

class DirectIO {
 public:
  // On success the writer owns fd; on failure the caller keeps it. Fails with "O_DIRECT flag is absent"
  // unless the descriptor has direct I/O on. The size is rounded down to a multiple of 512, at least 8192.
  static Result<std::unique_ptr<DirectIO>> NewSize(int fd, size_t size);

  ~DirectIO();
  DirectIO(const DirectIO&) = delete;
  DirectIO& operator=(const DirectIO&) = delete;

  // Takes all of data unless an error is (or was) met; the first write error is sticky.
  WriteResult Write(std::span<const uint8_t> data);
  // Writes out the buffer, including an unaligned tail (direct I/O is off for that write).
  Status Flush();
  // Flushes (unless an error is stored, the flush error is ignored) and closes the file.
  Status Close();

  size_t Available() const { return size_ - n_; }
  size_t Buffered() const { return n_; }

 private:
  DirectIO(int fd, size_t size);
  Status flush();
  Status setDirect(bool on);

  int f_;
  std::unique_ptr<uint8_t[]> raw_;
  uint8_t* buf_ = nullptr;  // 512-aligned start inside raw_
  size_t size_ = 0;
  size_t n_ = 0;
  std::optional<Error> err_;
};

}  // namespace vexa::base::directio
