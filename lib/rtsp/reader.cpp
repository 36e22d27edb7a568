/*
 * Error helpers, the in-memory and TCP byte sources, and the fixed-buffer reader the RTSP client
 * reads with. TcpConn wraps a non-blocking socket and an eventfd: every blocking step goes through
 * Wait, which polls both, so Shutdown, which shuts the socket and writes to the eventfd, wakes any
 * waiting Read, Write or Dial. Read takes its deadline and stop token from SetReadDeadline under a
 * mutex; Write gets its deadline with each call. BufferedReader keeps unread bytes in buf_[start_,
 * end_), and Fill moves them to the front before reading more.
 */
#include "rtsp/reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexa::rtsp {
namespace {

// How long one poll may sleep before the stop token is looked at again.
constexpr auto kStopPollSlice = std::chrono::milliseconds(20);

// Errors of kind kTimeout; op is "read" or "write", and Dial and Write turn Wait's "read" wording
// into their own.
Error TimeoutError(std::string_view op) {
  return Error(fmt::format("{}: i/o timeout", op), ErrorKind::kTimeout);
}

}  // namespace

Error UnexpectedEof() {
  return Error("unexpected EOF", ErrorKind::kEof);
}

Error ClosedConnection() {
  return Error("use of closed network connection", ErrorKind::kCancelled);
}

// Walks the whole Cause chain, so a closed-connection error wrapped in context is still
// recognised; the match is on the text.
bool IsClosedConnection(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause())
    if (c->Text() == "use of closed network connection") return true;
  return false;
}

// An exhausted source reports EOF of kind kEof instead of returning 0; otherwise at most chunk_
// bytes per call.
Result<size_t> MemorySource::Read(std::span<uint8_t> buf) {
  if (data_.empty()) return Error("EOF", ErrorKind::kEof);
  const size_t n = std::min({buf.size(), data_.size(), chunk_});
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// --- TcpConn ---

TcpConn::TcpConn(int fd, int wake) : fd_(fd), wake_(wake) {
  peerLen_ = sizeof peer_;
  // A failed getpeername leaves peerLen_ at 0; Dial reads the peer again once the connect has
  // finished.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &peerLen_) != 0) peerLen_ = 0;
}

TcpConn::~TcpConn() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const std::string& host, uint16_t port,
                                               std::chrono::nanoseconds timeout, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return Error(fmt::format("dial tcp {}: lookup {}: {}", host, host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

  // One deadline for the whole dial, so slow addresses share the timeout instead of each getting
  // its own.
  const auto deadline = Clock::now() + timeout;
  std::optional<Error> last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Errno("dial tcp: socket", errno);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      ::close(fd);
      return Error::Errno("dial tcp: eventfd", errno);
    }
    // From here conn owns fd and wake, so each continue below closes both through the destructor.
    std::unique_ptr<TcpConn> conn(new TcpConn(fd, wake));
    // On a non-blocking socket EINPROGRESS means the connect is under way; completion is awaited
    // with POLLOUT.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::Errno("dial tcp: connect", errno);
      continue;
    }
    if (Status st = conn->Wait(POLLOUT, deadline, stop); !st) {
      // A timeout or a cancel ends the whole dial; any other wait error moves on to the next
      // address.
      if (st.error().Is(ErrorKind::kTimeout)) return Error("dial tcp: i/o timeout", ErrorKind::kTimeout);
      if (st.error().Is(ErrorKind::kCancelled)) return st.error();
      last = st.error();
      continue;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // The result of an asynchronous connect is read from SO_ERROR once the socket is writable.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Error::Errno("dial tcp: connect", soerr);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->peerLen_ = sizeof conn->peer_;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&conn->peer_), &conn->peerLen_) != 0) conn->peerLen_ = 0;
    return conn;
  }
  // The error of the last address tried, or "no address" when no address was tried.
  return last ? *last : Error("dial tcp: no address");
}

// A stop token cannot wake poll, so while one is possible the sleep is cut to kStopPollSlice and
// the token is checked again; for example a deadline 1 s away is waited out in about fifty 20 ms
// polls. With no deadline and no token poll blocks (-1). ceil keeps sub-millisecond remainders
// from becoming a zero timeout, and 1<<30 keeps the count in an int.
Status TcpConn::Wait(short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (shut_.load()) return ClosedConnection();
    if (stop.stop_requested()) return Error("context canceled", ErrorKind::kCancelled);
    const auto now = Clock::now();
    if (now >= deadline) return TimeoutError("read");
    auto slice = deadline - now;
    if (stop.stop_possible() && slice > kStopPollSlice) slice = kStopPollSlice;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const int timeoutMs = deadline == Clock::time_point::max() && !stop.stop_possible()
                              ? -1
                              : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    const int r = poll(p, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("poll", errno);
    }
    // The eventfd and shut_ are checked before the socket, so a Shutdown wins even when data is
    // ready.
    if (p[1].revents != 0 || shut_.load()) return ClosedConnection();
    if (p[0].revents != 0) return Ok();
  }
}

