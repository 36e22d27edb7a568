// Forwarding a request to another HTTP server with libcurl.

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "base/log.h"
#include "core/server/web/middleware.h"

namespace vexa::core::server::web {

namespace {

constexpr size_t kMaxForwardedBody = 64 * 1024 * 1024;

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

struct Answer {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  bool too_big = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue): start over.
    a->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  a->headers.push_back({std::string(name), std::string(value)});
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  if (a->body.size() + size * count > kMaxForwardedBody) {
    a->too_big = true;
    return 0;  // aborts the transfer
  }
  a->body.append(data, size * count);
  return size * count;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string UrlText(CURLU* u) {
  return UrlPart(u, CURLUPART_URL);
}

// The address of the other server: `base` with scheme http or https (host, port and maybe a
// path prefix).
Result<Url> BaseUrl(std::string_view base) {
  Url u(curl_url(), &curl_url_cleanup);
  if (!u) return Error("cannot create a URL");
  std::string text(base);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Error(fmt::format("address \"{}\": {}", base, curl_url_strerror(rc)));
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return Error(fmt::format("address \"{}\": not an http or https address", base));
  return u;
}

// Puts the path and query of an origin-form `target` after the base address in `u`. The result
// is then read back from its text, the way the client library reads it, and must still name
// the same server.
bool AppendTarget(CURLU* u, std::string_view target) {
  std::string path = UrlPart(u, CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto q = target.find('?');
  path += target.substr(0, q);
  std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_QUERY, q == std::string_view::npos ? nullptr : query.c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return false;
  Url check(curl_url(), &curl_url_cleanup);
  std::string whole = UrlText(u);
  if (!check || curl_url_set(check.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return false;
  for (CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST, CURLUPART_PORT}) {
    if (UrlPart(check.get(), part) != UrlPart(u, part)) return false;
  }
  return true;
}

}  // namespace

Status Forward(Ctx& c, std::string_view base, std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Anything but a path ("@host/x", "//host/x", "http://host/x") would let the client choose
  // which server the request goes to.
  if (!IsOriginForm(c.OriginalUrl())) return HttpError(400);
  auto url = BaseUrl(base);
  if (!url.ok()) {
    // The address is ours, not the client's: the client learns nothing of it.
    log::Errorf("web: forward {} {}: {}", c.Method(), c.Path(), url.error().Text());
    return Error("forward: the upstream address is not usable");
  }
  if (!AppendTarget(url->get(), c.OriginalUrl())) return HttpError(400);
  std::string shown = UrlText(url->get());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Error("forward: cannot create a client");
  curl_slist* list = nullptr;
  for (const auto& hd : c.Headers()) {
    if (IsHopByHop(hd.name)) continue;
    list = curl_slist_append(list, fmt::format("{}: {}", hd.name, hd.value).c_str());
  }
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Answer answer;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url->get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(timeout.count(), 5000)));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  const std::string& method = c.Method();
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !c.Body().empty()) {
    if (!c.Body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, c.Body().data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.Body().size()));
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // The log names the upstream server; the client gets the kind of failure only.
    if (answer.too_big) {
      log::Warnf("web: forward {} {}: answer larger than {} bytes", method, shown, kMaxForwardedBody);
      return Error(fmt::format("forward: answer larger than {} bytes", kMaxForwardedBody));
    }
    log::Warnf("web: forward {} {}: {}", method, shown, error[0] ? error : curl_easy_strerror(rc));
    return Error(fmt::format("forward: {}", curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);

  c.SetStatus(static_cast<int>(answer.status));
  bool typed = false;
  for (const auto& hd : answer.headers) {
    if (IsHopByHop(hd.name)) continue;
    typed = typed || IEq(hd.name, "Content-Type");
    c.Append(hd.name, hd.value);
  }
  auto& res = c.Response();
  res.stream.reset();
  res.body = std::move(answer.body);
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
