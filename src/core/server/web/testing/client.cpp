/*
 * Implements the test client: a blocking loopback TCP socket whose received bytes collect in a
 * buffer, and a Beast response parser that takes one answer at a time from the front of that
 * buffer. ReadOne drives the parser and calls a callback whenever it needs more bytes.
 * RawClient::Read supplies those bytes from the socket through FillFrom, while ParseResponse
 * supplies none and treats its input as the whole stream. Bytes after one answer stay buffered for
 * the next Read, so pipelined answers come out in order.
 */
#include "core/server/web/testing/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <utility>

namespace vexa::core::server::web::testing {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// What one more read gave.
enum class Fill { data, closed, broken, silent };

// Parses one answer from the front of `buf`, taking more bytes from `more` while it is
// incomplete; the bytes after the answer stay in `buf`.
template <class More>
std::optional<RawResponse> ReadOne(std::string& buf, bool head, More&& more) {
  // The default body cap is lifted and the header cap set to 1 MiB. Eager parsing lets one put
  // consume body bytes too, not just the header, and skip(head) tells the parser that no body
  // follows, as for a HEAD request.
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  parser.eager(true);
  parser.skip(head);
  beast::error_code ec;
  while (!parser.is_done()) {
    if (!buf.empty()) {
      size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      // need_more only means the parser used what it could and waits for more bytes, so it is not
      // treated as a failure.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return std::nullopt;
      }
      // When bytes were used but some remain, for example when the header ended mid-buffer, the
      // loop parses again instead of calling `more`, which could block on a socket while data is
      // already waiting.
      if (parser.is_done() || (used > 0 && !buf.empty())) continue;
    }
    switch (more(buf)) {
      case Fill::data: break;
      case Fill::closed:
        // A close lets put_eof finish an answer whose body runs until close (no Content-Length); a
        // close mid-header or mid-chunk leaves the parser not done, so there is no answer.
        if (!parser.got_some()) return std::nullopt;  // closed before a byte of an answer
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      case Fill::broken:
      case Fill::silent: return std::nullopt;
    }
  }
  RawResponse r;
  r.status = static_cast<int>(parser.get().result_int());
  // If a field name repeats, the later value overwrites the earlier one under the lower-case key.
  for (const auto& field : parser.get()) r.headers[Lower(field.name_string())] = std::string(field.value());
  r.chunked = parser.chunked();
  r.body = std::move(parser.get().body());
  return r;
}

Fill FillFrom(int fd, std::string& buf, std::chrono::milliseconds wait) {
  if (fd < 0) return Fill::broken;
  pollfd p{fd, POLLIN, 0};
  // A negative wait is clamped to 0 because poll treats a negative timeout as waiting forever.
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) <= 0) return Fill::silent;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  // recv returns 0 on an orderly close and a negative value on an error such as a reset.
  if (n == 0) return Fill::closed;
  if (n < 0) return Fill::broken;
  buf.append(tmp, static_cast<size_t>(n));
  return Fill::data;
}

}  // namespace

std::string RawResponse::Header(std::string name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<RawResponse> ParseResponse(std::string_view bytes, bool head) {
  std::string buf(bytes);
  auto r = ReadOne(buf, head, [](std::string&) { return Fill::closed; });
  // Leftover bytes reject the input, so two concatenated answers give nullopt.
  if (!r || !buf.empty()) return std::nullopt;
  return r;
}

RawClient::RawClient(uint16_t port, std::string_view from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawClient::~RawClient() {
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool RawClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<RawResponse> RawClient::Read(bool head, std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  return ReadOne(buf_, head, [&](std::string& buf) { return FillFrom(fd_, buf, wait); });
}

std::optional<RawResponse> RawClient::Roundtrip(std::string_view request, bool head,
                                                std::chrono::milliseconds wait) {
  if (!Send(request)) return std::nullopt;
  return Read(head, wait);
}

size_t RawClient::Pending() const {
  int n = 0;
  // Counts buffered bytes plus bytes still in the kernel; if ioctl fails, only the buffer counts.
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return buf_.size();
  return buf_.size() + static_cast<size_t>(n);
}

void RawClient::ResetAfterReading(size_t bytes) {
  if (fd_ < 0) return;
  // Bytes already buffered count toward `bytes`.
  size_t got = std::min(buf_.size(), bytes);
  char tmp[16384];
  while (got < bytes) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A zero linger time makes close send a reset instead of a FIN and drop unsent data.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

bool RawClient::WaitClosed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  // Data that arrives is drained and discarded; the result is true on close or error and false if
  // the deadline passes with the connection open.
  buf_.clear();
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    Fill f = FillFrom(fd_, buf_, left);
    buf_.clear();
    if (f == Fill::closed || f == Fill::broken) return true;
  }
}

bool RawClient::EndsCleanly(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  // Unread buffered bytes, or data or silence during the single wait, mean the connection did not
  // end cleanly.
  if (!buf_.empty()) return false;
  Fill f = FillFrom(fd_, buf_, wait);
  return f == Fill::closed || f == Fill::broken;
}

std::string Get(std::string_view path, std::string_view extra_headers) {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra_headers) + "\r\n";
}

}  // namespace vexa::core::server::web::testing