// Under the mutex because Read copies both fields on another task.
void TcpConn::SetReadDeadline(Clock::time_point deadline, std::stop_token stop) {
  std::lock_guard lock(deadlineMu_);
  readDeadline_ = deadline;
  readStop_ = std::move(stop);
}

// The deadline and token are copied once under the lock, then recv is tried first; Wait runs only
// when no data is ready (EAGAIN).
Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  Clock::time_point deadline;
  std::stop_token stop;
  {
    std::lock_guard lock(deadlineMu_);
    deadline = readDeadline_;
    stop = readStop_;
  }
  for (;;) {
    if (shut_.load()) return ClosedConnection();
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Shutdown makes a waiting recv see the end of input: that is a local close.
    if (shut_.load()) return ClosedConnection();
    if (n == 0) return Error("EOF", ErrorKind::kEof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno("read tcp", errno);
    if (Status st = Wait(POLLIN, deadline, stop); !st) return st.error();
  }
}

Status TcpConn::Write(std::string_view data, Clock::time_point deadline, std::stop_token stop) {
  while (!data.empty()) {
    if (shut_.load()) return ClosedConnection();
    // MSG_NOSIGNAL makes a peer reset an error return instead of a SIGPIPE; partial sends loop
    // until data is empty.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (shut_.load()) return ClosedConnection();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno("write tcp", errno);
    if (Status st = Wait(POLLOUT, deadline, stop); !st) {
      if (st.error().Is(ErrorKind::kTimeout)) return TimeoutError("write");
      return st;
    }
  }
  return Ok();
}

// exchange makes only the first call act. shutdown wakes a recv in progress, which then sees end
// of input and, because shut_ is set, reports ClosedConnection; the eventfd write wakes any poll
// in Wait.
void TcpConn::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// --- BufferedReader ---

BufferedReader::BufferedReader(ByteSource& source, size_t size) : source_(source), buf_(size) {}

// Compacts the unread bytes to the front, then reads into the free tail; with no free room it
// fails rather than growing.
Status BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return Error("buffered reader: buffer full");
  Result<size_t> n = source_.Read(std::span(buf_).subspan(end_));
  if (!n) return n.error();
  end_ += *n;
  return Ok();
}

// Searches for LF only within min(avail, room), so no more than max bytes are taken in and the LF
// counts toward max: with max 8, "1234567\n" is a line, but for "12345678\n" the LF lies past room
// and the call fails after taking 8 bytes. A CR just before the LF is dropped; end of input, even
// before the first byte, is UnexpectedEof.
Status BufferedReader::ReadLine(std::string& line, size_t max, std::string_view tooLong) {
  line.clear();
  for (;;) {
    const uint8_t* begin = buf_.data() + start_;
    const size_t avail = end_ - start_;
    const size_t room = max - line.size();
    const void* lf = std::memchr(begin, '\n', std::min(avail, room));
    if (lf != nullptr) {
      const size_t n = static_cast<const uint8_t*>(lf) - begin;
      line.append(reinterpret_cast<const char*>(begin), n);
      start_ += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Ok();
    }
    const size_t take = std::min(avail, room);
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (line.size() >= max) return Error(std::string(tooLong), ErrorKind::kInvalid);
    if (Status st = Fill(); !st) return st.error().Is(ErrorKind::kEof) ? UnexpectedEof() : st;
  }
}

// Drains buffered bytes first; once the buffer is empty and at least a buffer's worth remains, it
// reads straight into out, skipping a copy. Any end of input before out is full is UnexpectedEof.
Status BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      // Large reads bypass the buffer.
      if (out.size() - done >= buf_.size()) {
        Result<size_t> n = source_.Read(out.subspan(done));
        if (!n) return n.error().Is(ErrorKind::kEof) ? UnexpectedEof() : n.error();
        done += *n;
        continue;
      }
      if (Status st = Fill(); !st) return st.error().Is(ErrorKind::kEof) ? UnexpectedEof() : st;
    }
    const size_t n = std::min(end_ - start_, out.size() - done);
    std::memcpy(out.data() + done, buf_.data() + start_, n);
    start_ += n;
    done += n;
  }
  return Ok();
}

// Fills until n bytes are buffered; the source's own EOF passes through only when nothing is
// buffered, so callers can tell a clean end between frames from one inside a frame.
Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  if (n > buf_.size()) return Error("buffered reader: peek larger than buffer");
  while (end_ - start_ < n) {
    if (Status st = Fill(); !st) {
      // An end of input before the first byte is a clean end; inside the peek it is not.
      if (st.error().Is(ErrorKind::kEof) && end_ != start_) return UnexpectedEof();
      return st.error();
    }
  }
  return std::span<const uint8_t>(buf_.data() + start_, n);
}

// Clamped to the buffered bytes, so discarding more than Buffered() empties the buffer and goes no
// further.
void BufferedReader::Discard(size_t n) {
  start_ += std::min(n, end_ - start_);
}

}  // namespace vexa::rtsp
