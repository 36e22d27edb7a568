// Routing, the request context and the error convention. No Beast here: the engine lives in
// engine.cpp, so handlers and this file compile quickly.

#include "core/server/web/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include "base/log.h"
#include "base/net.h"

namespace vexa::core::server::web {

namespace {

// ASCII case folding, as HTTP names and paths are compared (no locale lookup per character).
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The length check comes first, so strings of different lengths are never compared character by
// character; header names, file extensions and route literals are all compared this way.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Drops one trailing "/" (not from "/" itself): "/a/" and "/a" are the same route.
std::string_view TrimSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

using Token = CompiledPattern::Token;

// Splits a pattern into literals, ":name" parameters and "*" wildcards. A ':' starts a parameter
// only right after a '/', and the name runs to the next '/', '-', '.' or '*'. Example:
// "/ch/:id.m3u8" gives literal "/ch/", parameter "id", literal ".m3u8".
std::vector<Token> Tokenize(std::string_view pattern) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      out.push_back({Token::kWildcard, ""});
      ++i;
    } else if (c == ':' && i > 0 && pattern[i - 1] == '/') {
      size_t end = i + 1;
      while (end < pattern.size() && pattern[end] != '/' && pattern[end] != '-' && pattern[end] != '.' &&
             pattern[end] != '*')
        ++end;
      out.push_back({Token::kParam, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end;
    } else {
      size_t end = i;
      while (end < pattern.size() && pattern[end] != '*' &&
             !(pattern[end] == ':' && end > 0 && pattern[end - 1] == '/'))
        ++end;
      if (end == i) ++end;
      out.push_back({Token::kLiteral, std::string(pattern.substr(i, end - i))});
      i = end;
    }
  }
  return out;
}

// "*1", "*2", ...: the names of the wildcards' captures.
std::string WildcardName(int n) {
  char text[16];
  text[0] = '*';
  auto [end, ec] = std::to_chars(text + 1, text + sizeof text, n);
  (void)ec;
  return std::string(text, end);
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Backtracking match: succeeds only when every token has been used and the whole path consumed.
// Each attempt records the position in params before pushing a capture and cuts back to it on
// failure, so a failed branch leaves no captures behind; params may be null when only the yes/no
// answer is needed.
bool MatchTokens(const std::vector<Token>& tokens, size_t ti, std::string_view path, size_t pos,
                 Params* params, int wildcard_no) {
  if (ti == tokens.size()) return pos == path.size();
  const Token& t = tokens[ti];
  switch (t.kind) {
    case Token::kLiteral:
      if (!IStartsWith(path.substr(pos), t.text)) return false;
      return MatchTokens(tokens, ti + 1, path, pos + t.text.size(), params, wildcard_no);
    case Token::kParam: {
      // A parameter never crosses a '/' and is never empty (end stays above pos). The longest
      // capture is tried first: for "/:id.m3u8" on "/42.m3u8", id="42.m3u8" fails, and the search
      // shrinks until id="42" lets ".m3u8" match.
      size_t limit = path.find('/', pos);
      if (limit == std::string_view::npos) limit = path.size();
      for (size_t end = limit; end > pos; --end) {
        size_t mark = params ? params->size() : 0;
        if (params) params->emplace_back(t.text, std::string(path.substr(pos, end - pos)));
        if (MatchTokens(tokens, ti + 1, path, end, params, wildcard_no)) return true;
        if (params) params->resize(mark);
      }
      return false;
    }
    case Token::kWildcard: {
      // Greedy: the longest capture that lets the rest match.
      for (size_t end = path.size() + 1; end-- > pos;) {
        size_t mark = params ? params->size() : 0;
        if (params) params->emplace_back(WildcardName(wildcard_no), std::string(path.substr(pos, end - pos)));
        if (MatchTokens(tokens, ti + 1, path, end, params, wildcard_no + 1)) return true;
        if (params) params->resize(mark);
      }
      return false;
    }
  }
  return false;
}

// An empty route method, which is what Use registers, matches every method; a GET route also
// answers HEAD.
bool MethodMatches(std::string_view route, std::string_view method) {
  if (route.empty() || route == method) return true;
  return route == "GET" && method == "HEAD";
}

// Joins with exactly one '/' between the parts. ("/api", "users") and ("/api/", "/users") both
// give "/api/users". A path of "" or "/" gives the prefix itself, and a path starting with '*' is
// appended directly: ("/api", "*") gives "/api*". Two empty parts give "/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!path.empty() && path != "/") {
    if (!out.empty() && out.back() == '/' && path.front() == '/') out.pop_back();
    if ((out.empty() || out.back() != '/') && path.front() != '/' && path.front() != '*') out += '/';
    out += path;
  }
  if (out.empty()) out = "/";
  return out;
}

