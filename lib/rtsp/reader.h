#pragma once
// Byte sources and the buffered reader the RTSP client reads answers and interleaved frames
// with.
//
// A ByteSource hands out bytes: MemorySource from a fixed buffer (tests, fuzzing), TcpConn from
// the RTSP connection (reads and writes bounded by deadlines, woken at once by Shutdown).
// BufferedReader sits on a source with a fixed buffer and reads lines with a length cap, exact
// byte counts and single bytes; nothing it reads can make it grow past the caps its caller sets.
//
// Threads: a BufferedReader belongs to one task at a time. TcpConn's Read and Write may run on
// two tasks at once (one reader, one writer); Shutdown and the deadline setters may be called
// from any task.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace vexa::rtsp {

// "unexpected EOF": the input ended inside a message or frame.
Error UnexpectedEof();
// "use of closed network connection": a read or write on a connection closed locally.
Error ClosedConnection();
// True for the error of a connection closed locally (reads then end quietly).
bool IsClosedConnection(const Error& e);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into buf (buf is not empty). The end of input is an error of kind
  // kEof.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Bytes from memory, handed out at most `chunk` bytes per Read so that tests can exercise reads
// that straddle the reader's buffer.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
  size_t chunk_;
};

// The client's TCP connection. Reads wait at most until the read deadline and are cancelled by
// the read stop token; writes are bounded by the deadline given to each. Shutdown wakes every
// waiting call; the descriptor is closed by the destructor, once no task uses it.
class TcpConn : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to host:port within timeout (each resolved address in turn); the stop token
  // cancels the wait.
  static Result<std::unique_ptr<TcpConn>> Dial(const std::string& host, uint16_t port,
                                               std::chrono::nanoseconds timeout, std::stop_token stop);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::string_view data, Clock::time_point deadline, std::stop_token stop);

  // Bounds the following reads (time_point::max(): no bound) and lets `stop` cancel them.
  void SetReadDeadline(Clock::time_point deadline, std::stop_token stop = {});
  // Ends every read and write, now and later, with ClosedConnection(). Safe twice.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  // The server's address (its port included).
  const sockaddr_storage& Peer() const { return peer_; }
  socklen_t PeerLen() const { return peerLen_; }

 private:
  TcpConn(int fd, int wake);
  // Waits until fd is ready for `events`, the deadline passes, the stop token fires or the
  // connection is shut down.
  Status Wait(short events, Clock::time_point deadline, const std::stop_token& stop);

  int fd_;
  int wake_;  // eventfd, readable once Shutdown ran
  std::atomic<bool> shut_{false};
  std::mutex deadlineMu_;
  Clock::time_point readDeadline_ = Clock::time_point::max();  // guarded by deadlineMu_
  std::stop_token readStop_;                                   // guarded by deadlineMu_
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
};

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, size_t size = 4096);

  // Reads one line ended by LF into `line`, without the LF and a CR before it. A line longer
  // than `max` bytes (its end included) fails with `tooLong` once max bytes were consumed, so a
  // caller never holds more than max bytes. The end of input inside a line: UnexpectedEof().
  Status ReadLine(std::string& line, size_t max, std::string_view tooLong);
  // Fills out completely.
  Status ReadFull(std::span<uint8_t> out);
  // The next n bytes (n <= capacity) without consuming them.
  Result<std::span<const uint8_t>> Peek(size_t n);
  void Discard(size_t n);

  size_t Buffered() const { return end_ - start_; }
  size_t Capacity() const { return buf_.size(); }

 private:
  // Reads more from the source into the buffer (moving what is left to its front).
  Status Fill();

  ByteSource& source_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vexa::rtsp
