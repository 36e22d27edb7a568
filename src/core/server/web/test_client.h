#pragma once
// A tiny blocking HTTP/1.1 client over raw sockets for the framework's tests: it sends exactly
// the bytes a test gives and reads answers back (Content-Length or chunked bodies), so tests can
// also send malformed or slow requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::core::server::web::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;

  std::string Header(std::string name) const {
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; nullopt when the connection ends first or nothing comes within `wait`.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(wait)) return std::nullopt;
    }
    std::string_view head_text(buf_.data(), end);
    auto line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::string_view rest = line_end == std::string_view::npos ? "" : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      auto nl = rest.find("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[name] = std::string(value);
    }
    buf_.erase(0, end + 4);
    bool no_body = head || r.status == 204 || r.status == 304 || r.status < 200;
    if (no_body) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      // Strict framing: a size line of hex digits (an extension after ';' allowed), the data,
      // then CRLF; after the last chunk, trailer lines up to an empty one. Anything else is
      // broken framing and no answer.
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(wait)) return std::nullopt;
        }
        std::string size_text = buf_.substr(0, nl);
        size_text = size_text.substr(0, size_text.find(';'));
        if (size_text.empty() || size_text.size() > 15 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return std::nullopt;
        size_t size = std::stoul(size_text, nullptr, 16);
        if (size == 0) {
          buf_.erase(0, nl + 2);
          for (;;) {
            while ((nl = buf_.find("\r\n")) == std::string::npos) {
              if (!Fill(wait)) return std::nullopt;
            }
            buf_.erase(0, nl + 2);
            if (nl == 0) return r;
          }
        }
        while (buf_.size() < nl + 2 + size + 2) {
          if (!Fill(wait)) return std::nullopt;
        }
        if (buf_.compare(nl + 2 + size, 2, "\r\n") != 0) return std::nullopt;
        r.body.append(buf_, nl + 2, size);
        buf_.erase(0, nl + 2 + size + 2);
      }
    }
    std::string length = r.Header("content-length");
    if (length.empty()) {
      while (Fill(wait)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    size_t n = std::stoul(length);
    while (buf_.size() < n) {
      if (!Fill(wait)) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }

  // Sends a request and reads its answer.
  std::optional<RawResponse> Roundtrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // Bytes that arrived and wait in the socket, not read yet.
  size_t Pending() const {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
  }

  // True when the peer closes the connection within `wait` (everything sent before is dropped).
  // Reads about `bytes` of whatever arrives, then closes with a reset (SO_LINGER 0), as a
  // viewer that gives up in the middle of an answer.
  void ResetAfterReading(size_t bytes) {
    size_t got = 0;
    char tmp[16384];
    while (got < bytes) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
              .count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool Fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

inline std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra_headers) + "\r\n";
}

}  // namespace vexa::core::server::web::testing
