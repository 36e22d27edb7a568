#pragma once
// The service's HTTP client: every outgoing request (authorization back ends, forwarding to
// another server, and the inputs and imports that fetch sources) goes through it.
//
// A request runs on the caller's thread and blocks it: never call it on a thread that serves
// HTTP connections (those threads are marked, and a request made there is refused). Time-outs
// are by phase — connect, TLS handshake, response headers, idle body — plus an optional deadline
// for the whole exchange, and each one fails with a text that names it. A stop token abandons a
// request at once, in any phase.
//
// Proxies come from the environment the way libcurl reads it (http_proxy, https_proxy,
// all_proxy, no_proxy) unless a request asks to go direct. Only http and https are spoken,
// redirects included, and TLS peers are always verified.
//
// Connections are kept between requests: after a body read to its end, the connection waits
// for the next request to the same scheme, host and port (a few per host, closed after a while).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::transport::http {

struct Header {
  std::string name;
  std::string value;
};

// Settings shared by every request of one client.
struct Options {
  std::chrono::milliseconds connect_timeout{5000};         // until the TCP connection is up
  std::chrono::milliseconds tls_handshake_timeout{10000};  // then until TLS is up (https)
  // From the request being sent to the end of the response headers.
  std::chrono::milliseconds header_timeout{2000};
  // Longest wait for the next body bytes while the caller is reading; 0 waits as long as the
  // connection lives (a live stream that pauses is the caller's to notice).
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::seconds keep_alive{30};               // TCP keep-alive probes
  std::chrono::seconds idle_connection_timeout{90};  // idle kept connections older than this close
  size_t max_idle_per_host = 4;                      // connections kept per scheme, host and port
  size_t max_header_bytes = 0;                       // larger response headers fail; 0: libcurl's limit
  int max_redirects = 0;                             // redirects followed; 0: the answer is the 3xx
  bool http2 = true;                                 // offered over TLS, taken when the server agrees
  std::string user_agent;                            // sent when not empty
  // Certificate authorities trusted instead of the platform's: a PEM bundle replaces its
  // bundle file, a directory of hashed certificates its directory. Empty: the platform's.
  std::string ca_file;
  std::string ca_dir;
};

// The default cap on a response body.
inline constexpr uint64_t kDefaultMaxBody = 16 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  // Sent as given, in order. A header with an empty value is sent empty; a name or value with
  // CR, LF or NUL refuses the request.
  std::vector<Header> headers;
  // Sent with the request (copied when it is sent): with any method but GET and HEAD, and with
  // those when not empty.
  std::string_view body;
  // Limit for the whole exchange, body included; 0: none (the phase time-outs still apply).
  std::chrono::milliseconds deadline{0};
  // A body longer than this is refused: with a larger Content-Length before any byte is read,
  // otherwise when the bytes beyond it arrive (none of them is handed out). 0: no cap.
  uint64_t max_body = kDefaultMaxBody;
  // Never through a proxy, whatever the environment says.
  bool direct = false;
};

// The status and headers of a response.
struct Head {
  int status = 0;
  std::string status_line;  // after the version, as sent: "404 Not Found"
  std::vector<Header> headers;
  std::string url;              // the address that answered, after redirects
  int64_t content_length = -1;  // -1 when the server declared none

  // The first value of the header `name` (any case), or "" when there is none.
  std::string_view Get(std::string_view name) const;
};

class Client;
struct Exchange;

// A response whose body is still to be read. It keeps the connection until it is closed or
// destroyed; the client must outlive it. One thread at a time.
class Response : public Head {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // Reads the next body bytes into `into` (not empty): the count put there, 0 at the end of
  // the body, or the failure that ended it (idle time-out, deadline, stop, size cap, network).
  // Bytes arrive as the network delivers them: a read may return fewer than asked for.
  Result<size_t> Read(std::span<uint8_t> into);
  // The rest of the body.
  Result<std::string> ReadAll();
  // Ends the exchange. A body read to its end leaves the connection for the next request.
  void Close();

 private:
  friend class Client;
  std::unique_ptr<Exchange> ex_;
};

// A whole response: head and body.
struct Reply : Head {
  std::string body;
};

// Thread-safe; each request runs on its caller's thread.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opt_; }

  // Sends the request and waits for the response headers; the body is then read from the
  // response. `stop` governs the reading too.
  Result<Response> Open(const Request& req, std::stop_token stop = {});
  // The whole exchange, body included.
  Result<Reply> Fetch(const Request& req, std::stop_token stop = {});

 private:
  friend struct Exchange;
  friend class Response;
  struct Pool;
  Options opt_;
  std::unique_ptr<Pool> pool_;
};

// Failures a caller may want to tell apart. Every failure of a request is one of these (the
// error wraps it) or kOther (a network or protocol failure; its innermost cause is then
// libcurl's short description, without addresses).
enum class Failure {
  kOther,
  kConnectTimeout,
  kTlsTimeout,
  kHeaderTimeout,
  kIdleTimeout,
  kDeadline,
  kCancelled,
  kBodyTooLarge,
  kHeadersTooLarge,
  kProtocol,      // not http or https
  kBadRequest,    // an unusable URL, header or method
  kEngineThread,  // called on a thread that serves HTTP connections
};
Failure FailureOf(const Error& e);

// The shortest description of a failure: its innermost cause, without addresses.
const std::string& Reason(const Error& e);

// Marks the calling thread, while the mark lives, as one that serves HTTP connections: requests
// made on it are refused (they would hold up every connection the thread serves).
class EngineThreadMark {
 public:
  EngineThreadMark();
  ~EngineThreadMark();
  EngineThreadMark(const EngineThreadMark&) = delete;
  EngineThreadMark& operator=(const EngineThreadMark&) = delete;

 private:
  bool was_;
};
bool OnEngineThread();

// `base` (an http or https address: scheme, host, port and maybe a path prefix) followed by the
// path and query of the origin-form `target` ("/a/b?c"), as one URL. Fails unless the result,
// read back the way the client reads URLs, still names the server of `base`.
Result<std::string> JoinUrl(std::string_view base, std::string_view target);
// Whether `base` is usable for JoinUrl; the error says why not.
Status CheckBaseUrl(std::string_view base);

}  // namespace vexa::transport::http
