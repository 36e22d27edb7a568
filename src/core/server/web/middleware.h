#pragma once
// Ready-made middleware and handlers: cross-origin resource sharing, files from an embedded
// tree, forwarding to another HTTP server, and the process-monitor page.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/web/app.h"
#include "core/server/web/ctx.h"

namespace vexa::core::server::web {

// --- cross-origin resource sharing ---

struct CorsConfig {
  // Allowed origins ("https://a.example"); "*" allows any origin, and then credentials are never
  // allowed (browsers refuse a wildcard origin with credentials).
  std::vector<std::string> allow_origins;
  bool allow_credentials = false;
  std::string allow_methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  // Empty: the preflight's Access-Control-Request-Headers are echoed.
  std::string allow_headers;
  std::string expose_headers;
  int max_age = 0;  // seconds; 0 leaves the header out
};

// For an allowed Origin: Access-Control-Allow-Origin (the origin itself, or "*") and, when
// configured, Access-Control-Allow-Credentials "true". A preflight (OPTIONS with an Origin) is
// answered 204 with the allowed methods and headers; other requests continue down the chain.
Handler Cors(CorsConfig config);

// The allow_origin setting of a server joined into one list ("a,b" → {"a", "b"}).
std::vector<std::string> SplitOrigins(std::string_view joined);

// --- embedded files ---

// A read-only tree of files kept in memory (the embedded web console). Paths are relative,
// "/"-separated, without a leading "/": "index.html", "assets/app.js"; "" is the root.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The bytes of a file, or nullopt when the path names no file. The bytes stay valid while the
  // tree lives.
  virtual std::optional<std::string_view> ReadFile(std::string_view path) const = 0;
  virtual bool IsDir(std::string_view path) const = 0;
};

// A FileTree over a map of path → content.
class MapFileTree : public FileTree {
 public:
  explicit MapFileTree(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  std::optional<std::string_view> ReadFile(std::string_view path) const override;
  bool IsDir(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// GET and HEAD requests whose path names a file of the tree get that file (Content-Type from
// its extension); a directory gets its "index.html", or 403 when it has none. Everything else
// continues down the chain. Paths with ".." segments never leave the tree.
Handler StaticFiles(std::shared_ptr<const FileTree> tree);

// Answers with one file of the tree (200, Content-Type from its name); 404 when missing.
Status SendFile(Ctx& c, const FileTree& tree, std::string_view path);

// --- forwarding ---

// Forwards the request to `base` (scheme, host and port, "http://127.0.0.1:3000") followed by
// the request's path and query as received, over http or https only, and answers with what
// comes back. A target that is not a path ("/" followed by anything but "/") is answered 400:
// it could name another server. A failure (connection refused, time limit) is answered 500
// with the kind of failure; the log line names the server. Blocks for up to `timeout`.
Status Forward(Ctx& c, std::string_view base, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Forward as a handler; the forwarding runs on a worker thread (Ctx::Defer), so the engine's
// threads go on serving while the other server answers.
Handler ForwardTo(std::string base, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether a request target is in origin form: "/" alone, or "/" followed by anything but "/".
bool IsOriginForm(std::string_view target);

// --- process monitor ---

// How often the monitor measures at most; requests in between get the last figures.
inline constexpr std::chrono::seconds kMonitorRefresh{1};
using MonitorClock = std::function<std::chrono::steady_clock::time_point()>;

// A page with the CPU, memory and connection figures of this process and of the host, titled
// `title`; with "Accept: application/json" the same figures as JSON. The figures are measured
// at most once per kMonitorRefresh of `now` (the steady clock when not given).
Handler Monitor(std::string title, MonitorClock now = {});

}  // namespace vexa::core::server::web