// Drops any stream so the error message becomes the whole body, and uses the error's own status
// code.
Status DefaultErrorHandler(Ctx& c, const Status& err) {
  c.Response().stream.reset();
  c.SetStatus(err.Code());
  c.Set("Content-Type", "text/plain; charset=utf-8");
  c.Response().body = err.Message();
  return Ok();
}

// An address as a forwarding header or a socket gives it: no zone, IPv4-mapped read as IPv4.
std::optional<base::IpAddr> ParseIp(std::string_view text) {
  Result<base::IpAddr> a = base::IpAddr::Parse(text, base::IpAddr::Zone::kRefused);
  if (!a.ok()) return std::nullopt;
  return a->Unmap();
}

// Whether `ip` lies in `range` ("10.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"); only a range of
// the address's own family holds it.
bool InRange(std::string_view ip, std::string_view range) {
  std::optional<base::IpAddr> a = ParseIp(ip);
  if (!a) return false;
  Result<base::IpPrefix> p = base::ParseIpPrefix(range, base::IpAddr::Zone::kRefused);
  if (!p.ok()) return false;
  base::IpPrefix net = p->Unmap();
  // The family check makes an IPv4 address fall outside every IPv6 range, and the other way round.
  // Both sides are unmapped first, so an IPv4-mapped address is tested against IPv4 ranges.
  return net.addr.Is4() == a->Is4() && net.Contains(*a);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view FirstOfList(std::string_view s) {
  return Trim(s.substr(0, s.find(',')));
}

// Calls f(key, value) with decoded text, '+' read as a space, until f returns true.
template <class F>
void ForEachQueryParam(std::string_view raw, F&& f) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  // Returns true when `f` asked to stop.
  auto visit = [&](std::string_view query) {
    if (!boost::urls::parse_query(query)) return false;
    for (auto p : boost::urls::params_view(query, opt)) {
      if (f(p.key, p.value)) return true;
    }
    return false;
  };
  // Fast path: a query that parses as a whole is walked in one pass.
  if (boost::urls::parse_query(raw)) {
    visit(raw);
    return;
  }
  // One bad escape must not hide the other parameters: parse them one by one.
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (visit(piece)) return;
  }
}

// The part of a request target that routing sees: an absolute-form target
// ("http://host/path?q") is routed by its path and query.
std::string_view RoutedTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

}  // namespace

