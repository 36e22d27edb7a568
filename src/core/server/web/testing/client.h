#pragma once
// The HTTP/1.1 client of the tests: a blocking client over a plain loopback socket that sends
// exactly the bytes a test gives (malformed, partial or pipelined requests included) and reads
// answers back strictly. Bodies come by Content-Length, chunked or up to the close; answers to
// HEAD, 1xx, 204 and 304 have none. Broken framing is no answer: a chunk size that is not
// hexadecimal, chunk data not followed by CRLF, a missing last chunk, a body shorter than its
// length, and (for an answer read to the close) bytes after its end.
// Threads: one object is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::core::server::web::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of repeated ones
  std::string body;
  bool chunked = false;  // the answer declared chunked framing

  // The value of a header field (any case), empty when absent.
  std::string Header(std::string name) const;
};

// Parses `bytes` as exactly one whole answer read to the end of its connection: nullopt when it
// is not an HTTP answer, its framing is broken, or bytes follow its end. `head`: the answer to
// a HEAD request.
std::optional<RawResponse> ParseResponse(std::string_view bytes, bool head = false);

class RawClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when one is given.
  explicit RawClient(uint16_t port, std::string_view from = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the connection is gone.
  bool Send(std::string_view bytes);

  // Reads the next answer on the connection; nullopt when its framing is broken, the
  // connection ends before it is complete, or `wait` passes without a byte. `head`: the answer
  // to a HEAD request.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Sends a request and reads its answer.
  std::optional<RawResponse> Roundtrip(std::string_view request, bool head = false,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Bytes that arrived and wait in the socket, not read yet.
  size_t Pending() const;

  // Reads about `bytes` of whatever arrives, then closes with a reset (SO_LINGER 0), as a
  // viewer that gives up in the middle of an answer.
  void ResetAfterReading(size_t bytes);

  // True when the peer closes the connection (end of stream or reset) within `wait`; whatever
  // arrives before is dropped.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // True when the peer closes the connection within `wait` with nothing more sent: what an
  // answer that asked for the close must look like after its end.
  bool EndsCleanly(std::chrono::milliseconds wait = std::chrono::seconds(10));

  void Close();

 private:
  int fd_ = -1;
  std::string buf_;  // bytes read past the last answer
};

// A GET request for `path` with a Host header and `extra_headers` (each ending in CRLF).
std::string Get(std::string_view path, std::string_view extra_headers = "");

}  // namespace vexa::core::server::web::testing
