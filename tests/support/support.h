#pragma once
// What the whole-service tests share: files, loopback ports, bounded polling, plain HTTP/1.1
// exchanges on loopback, and the vexa binary (or another program) as a child process with its
// output in files. Everything talks to 127.0.0.1 only and every wait is bounded.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server/web/testing/client.h"

namespace vexa::support {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& text);
std::string Lower(std::string s);
// The full path of a program found on PATH ("" when there is none): a Child is started without
// a PATH search.
std::string Which(const std::string& program);

// Polls `f` every `step` until it holds or `limit` passed; the bound only keeps a broken build
// from hanging the suite. The result of a last call after the limit.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(200));

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes. `prefix` starts its name.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);

// An HTTP answer: status, headers by lower-case name, body (chunked framing undone).
using Response = core::server::web::testing::RawResponse;

// Sends `request` as it stands on a fresh connection and reads the answer (with no body when
// the request is a HEAD); the request should say "Connection: close". Nullopt when the
// connection is refused or breaks, the framing is broken in any way, bytes follow the answer,
// or nothing comes within `silence` (15 seconds unless given).
std::optional<Response> Exchange(uint16_t port, const std::string& request,
                                 std::chrono::milliseconds silence = std::chrono::seconds(15));

// A request on its own connection ("Connection: close"): Basic or other `auth` when given, and
// a body of `type` with its length when there is one or the method is PUT or POST.
std::string CloseRequest(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& auth = "", const std::string& type = "application/json");

// The URI lines of an HLS playlist, in order (a line's trailing '\r' left out).
std::vector<std::string> PlaylistUris(const std::string& body);
// The path (and query) of an absolute URI: "http://host:1/a/b?c" gives "/a/b?c", a URI with no
// path "/"; a URI without a scheme comes back as it stands.
std::string UriPath(const std::string& uri);
// The samples of a Prometheus text exposition by their whole series text (`name{labels}`); the
// value is the line's last word.
std::map<std::string, double> MetricSamples(const std::string& text);

// Base64 of `in` (standard alphabet, padded).
std::string Base64(const std::string& in);

// A user's stored password token: "salt:hex(sha256(salt + password))".
std::string PasswordToken(const std::string& salt, const std::string& password);

// A child process started in `dir` with its standard output and error in dir/<name>.out and
// dir/<name>.err. The sanitizers' leak reports are off in the child: they would only blur its
// own output. The destructor stops a child still running.
class Child {
 public:
  struct Options {
    fs::path dir;
    std::vector<std::string> argv;                           // argv[0] is the program
    std::string name = "vexa";                               // names the output files
    std::vector<std::pair<std::string, std::string>> env{};  // set in the child
    std::optional<rlimit> files = std::nullopt;              // the child's open-file limit
  };

  explicit Child(Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGTERM, then SIGKILL when it has not ended within `grace`. The exit status, -1 when it
  // had to be killed or died of a signal.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the end; the exit status, -1 when it died of a signal.
  int Wait();
  void Signal(int sig);
  bool Alive();
  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  void reap(int status);

  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Runs a program in `dir` to its end (killed after `limit`); its output goes to files there.
struct RunResult {
  int code = -1;  // -1 when killed or not startable
  std::string out, err;
};
RunResult RunProgram(const std::vector<std::string>& args, const fs::path& dir, std::chrono::seconds limit);

// Ports. Nothing here hands out a port number that was free a moment ago: the service and the
// peers a test starts bind port 0 and report the port they got, and a port that has to be known
// before its program starts is held by a ReservedPort until the test ends.

// A loopback TCP port held for the object's lifetime by a socket bound to 127.0.0.1 that never
// listens. Connections to it are refused, and the system gives the port to nobody else, neither
// for a bind to port 0 nor as a client's local port. A program that binds it with SO_REUSEADDR
// (ffmpeg's listeners, python's servers) can still listen on it while it is held, and again on
// the same port after a restart.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Which output file of a child a report is read from.
enum class Stream { kOut, kErr };

// Waits until the child's `stream` holds its `nth` whole line (1 for the first) containing
// `marker` followed by a port, and returns the port: the word right after the marker, or its part
// after the last ':' ("READY 40123", "listening on 127.0.0.1:40123"). Throws std::runtime_error,
// with the child's output, when no such line comes within `limit` or the child ends first.
uint16_t ReportedPort(Child& child, Stream stream, const std::string& marker, int nth = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// The port the vexa service's server `server` ("api" or "ott") bound, from the `nth` line
// "Server <server> listening on <ip>:<port>" of its log (standard error). A restart in the same
// process (a configuration upload, a changed `listen`) writes a further line.
uint16_t ListeningPort(Child& service, const std::string& server, int nth = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vexa::support
