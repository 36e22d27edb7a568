#pragma once
// A web application: middleware and routes in registration order, the error handler, and the
// limits of the HTTP engine that serves it (connections, time limits, body and header sizes).
//
// Writing a server:
//   auto app = web::App::New({.app_name = "Vexa: api"});
//   app->Use([](web::Ctx& c) { c.SetLocal("user", ...); return c.Next(); });
//   auto api = app->MakeGroup("/api/server");
//   api.Get("", [](web::Ctx& c) -> web::Status {
//     if (c.Query("id").empty()) return web::HttpError(400);
//     return c.Json(R"({"listen":":8100"})");
//   });
//   auto ln = web::Listener::Open(":8100");          // Result<std::shared_ptr<Listener>>
//   app->Start(**ln);                                  // or Serve(**ln): blocks until shut down
//   ...
//   app->Shutdown(std::chrono::seconds(10));          // graceful: in-flight requests finish
//
// Routing: a request runs through the entries whose method and path match, in registration
// order; middleware continues with ctx.Next(), a route that answers ends the chain, so the first
// registered route wins. Paths match case-insensitively, a trailing "/" is ignored, ":name"
// matches one path segment and "*" any characters including "/" and none. Get also answers HEAD
// (the body is left out).
//
// Register everything before serving: the route table is read without locks while serving. To
// change routes, build a new App and swap it in: Start it on the same listener, then Shutdown the
// old one (new connections go to the new app while the old one finishes its requests).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/server/web/ctx.h"
#include "core/server/web/status.h"

namespace vexa::core::server::web {

class Listener;

// A body limit of its own for the requests of one route: `method` ("" = any) and a route
// pattern as App::Add takes it.
struct RouteBodyLimit {
  std::string method;
  std::string path;
  size_t limit = 0;
};

struct Config {
  std::string app_name;
  // Concurrent connections; further ones are answered 503 and closed.
  size_t concurrency = 5000;
  // Reading a whole request (the first one on a connection, or one whose first byte arrived).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // Writing an answer: on plain TCP with HTTP/1.1, a viewer that takes no bytes for this long is
  // cut, however long the whole answer takes; otherwise each chunk of a streamed body gets the
  // full limit.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // Waiting on a keep-alive connection for the next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // Largest request body, unless the request's route is listed in route_body_limits (the first
  // entry that matches decides). Over the limit the answer is 413.
  size_t body_limit = 4 * 1024 * 1024;
  std::vector<RouteBodyLimit> route_body_limits;
  size_t header_limit = 4096;
  // Peers (addresses or CIDR ranges) whose X-Forwarded-For / X-Real-Ip are believed.
  std::vector<std::string> trusted_proxies;
  // Threads running the engine's I/O and handlers.
  int threads = 2;
  // Turns a handler's error into the answer; the default sets the error's status and answers its
  // text as "text/plain; charset=utf-8".
  std::function<Status(Ctx&, const Status&)> error_handler;
};

// The text a connection over the limit is answered with (status 503).
inline constexpr std::string_view kConcurrencyLimitText =
    "The connection cannot be served because Server.Concurrency limit exceeded";

class App;

// Route classes an application may name for its figures (besides "other").
inline constexpr size_t kMaxRouteClasses = 8;

// Answers of one route class, by status class: [0] 1xx ... [4] 5xx.
struct RouteClassStats {
  std::string name;
  std::array<uint64_t, 5> answers{};
};

// An application's connection figures since it started serving, as one snapshot.
struct EngineStats {
  size_t open = 0;        // connections being served, counted against the connection limit
  uint64_t accepted = 0;  // connections taken in to be served
  uint64_t refused = 0;   // connections refused at the limit (503 on plain TCP, closed on TLS)
  // Answers started on served connections, by status class: [0] 1xx ... [4] 5xx.
  std::array<uint64_t, 5> answers{};
  // The same answers by route class: the application's classes in the order named, then
  // "other" (answers whose handler set no class).
  std::vector<RouteClassStats> routes;
  // Bytes of answers, headers and bodies, handed to the kernel.
  uint64_t sent = 0;
};

// Routes under a common path prefix.
class Group {
 public:
  Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
  // Middleware for every path under the group.
  Group& Use(Handler h);
  Group& Get(std::string_view path, Handler h) { return Add("GET", path, std::move(h)); }
  Group& Head(std::string_view path, Handler h) { return Add("HEAD", path, std::move(h)); }
  Group& Post(std::string_view path, Handler h) { return Add("POST", path, std::move(h)); }
  Group& Put(std::string_view path, Handler h) { return Add("PUT", path, std::move(h)); }
  Group& Delete(std::string_view path, Handler h) { return Add("DELETE", path, std::move(h)); }
  Group& Patch(std::string_view path, Handler h) { return Add("PATCH", path, std::move(h)); }
  Group& Options(std::string_view path, Handler h) { return Add("OPTIONS", path, std::move(h)); }
  // Any method.
  Group& All(std::string_view path, Handler h) { return Add("", path, std::move(h)); }
  Group& Add(std::string_view method, std::string_view path, Handler h);
  Group SubGroup(std::string_view prefix) const;
  const std::string& Prefix() const { return prefix_; }