// --- status texts, content types, dates ---

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The text after the last dot is the extension, compared without case; a name with no dot is taken
// as the extension itself, so "json" and "a.JSON" both give application/json. An unknown extension
// gives application/octet-stream.
std::string_view MimeType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"m3u", "audio/x-mpegurl"},
      {"ts", "video/mp2t"},
      {"conf", "application/octet-stream"},
  };
  for (const auto& e : kTypes) {
    if (IEquals(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // The second the instant falls in: rounded down, also before 1970 (to_time_t truncates).
  const auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  // Callers ask for the same second over and over (the Last-Modified of a live playlist changes
  // once a segment): the last text is kept per thread.
  thread_local std::optional<std::time_t> cachedSecs;
  thread_local std::string cached;
  // The cache is keyed by the whole second, so every call within that second reuses the text; an
  // empty optional never equals secs, so a thread's first call always formats.
  if (cachedSecs == secs) return cached;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900 and tm_mon and tm_wday are 0-based, hence the offset and the table
  // lookups.
  cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cachedSecs = secs;
  return cached;
}

// --- matching ---

CompiledPattern CompilePattern(std::string_view pattern) {
  // Trimmed so that "/a/" and "/a" compile the same.
  pattern = TrimSlash(pattern);
  CompiledPattern out;
  out.tokens = Tokenize(pattern);
  // "/a/*" also matches "/a" itself, with an empty wildcard.
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    out.head = Tokenize(pattern.substr(0, pattern.size() - 2));
    out.has_head = true;
    for (const auto& t : out.head) out.head_wildcards += t.kind == Token::kWildcard;
  }
  return out;
}

// params is cleared before each attempt and on failure, so a caller never sees captures from a
// failed match.
bool MatchCompiled(const CompiledPattern& pattern, std::string_view path, Params* params) {
  path = TrimSlash(path);
  if (params) params->clear();
  if (MatchTokens(pattern.tokens, 0, path, 0, params, 1)) return true;
  if (pattern.has_head) {
    if (params) params->clear();
    if (MatchTokens(pattern.head, 0, path, 0, params, 1)) {
      if (params) params->emplace_back(WildcardName(pattern.head_wildcards + 1), "");
      return true;
    }
  }
  if (params) params->clear();
  return false;
}

bool MatchPattern(std::string_view pattern, std::string_view path, Params* params) {
  return MatchCompiled(CompilePattern(pattern), path, params);
}

// Matches on a segment boundary and without case: "/api" matches "/api" and "/API/x" but not
// "/apix". An empty or "/" prefix matches every path.
bool MatchPrefix(std::string_view prefix, std::string_view path) {
  prefix = TrimSlash(prefix);
  if (prefix.empty() || prefix == "/") return true;
  if (!IStartsWith(path, prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// --- groups and registration ---

Group& Group::Use(Handler h) {
  app_->Use(prefix_, std::move(h));
  return *this;
}

// The path is joined to the group's prefix, so the route is registered with the full path.
Group& Group::Add(std::string_view method, std::string_view path, Handler h) {
  app_->Add(method, JoinPath(prefix_, path), std::move(h));
  return *this;
}

Group Group::SubGroup(std::string_view prefix) const {
  return Group(*app_, JoinPath(prefix_, prefix));
}

// A middleware route: no method, so it matches any method, and the prefix is kept as given
// (MatchPrefix trims it). No pattern is compiled, because prefix routes never use one.
App& App::Use(std::string_view prefix, Handler h) {
  routes_.push_back(Route{"", true, std::string(prefix), std::move(h), {}});
  return *this;
}

// JoinPath adds a missing leading '/' and turns "" into "/". The pattern is compiled once here
// instead of at each request.
App& App::Add(std::string_view method, std::string_view path, Handler h) {
  std::string pattern = JoinPath("", path);
  CompiledPattern compiled = CompilePattern(pattern);
  routes_.push_back(Route{std::string(method), false, std::move(pattern), std::move(h), std::move(compiled)});
  return *this;
}

// The first rule whose method and pattern both match the request wins; the query is stripped
// first. The rule patterns are compiled again on every call.
size_t App::BodyLimit(std::string_view method, std::string_view target) const {
  if (config_.route_body_limits.empty()) return config_.body_limit;
  std::string_view path = RoutedTarget(target);
  path = path.substr(0, path.find('?'));
  for (const auto& r : config_.route_body_limits) {
    if (!MethodMatches(r.method, method)) continue;
    if (MatchPattern(JoinPath("", r.path), path, nullptr)) return r.limit;
  }
  return config_.body_limit;
}

// The largest limit that any request could be given.
size_t App::MaxBodyLimit() const {
  size_t most = config_.body_limit;
  for (const auto& r : config_.route_body_limits) most = std::max(most, r.limit);
  return most;
}

// Dispatch may return a response that carries only a deferred continuation; each one is run here,
// on the calling thread, until a response without one remains.
ResponseData App::Handle(RequestData request) const {
  ResponseData res = Dispatch(std::move(request));
  while (res.deferred) {
    auto work = std::move(res.deferred);
    res = work();
  }
  return res;
}

// The handler chain starts at the first route. An exception from a handler is logged and becomes a
// 500 that goes through the error handler.
ResponseData App::Dispatch(RequestData request) const {
  Ctx c(*this, std::move(request));
  Status st;
  try {
    st = c.Next();
  } catch (const std::exception& e) {
    log::Errorf("web: handler for {} {} failed: {}", c.Method(), c.Path(), e.what());
    st = HttpError(500);
  }
  auto work = c.TakeDeferred();
  // Deferred work is dropped when the chain already failed.
  if (!work || !st.ok()) return finish(c, st);
  ResponseData res;
  // The worker starts from what the handler chain built so far (headers set by middleware).
  res.deferred = [app = shared_from_this(), req = c.Request(), started = std::move(c.Response()),
                  work = std::move(work)]() mutable {
    Ctx next(*app, std::move(req));
    next.Response() = std::move(started);
    Status result;
    try {
      result = work(next);
    } catch (const std::exception& e) {
      log::Errorf("web: deferred handler for {} {} failed: {}", next.Method(), next.Path(), e.what());
      result = HttpError(500);
    }
    (void)next.TakeDeferred();  // deferring twice is not supported
    return app->finish(next, result);
  };
  return res;
}

// Names beyond kMaxRouteClasses are dropped.
void App::SetRouteClasses(std::vector<std::string> names) {
  if (names.size() > kMaxRouteClasses) names.resize(kMaxRouteClasses);
  route_classes_ = std::move(names);
}

// The route class is saved first, so a class set by the route survives an error handler that
// resets the response; it is put back only when the handled response has none (below 0).
ResponseData App::finish(Ctx& c, Status st) const {
  if (!st.ok()) {
    const int route_class = c.Response().route_class;
    Status handled;
    try {
      handled = config_.error_handler ? config_.error_handler(c, st) : DefaultErrorHandler(c, st);
    } catch (const std::exception& e) {
      handled = HttpError(500);
    }
    // A failing or throwing error handler leaves a cleared response with a plain 500.
    if (!handled.ok()) {
      c.Response() = ResponseData{};
      (void)DefaultErrorHandler(c, HttpError(500));
    }
    if (c.Response().route_class < 0) c.Response().route_class = route_class;
  }
  return std::move(c.Response());
}

// --- Ctx ---

Ctx::Ctx(const App& app, RequestData request) : app_(&app), req_(std::move(request)) {
  std::string_view target = RoutedTarget(req_.target);
  auto q = target.find('?');
  path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  if (auto hash = raw_query_.find('#'); hash != std::string::npos) raw_query_.resize(hash);
}

// The first occurrence of the key wins; a missing key and an empty value both give "", and
// HasQuery tells them apart.
std::string Ctx::Query(std::string_view key) const {
  std::string out;
  ForEachQueryParam(raw_query_, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

bool Ctx::HasQuery(std::string_view key) const {
  bool found = false;
  // The assignment is also the return value, so the walk stops at the first match.
  ForEachQueryParam(raw_query_, [&](const std::string& k, const std::string&) { return found = k == key; });
  return found;
}

// The first request header with that name, compared without case; an absent header gives an empty
// view.
std::string_view Ctx::Get(std::string_view name) const {
  for (const auto& h : req_.headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return {};
}

// "*" is short for the first wildcard, "*1". params_ holds the captures of the last pattern route
// Next tried, and a pattern route that fails to match clears it.
std::string_view Ctx::Params(std::string_view name) const {
  if (name == "*") name = "*1";
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Forwarding headers count only when the socket peer lies in one of the trusted_proxies ranges.
// The first X-Forwarded-For entry is tried first, then X-Real-Ip, and each is used only if it
// parses as an address. The header text is returned as sent; otherwise the socket address is
// returned.
std::string Ctx::Ip() const {
  const auto& trusted = app_->GetConfig().trusted_proxies;
  bool from_proxy = std::any_of(trusted.begin(), trusted.end(),
                                [&](const std::string& r) { return InRange(req_.remote_ip, r); });
  if (from_proxy) {
    std::string_view fwd = FirstOfList(Get("X-Forwarded-For"));
    if (!fwd.empty() && ParseIp(fwd)) return std::string(fwd);
    std::string_view real = Trim(Get("X-Real-Ip"));
    if (!real.empty() && ParseIp(real)) return std::string(real);
  }
  return req_.remote_ip;
}

// A TLS connection always gives "https". Otherwise the headers are tried in this order, and the
// first non-empty one is returned as sent; with none of them set, the answer is "http".
std::string Ctx::Protocol() const {
  if (req_.tls) return "https";
  for (std::string_view name : {"X-Forwarded-Proto", "X-Forwarded-Protocol"}) {
    std::string_view v = FirstOfList(Get(name));
    if (!v.empty()) return std::string(v);
  }
  if (IEquals(Trim(Get("X-Forwarded-Ssl")), "on")) return "https";
  std::string_view scheme = Trim(Get("X-Url-Scheme"));
  if (!scheme.empty()) return std::string(scheme);
  return "http";
}

std::string Ctx::Hostname() const {
  std::string_view fwd = FirstOfList(Get("X-Forwarded-Host"));
  if (!fwd.empty()) return std::string(fwd);
  return std::string(Get("Host"));
}

// The media type is compared without its parameters. A missing Content-Type counts as JSON, as
// does a "+json" suffix on a longer type (e.g. "application/ld+json"). Any other type gives 422
// without calling decode.
Status Ctx::BodyParser(const std::function<vexa::Status(std::string_view)>& decode) const {
  std::string_view type = Trim(Get("Content-Type"));
  type = Trim(type.substr(0, type.find(';')));
  bool json = type.empty() || IEquals(type, "application/json") ||
              (type.size() > 5 && IEquals(type.substr(type.size() - 5), "+json"));
  if (!json) return HttpError(422);
  return decode(req_.body);
}

const std::any* Ctx::Local(std::string_view key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

// Every existing header with that name, in any letter case, is removed before the new one is
// appended, so the header ends up last.
Ctx& Ctx::Set(std::string_view name, std::string_view value) {
  for (auto it = res_.headers.begin(); it != res_.headers.end();) {
    if (IEquals(it->name, name)) {
      it = res_.headers.erase(it);
    } else {
      ++it;
    }
  }
  res_.headers.push_back({std::string(name), std::string(value)});
  return *this;
}

// No removal: this adds one more header with the same name.
Ctx& Ctx::Append(std::string_view name, std::string_view value) {
  res_.headers.push_back({std::string(name), std::string(value)});
  return *this;
}

// Adds the field only if it is not already in the comma-separated list, compared without case.
// "Accept-Encoding" plus "origin" gives "Accept-Encoding, origin", and adding "Origin" after that
// changes nothing.
Ctx& Ctx::Vary(std::string_view field) {
  std::string current(ResponseHeader("Vary"));
  std::string_view rest = current;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (IEquals(Trim(rest.substr(0, comma)), field)) return *this;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return Set("Vary", current.empty() ? std::string(field) : current + ", " + std::string(field));
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& h : res_.headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return {};
}

// A Content-Type set earlier is kept; any stream is dropped so that this body is the one sent.
Status Ctx::SendString(std::string body) {
  res_.stream.reset();
  if (ResponseHeader("Content-Type").empty()) Set("Content-Type", "text/plain; charset=utf-8");
  res_.body = std::move(body);
  return Ok();
}

// The body is the reason phrase: SendStatus(404) sends "Not Found". Codes below 200, 204 and 304
// get no body at all.
Status Ctx::SendStatus(int code) {
  res_.status = code;
  res_.stream.reset();
  res_.body.clear();
  if (code >= 200 && code != 204 && code != 304) return SendString(std::string(StatusText(code)));
  return Ok();
}

Status Ctx::Send(std::string body, std::string_view content_type) {
  res_.stream.reset();
  Set("Content-Type", content_type);
  res_.body = std::move(body);
  return Ok();
}

Status Ctx::Json(std::string json_text) {
  return Send(std::move(json_text), "application/json");
}

// The body is cleared so that only the stream is sent; the length is passed to the stream as
// given.
Status Ctx::SendStream(ChunkSource next, std::function<void()> done, int64_t length) {
  res_.body.clear();
  res_.stream = std::make_shared<StreamBody>(std::move(next), std::move(done), length);
  return Ok();
}

// Only the last path component is named. Quotes and backslashes are escaped and CR and LF are
// dropped, so the name cannot end the quoted value or the header line. The Content-Type is taken
// from the name only when none is set yet.
Ctx& Ctx::Attachment(std::string_view filename) {
  auto slash = filename.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::string quoted;
  for (char c : base) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\r' || c == '\n') continue;
    quoted += c;
  }
  if (!base.empty() && ResponseHeader("Content-Type").empty()) Type(base);
  return Set("Content-Disposition",
             base.empty() ? std::string("attachment") : fmt::format("attachment; filename=\"{}\"", quoted));
}

Ctx& Ctx::Type(std::string_view name_or_ext) {
  return Set("Content-Type", MimeType(name_or_ext));
}

// Resumes at next_, so a middleware that calls Next hands control to the matching route after
// itself. The first matching handler's status is returned. Once the routes run out, the result is
// a 404 whose message holds the method and path, HTML-escaped.
Status Ctx::Next() {
  const auto& routes = app_->Routes();
  while (next_ < routes.size()) {
    const App::Route& r = routes[next_++];
    if (!MethodMatches(r.method, req_.method)) continue;
    if (r.prefix) {
      if (!MatchPrefix(r.pattern, path_)) continue;
    } else if (!MatchCompiled(r.compiled, path_, &params_)) {
      continue;
    }
    return r.handler(*this);
  }
  return HttpError(404, fmt::format("Cannot {} {}", EscapeHtml(req_.method), EscapeHtml(path_)));
}

}  // namespace vexa::core::server::web
