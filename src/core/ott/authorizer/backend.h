#pragma once
// The HTTP back-end stage: a GET to the configured URL that tells the back end who asks for
// what (X-Session-Id, X-Real-Ip, X-Real-Path, X-Real-Origin, X-Real-Ua). 200 allows, any other
// answer denies, and no answer at all (refused, TLS failure, time-out, cancel) passes, so a
// back end that is down never locks viewers out on its own.
//
// The call runs on the caller's thread and never waits longer than its phase time-outs (connect,
// TLS handshake, response headers); a stop request abandons it at once. Callers serving HTTP run
// it on a worker: on an HTTP engine thread the request is refused, and the stage passes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/ott/authorizer/action.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/authorizer/request.h"
#include "transport/http/client.h"

namespace vexa::core::ott::authorizer {

struct BackendOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds tls_handshake_timeout{2000};
  // From the request being sent to the end of the response headers.
  std::chrono::milliseconds response_header_timeout{2000};
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds idle_timeout{90};  // idle connections older than this are closed
  size_t max_idle = 4;                    // idle connections kept per back end
  size_t max_header_bytes = 2048;         // larger response headers count as no answer
};

// The name of the environment variable that sets the back ends' response-header time-out in
// milliseconds, for sites whose back end is slower than the standard 2 seconds.
inline constexpr const char* kTimeoutVariable = "VEXA_AUTH_BACKEND_TIMEOUT_MS";

// The standard options with the response-header time-out taken from `value` (the variable's
// text, or null when it is not set): a whole number of milliseconds from 1 to 600000. Anything
// else keeps the standard 2 seconds and sets `problem` to a line saying why.
BackendOptions OptionsFromEnvironment(const char* value, std::string* problem = nullptr);

// The GET target for a back-end URL and a viewer's raw query: the URL without its own query and
// fragment, then "?" and the viewer's query when there is one. Only absolute http and https URLs
// with a host are usable; anything else is an error (the stage then passes). Bytes of the query
// that cannot stand in a request target (controls, space, '#', non-ASCII) are percent-encoded.
Result<std::string> BackendTarget(const boost::urls::url& url, std::string_view query);

// The back-end stage on the service's HTTP client, shared by all request threads. It keeps a
// few idle connections per back end between requests. Thread-safe.
class BackendClient {
 public:
  explicit BackendClient(BackendOptions options = {});
  ~BackendClient();
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // The process-wide client with the standard time-outs; the response-header time-out can be
  // set with VEXA_AUTH_BACKEND_TIMEOUT_MS (see OptionsFromEnvironment).
  static BackendClient& Default();

  // The back-end stage for `backends` (only the first is asked; none: pass).
  Action Do(const std::vector<BackendItem>& backends, const Request& req, std::stop_token stop = {});

  // Sends a GET with the given headers and returns the response status, or an error when no
  // response arrived. The body is not read beyond a small drain.
  Result<long> Get(const std::string& target, const std::vector<transport::http::Header>& headers,
                   std::stop_token stop);

 private:
  BackendOptions opt_;
  transport::http::Client client_;
};

}  // namespace vexa::core::ott::authorizer