 private:
  App* app_;
  std::string prefix_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> New(Config config = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& GetConfig() const { return config_; }

  // Middleware for every path, or for `prefix` and the paths below it.
  App& Use(Handler h) { return Use("", std::move(h)); }
  App& Use(std::string_view prefix, Handler h);
  App& Get(std::string_view path, Handler h) { return Add("GET", path, std::move(h)); }
  App& Head(std::string_view path, Handler h) { return Add("HEAD", path, std::move(h)); }
  App& Post(std::string_view path, Handler h) { return Add("POST", path, std::move(h)); }
  App& Put(std::string_view path, Handler h) { return Add("PUT", path, std::move(h)); }
  App& Delete(std::string_view path, Handler h) { return Add("DELETE", path, std::move(h)); }
  App& Patch(std::string_view path, Handler h) { return Add("PATCH", path, std::move(h)); }
  App& Options(std::string_view path, Handler h) { return Add("OPTIONS", path, std::move(h)); }
  App& All(std::string_view path, Handler h) { return Add("", path, std::move(h)); }
  // `method` "" matches every method.
  App& Add(std::string_view method, std::string_view path, Handler h);
  web::Group MakeGroup(std::string_view prefix) { return web::Group(*this, std::string(prefix)); }

  // Starts serving the application on the listener with the engine's threads and returns. A
  // listener served by another application is taken over: when Start returns, that one no
  // longer accepts (its open connections stay with it until it is shut down). Fails when the app
  // was shut down or already serves.
  vexa::Status Start(Listener& listener);
  // Start, then Wait: blocks until the application is shut down.
  vexa::Status Serve(Listener& listener);
  // Blocks until serving has ended (returns at once when never started).
  void Wait();
  // Stops accepting, closes idle connections, lets requests in progress finish and their
  // connections close, waiting up to `grace`; then cuts what is left. Returns once serving has
  // ended, with an error when the grace period ran out. Must be called once an app was started
  // (its engine keeps it alive until then), and never from a handler.
  vexa::Status Shutdown(std::chrono::milliseconds grace);
  // The connection figures.
  EngineStats stats() const;

  // Names the route classes answers are counted under: a handler calls Ctx::SetRouteClass with
  // an index into `names`. At most kMaxRouteClasses, never a path or an id; call before serving.
  void SetRouteClasses(std::vector<std::string> names);
  const std::vector<std::string>& RouteClasses() const { return route_classes_; }
  // The counter slot of a class index: the class itself, or "other" for one not named.
  size_t RouteClassSlot(int route_class) const {
    return route_class >= 0 && size_t(route_class) < route_classes_.size() ? size_t(route_class)
                                                                           : route_classes_.size();
  }

  // The body limit for a request with this method and target (path and query as sent).
  size_t BodyLimit(std::string_view method, std::string_view target) const;
  // The largest body any route may take.
  size_t MaxBodyLimit() const;

  // Runs a request through middleware, routes and the error handler without a socket; deferred
  // work runs right here.
  ResponseData Handle(RequestData request) const;
  // The same, but an answer a handler deferred comes back with `deferred` set, to be run on a
  // worker thread (RunBlocking).
  ResponseData Dispatch(RequestData request) const;
  // Parses raw bytes as one HTTP/1.1 request with the application's limits and answers it as the
  // engine would (parse errors included), returning the serialised answer. For tests and fuzzing.
  std::string HandleRaw(std::string_view bytes) const;

  // For Ctx::Next.
  struct Route;
  const std::vector<Route>& Routes() const { return routes_; }
  struct Engine;

 private:
  explicit App(Config config);
  ResponseData finish(Ctx& c, Status st) const;

  Config config_;
  std::vector<Route> routes_;
  std::vector<std::string> route_classes_;
  std::unique_ptr<Engine> engine_;
};

// A route pattern split once, when the route is registered: literal text, ":name" parameters
// and "*" wildcards. A pattern ending in "/*" also matches the path without that part, through
// `head` (the tokens before the "/*").
struct CompiledPattern {
  struct Token {
    enum Kind { kLiteral, kParam, kWildcard } kind;
    std::string text;  // literal text or parameter name
  };
  std::vector<Token> tokens;
  std::vector<Token> head;
  bool has_head = false;
  int head_wildcards = 0;  // wildcards in `head`
};
CompiledPattern CompilePattern(std::string_view pattern);
// MatchPattern with a compiled pattern.
bool MatchCompiled(const CompiledPattern& pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params);

struct App::Route {
  std::string method;   // "" = any
  bool prefix = false;  // middleware: matches the path and everything below it
  std::string pattern;
  Handler handler;
  CompiledPattern compiled;  // of `pattern`, for a route that is not a prefix
};

// Whether `path` matches the route pattern; fills `params` (":name" and "*", "*1", ...).
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>* params);
// Whether `path` is `prefix` or lies below it.
bool MatchPrefix(std::string_view prefix, std::string_view path);

// The certificate chain and private key files (PEM) a TLS listener serves with.
struct TlsFiles {
  std::string cert_chain;
  std::string key;
};

// Loads the certificate chain and key; the error says which file failed and why.
vexa::Status CheckCertificate(const TlsFiles& files);

// A listening TCP socket, optionally speaking TLS with one certificate.
class Listener {
 public:
  // "host:port", ":port" (all interfaces), "[v6]:port"; port 0 picks a free port.
  static Result<std::shared_ptr<Listener>> Open(std::string_view address, const TlsFiles* tls = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "ip:port" ("[v6]:port").
  std::string Addr() const;
  uint16_t Port() const;
  bool Tls() const;
  // Closes the socket (the serving application stops accepting); later calls do nothing.
  vexa::Status Close();

  struct Impl;
  Impl& GetImpl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `job` on the process-wide pool of worker threads for handlers that wait (at most 64 run
// at once; further jobs queue). Idle workers end after a while.
void RunBlocking(std::function<void()> job);

// The Date header value for a time: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace vexa::core::server::web
