#include "core/ott/authorizer/backend.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <mutex>
#include <string_view>

namespace vexa::core::ott::authorizer {

namespace {

using Clock = std::chrono::steady_clock;

// Response bodies are not wanted; a short one is read to keep the connection reusable.
constexpr size_t kMaxDrainBytes = 64 * 1024;
constexpr int kPollMillis = 100;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback back ends are never reached through a proxy from the environment, as a proxy could
// not reach them on our behalf.
bool IsLoopbackTarget(const std::string& target) {
  auto u = boost::urls::parse_uri(target);
  if (!u) return false;
  std::string host(u->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  Result<Addr> a = Addr::Parse(host);
  return a.ok() && a->Is4() && a->Bytes()[0] == 127;
}

bool NeedsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '#';
}

// libcurl drops a header whose value is blank; "Name;" is its way to send an empty value.
std::string HeaderLine(std::string_view name, std::string_view value) {
  if (value.find_first_not_of(" \t") == std::string_view::npos) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Per-transfer state seen by libcurl's callbacks.
struct Transfer {
  const BackendOptions* opt = nullptr;
  CURL* easy = nullptr;
  std::stop_token stop;
  Clock::time_point start;
  bool https = false;
  long status = 0;  // the final status, once its headers are complete
  Clock::time_point status_at;
  size_t header_bytes = 0;
  size_t body_bytes = 0;
  bool header_overflow = false;

  // True when the transfer must be abandoned: stopped, a phase ran out of time, or the answer
  // is known and its body takes too long.
  bool Expired() const {
    if (stop.stop_requested()) return true;
    Clock::time_point now = Clock::now();
    if (status != 0) return now > status_at + opt->response_header_timeout;
    auto since = [&](curl_off_t us) { return start + std::chrono::microseconds(us); };
    curl_off_t pre = 0, conn = 0, app = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) return now > since(pre) + opt->response_header_timeout;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &conn);
    if (conn == 0) return now > start + opt->connect_timeout;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
    if (https && app == 0) return now > since(conn) + opt->tls_handshake_timeout;
    return false;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) t->header_bytes = 0;  // each interim answer has its own headers
  t->header_bytes += len;
  if (t->header_bytes > t->opt->max_header_bytes) {
    t->header_overflow = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = code;
      t->status_at = Clock::now();
    }
  }
  return len;
}

size_t OnBody(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body_bytes += size * n;
  return t->body_bytes > kMaxDrainBytes ? 0 : size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Expired() ? 1 : 0;
}

}  // namespace

Result<std::string> BackendTarget(const boost::urls::url& url, std::string_view query) {
  if (url.scheme_id() != boost::urls::scheme::http && url.scheme_id() != boost::urls::scheme::https) {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(url.scheme())),
                 ErrorKind::kInvalid);
  }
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
        target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        target += c;
      }
    }
  }
  return target;
}

struct BackendClient::Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point last_used;

  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

struct BackendClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
};

BackendClient::BackendClient(BackendOptions options) : opt_(options), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

BackendClient::~BackendClient() = default;

BackendClient& BackendClient::Default() {
  static BackendClient client;
  return client;
}

std::unique_ptr<BackendClient::Conn> BackendClient::borrow() {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_ptr<Conn> c;
  {
    std::lock_guard lock(pool_->mu);
    Clock::time_point now = Clock::now();
    // The most recently used connection is the likeliest to still be open at the far end.
    for (auto it = pool_->idle.rbegin(); it != pool_->idle.rend(); ++it) {
      if (now - (*it)->last_used > opt_.idle_timeout) {
        stale.push_back(std::move(*it));
      } else if (!c) {
        c = std::move(*it);
      }
    }
    std::erase(pool_->idle, nullptr);
  }
  if (!c) c = std::make_unique<Conn>();
  return c;
}

void BackendClient::giveBack(std::unique_ptr<Conn> c) {
  c->last_used = Clock::now();
  std::lock_guard lock(pool_->mu);
  if (pool_->idle.size() < opt_.max_idle) pool_->idle.push_back(std::move(c));
}

Result<long> BackendClient::Get(const std::string& target, const std::vector<std::string>& headers,
                                std::stop_token stop) {
  for (const std::string& h : headers) {
    if (!SafeHeaderValue(h)) return Error("invalid header field value", ErrorKind::kInvalid);
  }
  if (stop.stop_requested()) return Error("request cancelled", ErrorKind::kCancelled);
  std::unique_ptr<Conn> conn = borrow();
  if (!conn->multi || !conn->easy) return Error("http client: out of memory");
  CURL* e = conn->easy;
  curl_easy_reset(e);

  Transfer t;
  t.opt = &opt_;
  t.easy = e;
  t.stop = stop;
  t.https = target.size() >= 6 && strncasecmp(target.c_str(), "https:", 6) == 0;

  curl_slist* list = nullptr;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return Error("http client: out of memory");
    }
    list = next;
  }
  auto connect_ms =
      opt_.connect_timeout + (t.https ? opt_.tls_handshake_timeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (IsLoopbackTarget(target)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt_.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  t.start = Clock::now();
  CURLM* m = conn->multi;
  curl_multi_add_handle(m, e);
  {
    // Wakes the poll below the moment the request is abandoned.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK || running == 0) break;
      if (t.Expired()) break;
      curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
    }
  }
  CURLcode done = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      done = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  giveBack(std::move(conn));

  if (t.status != 0) return t.status;
  if (t.header_overflow) return Error("server response headers exceeded the limit");
  if (stop.stop_requested()) return Error("request cancelled", ErrorKind::kCancelled);
  if (!finished) return Error("timeout awaiting response", ErrorKind::kTimeout);
  return Error(fmt::format("http request: {}", curl_easy_strerror(done)));
}

Action BackendClient::Do(const std::vector<BackendItem>& backends, const Request& req, std::stop_token stop) {
  if (backends.empty()) return Action::pass;
  Result<std::string> target = BackendTarget(backends.front().url, req.query);
  if (!target.ok()) return Action::pass;
  std::vector<std::string> headers;
  headers.push_back(HeaderLine("X-Session-Id", fmt::format("{}", req.session_id)));
  headers.push_back(HeaderLine("X-Real-Ip", req.ip.String()));
  headers.push_back(HeaderLine("X-Real-Path", req.path));
  headers.push_back(HeaderLine("X-Real-Origin", req.origin));
  if (!req.user_agent.empty()) headers.push_back(HeaderLine("X-Real-Ua", req.user_agent));
  Result<long> status = Get(*target, headers, stop);
  if (!status.ok()) return Action::pass;
  return *status == 200 ? Action::allow : Action::deny;
}

}  // namespace vexa::core::ott::authorizer
