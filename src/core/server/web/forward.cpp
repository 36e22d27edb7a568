// Forwarding a request to another HTTP server, through the service's HTTP client.

#include <fmt/format.h>

#include <cctype>

#include "base/log.h"
#include "core/server/web/middleware.h"
#include "transport/http/client.h"

namespace vexa::core::server::web {

namespace {

namespace client = transport::http;

constexpr uint64_t kMaxForwardedBody = 64 * 1024 * 1024;

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers that belong to one connection and are not passed on.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
        "trailer", "transfer-encoding", "upgrade", "host", "content-length", "expect", "date"}) {
    if (IEq(h, name)) return true;
  }
  return false;
}

// One client for every forwarded request, so that connections to the other server are kept.
// The request's own time limit (its deadline) bounds each exchange; the phases only bound the
// connect.
client::Client& ForwardClient() {
  static client::Client c([] {
    client::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.tls_handshake_timeout = std::chrono::seconds(5);
    o.header_timeout = std::chrono::milliseconds(0);
    o.idle_timeout = std::chrono::milliseconds(0);
    return o;
  }());
  return c;
}

}  // namespace

Status Forward(Ctx& c, std::string_view base, std::chrono::milliseconds timeout) {
  // Anything but a path ("@host/x", "//host/x", "http://host/x") would let the client choose
  // which server the request goes to.
  if (!IsOriginForm(c.OriginalUrl())) return HttpError(400);
  if (auto usable = client::CheckBaseUrl(base); !usable.ok()) {
    // The address is ours, not the client's: the client learns nothing of it.
    log::Errorf("web: forward {} {}: {}", c.Method(), c.Path(), usable.error().Text());
    return Error("forward: the upstream address is not usable");
  }
  Result<std::string> url = client::JoinUrl(base, c.OriginalUrl());
  if (!url.ok()) return HttpError(400);

  client::Request req;
  req.method = c.Method();
  req.url = *url;
  req.body = c.Body();
  req.deadline = timeout;
  req.max_body = kMaxForwardedBody;
  // The other server is named by our own configuration, never reached through a proxy.
  req.direct = true;
  for (const auto& hd : c.Headers()) {
    if (IsHopByHop(hd.name)) continue;
    req.headers.push_back({hd.name, hd.value});
  }
  Result<client::Reply> answer = ForwardClient().Fetch(req);
  if (!answer.ok()) {
    // The log names the upstream server; the client gets the kind of failure only.
    const Error& e = answer.error();
    if (client::FailureOf(e) == client::Failure::kBodyTooLarge) {
      log::Warnf("web: forward {} {}: answer larger than {} bytes", req.method, req.url, kMaxForwardedBody);
      return Error(fmt::format("forward: answer larger than {} bytes", kMaxForwardedBody));
    }
    log::Warnf("web: forward {} {}: {}", req.method, req.url, e.Text());
    // Every time limit reads the same to the client, whichever phase it cut.
    return Error(
        fmt::format("forward: {}", e.Is(ErrorKind::kTimeout) ? "Timeout was reached" : client::Reason(e)));
  }

  c.SetStatus(answer->status);
  bool typed = false;
  for (const auto& hd : answer->headers) {
    if (IsHopByHop(hd.name)) continue;
    typed = typed || IEq(hd.name, "Content-Type");
    c.Append(hd.name, hd.value);
  }
  auto& res = c.Response();
  res.stream.reset();
  res.body = std::move(answer->body);
  if (!typed && !res.body.empty()) c.Set("Content-Type", "application/octet-stream");
  return Ok();
}

Handler ForwardTo(std::string base, std::chrono::milliseconds timeout) {
  return [base = std::move(base), timeout](Ctx& c) -> Status {
    if (!IsOriginForm(c.OriginalUrl())) return HttpError(400);
    // The other server may take up to the whole time limit: a worker waits for it, not the
    // connection's thread.
    return c.Defer([base, timeout](Ctx& w) { return Forward(w, base, timeout); });
  };
}

bool IsOriginForm(std::string_view target) {
  return target.starts_with('/') && !target.starts_with("//");
}

}  // namespace vexa::core::server::web
