#pragma once
// The per-request context a handler or middleware works with: the request as received, the
// answer being built, route parameters and values that middleware leaves for later handlers
// (the authenticated user, for example). A Ctx lives for one request and is used by one thread
// at a time: the connection's.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/server/web/status.h"

namespace vexa::core::server::web {

class App;
class Ctx;

// A handler or middleware. Middleware calls ctx.Next() to run the rest of the chain and
// returns its result (or its own); a handler writes its answer and returns Ok(), or returns an
// error for the application's error handler.
using Handler = std::function<Status(Ctx&)>;

struct Header {
  std::string name;
  std::string value;
};

// The request as the engine received it.
struct RequestData {
  std::string method;  // as sent, upper case for the standard methods
  std::string target;  // path and query exactly as sent
  std::vector<Header> headers;
  std::string body;
  std::string remote_ip;  // the connection's peer
  uint16_t remote_port = 0;
  bool tls = false;  // received over TLS
};

// One piece of a streamed body: buffers that stay valid while `owner` is held (pool blocks
// are sent straight from memory, without a copy). When `fd` is set, `buffers` holds one span
// whose bytes are also in that file at `offset`: a plain TCP connection sends them from there
// with sendfile, so they are not even copied into the socket. `end_in_file` set as well: this
// is the last chunk, and the file holds the chunked body's end ("\r\n0\r\n\r\n") right after
// its bytes, so that one sendfile finishes the body.
struct Chunk {
  std::vector<std::span<const uint8_t>> buffers;
  std::shared_ptr<const void> owner;
  int fd = -1;
  int64_t offset = 0;
  bool end_in_file = false;
};

// Produces a streamed body piece by piece, on the connection's thread, after the handler has
// returned: the next chunk, std::nullopt at the end, or an error that cuts the connection
// (the status line has gone out already). It must not block for long.
using ChunkSource = std::function<Result<std::optional<Chunk>>()>;

// A streamed body; `done` runs exactly once when the body has been sent, has failed, or will
// never be sent (the answer was replaced, the connection closed).
struct StreamBody {
  ChunkSource next;
  std::function<void()> done;
  // The body's size when known in advance, else -1. An HTTP/1.0 answer, which has no chunked
  // framing, carries it as Content-Length, so that the client can tell a cut body from a whole.
  int64_t length = -1;
  StreamBody(ChunkSource n, std::function<void()> d, int64_t len = -1)
      : next(std::move(n)), done(std::move(d)), length(len) {}
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;
  ~StreamBody() {
    if (done) done();
  }
};

// The answer as a handler built it.
struct ResponseData {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<StreamBody> stream;  // set: chunked body, `body` is ignored
  // Set: the answer is not ready; running this (on a worker thread) gives it.
  std::function<ResponseData()> deferred;
  // The class of the route that answered, for the figures (App::SetRouteClasses); -1: "other".
  int route_class = -1;
};

class Ctx {
 public:
  Ctx(const App& app, RequestData request);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // --- the request ---
  const std::string& Method() const { return req_.method; }
  // The path as sent (not percent-decoded), without the query.
  std::string_view Path() const { return path_; }
  // Path and query exactly as sent.
  const std::string& OriginalUrl() const { return req_.target; }
  // The query string as sent, without "?".
  std::string_view RawQuery() const { return raw_query_; }
  // A query parameter, percent-decoded ("" when absent); the first one when repeated.
  std::string Query(std::string_view key) const;
  // Whether the query names the parameter (even with an empty value).
  bool HasQuery(std::string_view key) const;
  // A request header ("" when absent; names compare case-insensitively).
  std::string_view Get(std::string_view name) const;
  const std::vector<Header>& Headers() const { return req_.headers; }
  const std::string& Body() const { return req_.body; }
  // A route parameter: ":name" by name, wildcards as "*" (first), "*1", "*2", ... ("" when absent).
  std::string_view Params(std::string_view name) const;

