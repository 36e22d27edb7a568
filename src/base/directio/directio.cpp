/*
 * Implements the O_DIRECT writer. NewSize checks the descriptor's flags and carves an aligned
 * buffer out of an over-allocated array. Write fills that buffer and sends full buffers, or an
 * aligned run of the caller's bytes, through WriteAll, and Flush clears O_DIRECT just long enough
 * to write the remainder. The first write error is kept in err_ and returned by every later Write
 * and flush. The buffer holds n_ bytes at buf_, out of size_.
 */
#include "base/directio/directio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::base::directio {
namespace {

bool Aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kAlignSize == 0;
}

// Writes all of data unless the system reports an error; returns the bytes written.
WriteResult WriteAll(int fd, const uint8_t* data, size_t len) {
  WriteResult r;
  // A partial write advances count and the loop goes on from there; a zero return is treated as an
  // error so the loop cannot spin.
  while (size_t(r.count) < len) {
    ssize_t w = ::write(fd, data + r.count, len - size_t(r.count));
    if (w < 0) {
      if (errno == EINTR) continue;
      r.error = Error::Errno("write", errno);
      return r;
    }
    if (w == 0) {
      r.error = Error("short write");
      return r;
    }
    r.count += w;
  }
  return r;
}

}  // namespace

DirectIO::DirectIO(int fd, size_t size) : f_(fd), size_(size) {}

DirectIO::~DirectIO() {
  if (f_ >= 0) ::close(f_);
}

Result<std::unique_ptr<DirectIO>> DirectIO::NewSize(int fd, size_t size) {
  // O_NONBLOCK is cleared because a non-blocking write could fail with EAGAIN, which WriteAll
  // would store as a lasting error.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::Errno("fcntl", errno);
  if (flags & O_NONBLOCK) {
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Error::Errno("fcntl", errno);
    flags &= ~O_NONBLOCK;
  }
  if (!(flags & O_DIRECT)) return Error("O_DIRECT flag is absent");
  // For example 10000 becomes 10000 - 272 = 9728, and 100 becomes 0 and is then raised to 8192.
  size -= size % kAlignSize;
  if (size < kMinBufferSize) size = kMinBufferSize;
  // The writer starts with fd -1 so that, if allocation fails, its destructor does not close the
  // descriptor the caller still owns.
  std::unique_ptr<DirectIO> w(new DirectIO(-1, size));
  // The extra 512 bytes leave room to move the start up to the next aligned address and still have
  // size bytes.
  w->raw_.reset(new (std::nothrow) uint8_t[size + kAlignSize]);
  if (!w->raw_) return Error("can't allocate aligned buffer");
  uintptr_t start = reinterpret_cast<uintptr_t>(w->raw_.get());
  // Rounds up to the next multiple of 512, e.g. a start of 0x1010 becomes 0x1200.
  uintptr_t aligned = (start + kAlignSize - 1) / kAlignSize * kAlignSize;
  w->buf_ = w->raw_.get() + (aligned - start);
  w->f_ = fd;
  return w;
}

Status DirectIO::setDirect(bool on) {
  int flags = ::fcntl(f_, F_GETFL);
  if (flags < 0) return Error::Errno("fcntl", errno);
  flags = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (::fcntl(f_, F_SETFL, flags) < 0) return Error::Errno("fcntl", errno);
  return Ok();
}

Status DirectIO::flush() {
  if (err_) return *err_;
  if (n_ == 0) return Ok();
  WriteResult r = WriteAll(f_, buf_, n_);
  // After a partial write, the unwritten bytes move to the front of the buffer so the next flush
  // continues with them.
  if (r.count > 0 && size_t(r.count) < n_) std::memmove(buf_, buf_ + r.count, n_ - size_t(r.count));
  n_ -= size_t(r.count);
  if (r.error) {
    err_ = r.error;
    return *err_;
  }
  return Ok();
}

WriteResult DirectIO::Write(std::span<const uint8_t> data) {
  WriteResult out;
  while (data.size() > Available() && !err_) {
    size_t n;
    // The caller's bytes can bypass the buffer only when nothing is buffered, because buffered
    // bytes must reach the file first. The length is cut to whole blocks, e.g. 100000 aligned
    // bytes write 99840, and the loop handles the remaining 160.
    if (n_ == 0 && Aligned(data.data())) {
      // Nothing buffered and the caller's bytes are aligned: write them as they are.
      size_t len = data.size() - data.size() % kAlignSize;
      WriteResult r = WriteAll(f_, data.data(), len);
      n = size_t(r.count);
      if (r.error) err_ = r.error;
    } else {
      // Fills the buffer exactly, so flush writes size_ bytes, a multiple of 512. On failure the
      // reported count still includes the bytes copied in.
      n = Available();
      std::memcpy(buf_ + n_, data.data(), n);
      n_ += n;
      if (Status st = flush(); !st.ok()) {
        out.count += int64_t(n);
        out.error = st.error();
        return out;
      }
    }
    out.count += int64_t(n);
    data = data.subspan(n);
  }
  // err_ may have been set by the direct path; count then covers only what was written before it.
  if (err_) {
    out.error = err_;
    return out;
  }
  std::memcpy(buf_ + n_, data.data(), data.size());
  n_ += data.size();
  out.count += int64_t(data.size());
  return out;
}

Status DirectIO::Flush() {
  // O_DIRECT is turned off so the tail that is not a multiple of 512 can be written. If
  // re-enabling it fails, that error is returned in place of the flush result.
  if (Status st = setDirect(false); !st.ok()) return st;
  Status flushed = flush();
  if (Status st = setDirect(true); !st.ok()) return st;
  return flushed;
}

Status DirectIO::Close() {
  // The flush result is discarded; Close reports only the close itself. When an error is stored,
  // buffered bytes are not written.
  if (!err_) (void)Flush();
  if (f_ < 0) return Error::Errno("close", EINVAL);
  int fd = f_;
  // f_ is reset before close so the destructor, or a second Close, which returns EINVAL, does not
  // close the descriptor again.
  f_ = -1;
  if (::close(fd) < 0) return Error::Errno("close", errno);
  return Ok();
}

}  // namespace vexa::base::directio
