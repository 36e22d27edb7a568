#pragma once
// Helpers the unit tests of every layer share: capturing what the service logs, and waiting
// for a condition another thread brings about. Linked by tests only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base::testing {

// Takes the log's lines for as long as it lives: standard error (the plain and the levelled
// log), and the bare standard-output lines too when asked. Lines arrive from any thread.
// One capture at a time: it replaces the log's sinks and puts the defaults back when it goes.
class LogCapture {
 public:
  explicit LogCapture(bool with_stdout = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, in arrival order.
  std::string All() const;
  std::vector<std::string> Lines() const;
  // The lines of one stream alone: what went to standard error, and (when asked for) the bare
  // standard-output lines, for tests that tell the two apart.
  std::vector<std::string> ErrLines() const;
  std::vector<std::string> OutLines() const;
  bool Has(std::string_view text) const;
  // Whether one standard-error line holds `text`.
  bool ErrHas(std::string_view text) const;
  // How often `text` occurs in All().
  size_t Count(std::string_view text) const;
  // Forgets what was captured so far.
  void Clear();

 private:
  void add(std::string_view line, bool out);

  bool withStdout_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<bool> fromOut_;       // guarded by mu_; per line of lines_: came from stdout
};

// Polls `cond` every `step` until it holds or `limit` passed, then answers with one last call.
// The limit only keeps a broken build from hanging; tests never rely on it for timing.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
             std::chrono::milliseconds step = std::chrono::milliseconds(10));

// The request line and headers of an HTTP request head as a test server received it (up to
// and including the blank line); header names in lower case, values without leading spaces.
struct RequestHead {
  std::string request_line;
  std::map<std::string, std::string> headers;
};
RequestHead ParseRequestHead(const std::string& raw);

// A copy of the executable at `path` that every user can run, for tests that run a program as
// another user (the build tree may sit below a directory only its owner can enter). The copy
// lives in a directory of its own below /tmp, removed when the process ends; the same path
// gives the same copy.
std::string CopyForAnyUser(const std::string& path);

// A loopback UDP port held for the object's lifetime, for a test whose receiver binds a known
// port (a receiver reopens its socket on the same port, so it cannot take port 0 and report).
// The holding socket is bound to 127.0.0.1 before it allows address reuse, so the system picked
// a port nobody had; it then allows reuse, so a receiver that sets SO_REUSEADDR can bind the
// port while it is held; and it is connected to a peer that never sends (port 9), so it takes
// no datagram meant for the receiver. Others cannot take the port: a bind without SO_REUSEADDR
// fails, and a bind to port 0 never picks it.
class ReservedUdpPort {
 public:
  ReservedUdpPort();
  ~ReservedUdpPort();
  ReservedUdpPort(const ReservedUdpPort&) = delete;
  ReservedUdpPort& operator=(const ReservedUdpPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vexa::base::testing
