/*
 * Runs the HTTP back-end stage. Do builds a GET target from the first configured URL and the
 * viewer's query, sends the viewer's details as headers through Get, and maps the status to allow
 * for 200 and to deny for anything else. A failure before a status arrives turns into pass. Get
 * opens the request on the shared transport client, drains a short body so the connection can be
 * reused, and closes the response. Default builds one process-wide client on first use, taking its
 * response-header time-out from the environment.
 */
#include "core/ott/authorizer/backend.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace vexa::core::ott::authorizer {

namespace {

namespace http = transport::http;
using Clock = std::chrono::steady_clock;

// Response bodies are not wanted; a short one is read to keep the connection reusable.
constexpr size_t kMaxDrainBytes = 64 * 1024;

// Loopback back ends are never reached through a proxy from the environment, as a proxy could
// not reach them on our behalf.
bool IsLoopbackTarget(const std::string& target) {
  // A target that cannot be parsed counts as not loopback, so the request is not marked direct.
  auto u = boost::urls::parse_uri(target);
  if (!u) return false;
  std::string host(u->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The host is compared in lower case; besides localhost and [::1], any IPv4 address whose first
  // byte is 127 counts, e.g. 127.1.2.3.
  if (host == "localhost" || host == "[::1]") return true;
  Result<Addr> a = Addr::Parse(host);
  return a.ok() && a->Is4() && a->Bytes()[0] == 127;
}

bool NeedsEscape(unsigned char c) {
  // This covers controls, space, DEL and every byte above 0x7f, plus '#', which would otherwise
  // start a fragment.
  return c <= 0x20 || c >= 0x7f || c == '#';
}

http::Options ClientOptions(const BackendOptions& o) {
  http::Options c;
  c.connect_timeout = o.connect_timeout;
  c.tls_handshake_timeout = o.tls_handshake_timeout;
  c.header_timeout = o.response_header_timeout;
  // The short drain after the headers gets no longer than they did.
  c.idle_timeout = o.response_header_timeout;
  c.keep_alive = o.keep_alive;
  c.idle_connection_timeout = o.idle_timeout;
  c.max_idle_per_host = o.max_idle;
  c.max_header_bytes = o.max_header_bytes;
  c.http2 = true;
  return c;
}

}  // namespace

Result<std::string> BackendTarget(const boost::urls::url& url, std::string_view query) {
  if (url.scheme_id() != boost::urls::scheme::http && url.scheme_id() != boost::urls::scheme::https) {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(url.scheme())),
                 ErrorKind::kInvalid);
  }
  // A URL such as http:/nohost has a scheme but no authority, and it is refused here.
  if (!url.has_authority() || url.encoded_host().empty())
    return Error("no host in request URL", ErrorKind::kInvalid);
  boost::urls::url u = url;
  u.remove_query();
  u.remove_fragment();
  std::string target(u.buffer());
  if (!query.empty()) {
    target += '?';
    for (char c : query) {
      if (NeedsEscape(static_cast<unsigned char>(c))) {
        // Each such byte becomes %XX in upper-case hex, e.g. a space becomes %20 and '#' becomes
        // %23. '%' and '&' are copied unchanged, so an already-encoded query stays as it was.
        target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        target += c;
      }
    }
  }
  return target;
}

BackendClient::BackendClient(BackendOptions options) : opt_(options), client_(ClientOptions(options)) {}

BackendClient::~BackendClient() = default;

BackendOptions OptionsFromEnvironment(const char* value, std::string* problem) {
  BackendOptions o;
  if (value == nullptr) return o;
  std::string_view text(value);
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first non-digit, so end must reach the end of the text, and a value
  // too large for long long sets ec. E.g. "3s" reads 3 but leaves the "s", and " 300" fails at its
  // blank.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 600000) {
    if (problem != nullptr) {
      *problem = fmt::format("authorizer: ignoring {}={:?}: want milliseconds from 1 to 600000",
                             kTimeoutVariable, text);
    }
    return o;
  }
  o.response_header_timeout = std::chrono::milliseconds(ms);
  return o;
}

BackendClient& BackendClient::Default() {
  // The function-local static is initialised once, on first use, and concurrent first callers wait
  // for that one initialisation, so the environment is read and logged only once.
  static BackendClient client([] {
    const char* value = std::getenv(kTimeoutVariable);
    std::string problem;
    BackendOptions o = OptionsFromEnvironment(value, &problem);
    if (!problem.empty()) {
      log::Printf("{}", problem);
    } else if (value != nullptr) {
      log::Printf("authorizer: back-end response time-out {} ms (from {})", o.response_header_timeout.count(),
                  kTimeoutVariable);
    }
    return o;
  }());
  return client;
}

Result<long> BackendClient::Get(const std::string& target, const std::vector<http::Header>& headers,
                                std::stop_token stop) {
  http::Request req;
  req.url = target;
  req.headers = headers;
  // Loopback targets bypass any proxy taken from the environment.
  req.direct = IsLoopbackTarget(target);
  Result<http::Response> res = client_.Open(req, stop);
  if (!res.ok()) return res.error();
  long status = res->status;
  // A short body read to its end leaves the connection for the next check; anything longer or
  // slower is cut, the status is known already.
  Clock::time_point until = Clock::now() + opt_.response_header_timeout;
  size_t drained = 0;
  uint8_t buf[4096];
  // The loop ends at the end of the body, on a read error, once more than kMaxDrainBytes have been
  // read, or at the deadline; none of these change the status returned.
  while (drained <= kMaxDrainBytes && Clock::now() < until) {
    Result<size_t> n = res->Read(buf);
    if (!n.ok() || *n == 0) break;
    drained += *n;
  }
  res->Close();
  return status;
}

Action BackendClient::Do(const std::vector<BackendItem>& backends, const Request& req, std::stop_token stop) {
  if (backends.empty()) return Action::pass;
  Result<std::string> target = BackendTarget(backends.front().url, req.query);
  if (!target.ok()) return Action::pass;
  std::vector<http::Header> headers;
  // X-Real-Origin is sent even when empty, while X-Real-Ua is sent only when set.
  headers.push_back({"X-Session-Id", fmt::format("{}", req.session_id)});
  headers.push_back({"X-Real-Ip", req.ip.String()});
  headers.push_back({"X-Real-Path", req.path});
  headers.push_back({"X-Real-Origin", req.origin});
  if (!req.user_agent.empty()) headers.push_back({"X-Real-Ua", req.user_agent});
  Result<long> status = Get(*target, headers, stop);
  // A failed open passes; any status other than exactly 200, including 204 or a redirect, denies.
  if (!status.ok()) return Action::pass;
  return *status == 200 ? Action::allow : Action::deny;
}

}  // namespace vexa::core::ott::authorizer