  // The connection's peer address and port.
  const std::string& RemoteIp() const { return req_.remote_ip; }
  uint16_t RemotePort() const { return req_.remote_port; }
  // The client's address: the peer, or, when the peer is one of the application's trusted
  // proxies, the first address of X-Forwarded-For (else X-Real-Ip).
  std::string Ip() const;
  // True when received over TLS.
  bool Secure() const { return req_.tls; }
  // "https" on TLS; otherwise X-Forwarded-Proto / X-Forwarded-Protocol (up to the first ","),
  // "https" when X-Forwarded-Ssl is "on", X-Url-Scheme, else "http".
  std::string Protocol() const;
  // X-Forwarded-Host (up to the first ",") when present, else Host as sent (with port).
  std::string Hostname() const;

  // Decodes the body with `decode` after checking the content type: a JSON type (or none) is
  // decoded, any other type gives 422; a decoding error is returned as is (answered 500 with
  // its text).
  Status BodyParser(const std::function<vexa::Status(std::string_view body)>& decode) const;

  // --- values for later handlers ---
  void SetLocal(std::string key, std::any value) { locals_[std::move(key)] = std::move(value); }
  // nullptr when not set.
  const std::any* Local(std::string_view key) const;

  // --- the answer ---
  Ctx& SetStatus(int code) {
    res_.status = code;
    return *this;
  }
  int ResponseStatus() const { return res_.status; }
  // Sets (replaces) a response header.
  Ctx& Set(std::string_view name, std::string_view value);
  // Adds a response header, keeping earlier ones of the same name.
  Ctx& Append(std::string_view name, std::string_view value);
  // Adds `field` to the Vary header unless it is there already.
  Ctx& Vary(std::string_view field);
  // "" when not set.
  std::string_view ResponseHeader(std::string_view name) const;
  const std::string& ResponseBody() const { return res_.body; }

  // Body as given; Content-Type "text/plain; charset=utf-8" unless one was set.
  Status SendString(std::string body);
  // Status and body; for a status that may carry a body, the body is the reason phrase.
  Status SendStatus(int code);
  // Body bytes with the given content type.
  Status Send(std::string body, std::string_view content_type);
  // A JSON text as the body, Content-Type "application/json".
  Status Json(std::string json_text);
  // Streams the body with chunked transfer encoding (see ChunkSource); `done` runs once when
  // the stream is over, however it ends. An HTTP/1.0 client, which knows no chunked encoding,
  // gets the body until the connection closes, with a Content-Length when `length` (the exact
  // size the source will give) is not negative.
  Status SendStream(ChunkSource next, std::function<void()> done = {}, int64_t length = -1);
  // Marks the answer as a download: Content-Disposition attachment with the file name, and a
  // Content-Type from the name's extension when none was set.
  Ctx& Attachment(std::string_view filename);
  // Sets Content-Type from a file name or extension ("json", ".html", "a/b.css").
  Ctx& Type(std::string_view name_or_ext);

  // Finishes the request on a worker thread instead of the connection's: once the handler has
  // returned, `work` runs with a fresh context over the same request that starts from the
  // answer built so far (status and headers), and its answer is sent. For handlers that must
  // wait (a call to another server): the connection's thread goes on serving other requests.
  // The handler returns Ok() right after Defer.
  Status Defer(std::function<Status(Ctx&)> work) {
    deferred_ = std::move(work);
    return Ok();
  }
  std::function<Status(Ctx&)> TakeDeferred() { return std::move(deferred_); }

  // Runs the next matching route or middleware; 404 "Cannot <method> <path>" past the last.
  Status Next();

  // The application serving this request.
  const App& GetApp() const { return *app_; }

  // Counts this request's answer under the application's route class `index`
  // (App::SetRouteClasses); an error answer keeps it.
  void SetRouteClass(int index) { res_.route_class = index; }

  // For the engine: the request and the answer.
  const RequestData& Request() const { return req_; }
  ResponseData& Response() { return res_; }
  // For the router: the matched route parameters.
  std::vector<std::pair<std::string, std::string>>& MutableParams() { return params_; }

 private:
  const App* app_;
  RequestData req_;
  std::string path_;
  std::string raw_query_;
  ResponseData res_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> locals_;
  size_t next_ = 0;  // index of the next route entry to try
  std::function<Status(Ctx&)> deferred_;
};

// The content type for a file name or extension ("application/octet-stream" when unknown).
std::string_view MimeType(std::string_view name_or_ext);

}  // namespace vexa::core::server::web
