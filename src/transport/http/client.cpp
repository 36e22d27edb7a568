#include "transport/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/duration.h"

namespace vexa::transport::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle connections kept by one client across all hosts.
constexpr size_t kMaxIdleTotal = 64;
// Longest single wait in the transfer loop; phase changes are noticed at the latest then.
constexpr milliseconds kMaxPollWait{1000};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl sets OpenSSL up (its configuration included) as the program starts, on the main
// thread, rather than in the first request: requests run on worker threads that end and are
// joined, and what the set-up leaves with the thread that ran it must not go with them. Its
// clean-up at exit then comes after the statics made later, such as the worker pool.
const bool kGlobalReady = (GlobalInit(), true);

thread_local bool t_engine_thread = false;

// One sentinel per failure; a request's error wraps the sentinel of its failure, so that the
// failure can be told from the error without reading its text.
const Error& Sentinel(Failure f) {
  static const Error all[] = {
      Error("http request failed"),
      Error("connect time-out", ErrorKind::kTimeout),
      Error("TLS handshake time-out", ErrorKind::kTimeout),
      Error("response header time-out", ErrorKind::kTimeout),
      Error("idle time-out", ErrorKind::kTimeout),
      Error("deadline exceeded", ErrorKind::kTimeout),
      Error("request cancelled", ErrorKind::kCancelled),
      Error("response body too large"),
      Error("response headers too large"),
      Error("protocol not allowed", ErrorKind::kInvalid),
      Error("bad request", ErrorKind::kInvalid),
      Error("request on an HTTP engine thread", ErrorKind::kInvalid),
  };
  return all[static_cast<size_t>(f)];
}

Error Fail(Failure f, std::string text) {
  return Error::WrapText(std::move(text), Sentinel(f));
}

std::string D(milliseconds d) {
  return base::DurationString(d);
}

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool HasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Url NewUrl() {
  return Url(curl_url(), &curl_url_cleanup);
}

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A kept connection: a multi handle holding one easy handle's connection cache of size one, so
// that the next transfer on the same pair finds the connection of the previous one.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // scheme://host:port of the last request
  // Open sockets of its transfers with the order they were opened in, for telling when a
  // request's own connect is done.
  std::vector<std::pair<int, uint64_t>> sockets;
  uint64_t opened = 0;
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

// Sockets opened by a pair's transfers. libcurl keeps the close callback with the connection,
// which may outlive the request that opened it, so the callbacks are bound to the pair.
int OnSocket(void* user, curl_socket_t fd, curlsocktype) {
  auto* c = static_cast<Conn*>(user);
  c->sockets.emplace_back(fd, ++c->opened);
  return CURL_SOCKOPT_OK;
}

// A closed socket's number may come back for another connection: forget it first.
int OnClose(void* user, curl_socket_t fd) {
  std::erase_if(static_cast<Conn*>(user)->sockets, [fd](const auto& s) { return s.first == fd; });
  return close(fd);
}

struct Wake {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

}  // namespace

struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first; guarded by mu

  std::unique_ptr<Conn> Borrow(const std::string& key, std::chrono::seconds max_age) {
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      Clock::time_point now = Clock::now();
      // The most recently used connection is the likeliest to be still open at the far end.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (now - (*it)->last_used > max_age) {
          stale.push_back(std::move(*it));
        } else if (!found && (*it)->key == key) {
          found = std::move(*it);
        }
      }
      std::erase(idle, nullptr);
    }
    if (!found) found = std::make_unique<Conn>();
    found->key = key;
    return found;
  }

  void GiveBack(std::unique_ptr<Conn> c, size_t per_host) {
    std::unique_ptr<Conn> dropped;
    std::unique_ptr<Conn> extra;
    c->last_used = Clock::now();
    std::lock_guard lock(mu);
    if (per_host == 0) return;
    size_t same = std::count_if(idle.begin(), idle.end(), [&](const auto& i) { return i->key == c->key; });
    if (same >= per_host) {
      auto oldest = std::find_if(idle.begin(), idle.end(), [&](const auto& i) { return i->key == c->key; });
      dropped = std::move(*oldest);
      idle.erase(oldest);
    }
    if (idle.size() >= kMaxIdleTotal) {
      extra = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(c));
  }
};

// One request in flight: the libcurl transfer, its phase clocks and the body bytes on their
// way to the caller.
struct Exchange {
  Client* client = nullptr;
  std::unique_ptr<Conn> conn;
  curl_slist* list = nullptr;
  std::stop_token stop;
  std::optional<std::stop_callback<Wake>> wake;
  std::string where;  // host:port, for texts
  bool https = false;
  bool nobody = false;
  milliseconds deadline{0};
  uint64_t max_body = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Clock::time_point start;
  uint64_t opened_before = 0;  // sockets the pair had opened before this request
  bool tcp_up = false;
  Clock::time_point tcp_up_at;
  Clock::time_point redirected_at;  // start of the latest redirected request, if any
  bool redirected = false;
  int redirects = 0;

  // Response head, built by the header callback.
  Head head;
  size_t header_bytes = 0;
  bool saw_location = false;
  bool headers_done = false;

  // Body: bytes go straight into the caller's buffer `dst`; what does not fit waits in
  // `spill`, and while it waits the transfer is paused, so at most one delivery is held here.
  std::span<uint8_t> dst;
  size_t dst_len = 0;
  std::vector<uint8_t> spill;
  size_t spill_off = 0;
  bool paused = false;
  bool reading = false;
  uint64_t body_total = 0;
  Clock::time_point last_byte;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> fault;  // a limit or the stop ended the transfer
  bool closed = false;

  ~Exchange() { Finish(); }

  const Options& opt() const { return client->opt_; }

  int64_t Info(CURLINFO what) const {
    curl_off_t v = 0;
    curl_easy_getinfo(conn->easy, what, &v);
    return static_cast<int64_t>(v);
  }

  // The limit that has run out at `now`, if any; also the time of the next check.
  std::optional<Error> Check(Clock::time_point now, Clock::time_point* next) {
    *next = now + kMaxPollWait;
    auto due = [&](Clock::time_point at) {
      if (at < *next) *next = at;
      return now >= at;
    };
    if (stop.stop_requested()) return Sentinel(Failure::kCancelled);
    if (deadline.count() > 0 && due(start + deadline))
      return Fail(Failure::kDeadline,
                  fmt::format("deadline exceeded: no complete answer from {} within {}", where, D(deadline)));
    const Options& o = opt();
    if (!headers_done) {
      int64_t pre = Info(CURLINFO_PRETRANSFER_TIME_T);
      if (redirected || pre > 0) {
        Clock::time_point sent = redirected ? redirected_at : start + std::chrono::microseconds(pre);
        if (o.header_timeout.count() > 0 && due(sent + o.header_timeout))
          return Fail(Failure::kHeaderTimeout,
                      fmt::format("response header time-out: no response from {} within {}", where,
                                  D(o.header_timeout)));
        return std::nullopt;
      }
      if (!tcp_up) {
        // libcurl reports the connect time only once TLS is up too: ask the sockets themselves.
        for (auto [fd, n] : conn->sockets) {
          if (n <= opened_before) continue;  // a kept connection's, not this request's
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            tcp_up = true;
            tcp_up_at = now;
            break;
          }
        }
      }
      if (!tcp_up) {
        if (o.connect_timeout.count() > 0 && due(start + o.connect_timeout))
          return Fail(Failure::kConnectTimeout, fmt::format("connect time-out: no connection to {} within {}",
                                                            where, D(o.connect_timeout)));
        return std::nullopt;
      }
      if (https && o.tls_handshake_timeout.count() > 0 && due(tcp_up_at + o.tls_handshake_timeout))
        return Fail(Failure::kTlsTimeout,
                    fmt::format("TLS handshake time-out: no handshake with {} within {}", where,
                                D(o.tls_handshake_timeout)));
      return std::nullopt;
    }
    if (reading && o.idle_timeout.count() > 0 && due(last_byte + o.idle_timeout))
      return Fail(Failure::kIdleTimeout,
                  fmt::format("idle time-out: no data from {} for {}", where, D(o.idle_timeout)));
    return std::nullopt;
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(conn->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == conn->easy) {
        finished = true;
        result = m->data.result;
        if (result == CURLE_OK && !headers_done) {
          // A redirect that was not followed after all: its answer is the response.
          long code = 0;
          curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &code);
          Settle(code);
        }
      }
    }
  }

  // Runs the transfer until `done()`, its end, or a limit.
  template <class F>
  void Pump(F done) {
    while (!finished && !fault && !done()) {
      Clock::time_point next;
      if (auto f = Check(Clock::now(), &next)) {
        fault = *f;
        return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn->multi, &running);
      Collect();
      if (mc != CURLM_OK) {
        fault = Error::WrapText(curl_multi_strerror(mc), Error(curl_multi_strerror(mc)));
        return;
      }
      if (finished || fault || done()) return;
      if (auto f = Check(Clock::now(), &next)) {
        fault = *f;
        return;
      }
      auto wait = std::chrono::ceil<milliseconds>(next - Clock::now());
      wait = std::clamp(wait, milliseconds(1), kMaxPollWait);
      curl_multi_poll(conn->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // The failure that ended the transfer, when it did not end well.
  std::optional<Error> Failed() const {
    if (fault) return fault;
    if (!finished || result == CURLE_OK) return std::nullopt;
    std::string reason = curl_easy_strerror(result);
    std::string text = errbuf[0] ? std::string(errbuf) : reason;
    if (result == CURLE_OPERATION_TIMEDOUT)
      return Fail(Failure::kConnectTimeout, fmt::format("connect time-out: {}", text));
    if (result == CURLE_UNSUPPORTED_PROTOCOL)
      return Fail(Failure::kProtocol, fmt::format("protocol not allowed: {}", text));
    return Error::WrapText(std::move(text), Error(std::move(reason)));
  }

  // Called at the blank line that ends a block of response headers.
  bool EndOfHeaders() {
    long code = 0;
    curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;  // an interim answer; the real one follows
    if (opt().max_redirects > 0 && code >= 300 && code < 400 && saw_location &&
        redirects < opt().max_redirects) {
      ++redirects;
      redirected = true;
      redirected_at = Clock::now();
      return true;
    }
    return Settle(code);
  }

  // The answer's head is complete: its status is `code`.
  bool Settle(long code) {
    headers_done = true;
    last_byte = Clock::now();
    head.status = static_cast<int>(code);
    char* url = nullptr;
    if (curl_easy_getinfo(conn->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    std::string_view cl = head.Get("Content-Length");
    int64_t n = -1;
    if (!cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) n = -1;
    }
    head.content_length = n;
    bool bodiless = nobody || code == 204 || code == 304;
    if (max_body > 0 && !bodiless && n > 0 && static_cast<uint64_t>(n) > max_body) {
      fault = Fail(Failure::kBodyTooLarge,
                   fmt::format("response body too large: {} declares {} bytes, more than the {} allowed",
                               where, n, max_body));
      return false;
    }
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * count;
    if (ex->headers_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      ex->head.headers.clear();
      ex->header_bytes = 0;
      ex->saw_location = false;
      auto sp = line.find(' ');
      ex->head.status_line = std::string(Trim(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
    }
    ex->header_bytes += len;
    size_t max = ex->opt().max_header_bytes;
    if (max > 0 && ex->header_bytes > max) {
      ex->fault = Fail(Failure::kHeadersTooLarge,
                       fmt::format("response headers too large: {} sent more than {} bytes", ex->where, max));
      return 0;
    }
    std::string_view text = Trim(line);
    if (text.empty()) return ex->EndOfHeaders() ? len : 0;
    if (line.starts_with("HTTP/")) return len;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = Trim(text.substr(0, colon));
    if (IEq(name, "Location")) ex->saw_location = true;
    ex->head.headers.push_back({std::string(name), std::string(Trim(text.substr(colon + 1)))});
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * count;
    if (!ex->headers_done) ex->headers_done = true;  // a body without a header block ending first
    if (len == 0) return 0;
    if (ex->spill_off < ex->spill.size() || ex->dst_len == ex->dst.size()) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (ex->max_body > 0 && ex->body_total + len > ex->max_body) {
      ex->fault =
          Fail(Failure::kBodyTooLarge,
               fmt::format("response body too large: {} sent more than {} bytes", ex->where, ex->max_body));
      return 0;
    }
    size_t fit = std::min(len, ex->dst.size() - ex->dst_len);
    std::memcpy(ex->dst.data() + ex->dst_len, data, fit);
    ex->dst_len += fit;
    if (fit < len) {
      ex->spill.assign(reinterpret_cast<uint8_t*>(data) + fit, reinterpret_cast<uint8_t*>(data) + len);
      ex->spill_off = 0;
    }
    ex->body_total += len;
    ex->last_byte = Clock::now();
    return len;
  }

  Result<size_t> Read(std::span<uint8_t> into) {
    if (closed) return Error("http response: read after close", ErrorKind::kInvalid);
    if (into.empty()) return Error("http response: read into an empty buffer", ErrorKind::kInvalid);
    if (spill_off < spill.size()) {
      size_t n = std::min(into.size(), spill.size() - spill_off);
      std::memcpy(into.data(), spill.data() + spill_off, n);
      spill_off += n;
      if (spill_off == spill.size()) {
        spill.clear();
        spill_off = 0;
      }
      return n;
    }
    if (auto f = Failed()) return *f;
    if (finished) return size_t{0};
    dst = into;
    dst_len = 0;
    reading = true;
    last_byte = Clock::now();
    if (paused) {
      paused = false;
      curl_easy_pause(conn->easy, CURLPAUSE_CONT);  // may deliver at once
    }
    Pump([this] { return dst_len > 0; });
    size_t got = dst_len;
    dst = {};
    dst_len = 0;
    reading = false;
    if (got > 0) return got;  // a failure right after these bytes shows on the next read
    if (auto f = Failed()) return *f;
    return size_t{0};
  }

  // Releases the transfer; a finished one leaves its connection for the next request.
  void Finish() {
    if (closed) return;
    closed = true;
    wake.reset();
    if (!conn) return;
    bool clean = finished && result == CURLE_OK && !fault;
    curl_multi_remove_handle(conn->multi, conn->easy);
    curl_easy_setopt(conn->easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    list = nullptr;
    if (clean) {
      client->pool_->GiveBack(std::move(conn), opt().max_idle_per_host);
    } else {
      conn.reset();  // closes a connection left in the middle of an answer
    }
  }
};

// ---- Head, Response ----

std::string_view Head::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (IEq(h.name, name)) return h.value;
  }
  return {};
}

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Result<size_t> Response::Read(std::span<uint8_t> into) {
  if (!ex_) return Error("http response: no body", ErrorKind::kInvalid);
  return ex_->Read(into);
}

Result<std::string> Response::ReadAll() {
  std::string out;
  constexpr size_t kStep = 64 * 1024;
  if (content_length > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(content_length, 64 << 20)));
  for (;;) {
    size_t old = out.size();
    out.resize(old + kStep);
    Result<size_t> n = Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + old, kStep));
    if (!n.ok()) return n.error();
    out.resize(old + *n);
    if (*n == 0) return out;
  }
}

void Response::Close() {
  if (ex_) ex_->Finish();
}

// ---- Client ----

Client::Client(Options options) : opt_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

Client::~Client() = default;

Result<Response> Client::Open(const Request& req, std::stop_token stop) {
  if (t_engine_thread)
    return Fail(
        Failure::kEngineThread,
        "request on an HTTP engine thread: refused, it would hold up the connections the thread serves");
  if (stop.stop_requested()) return Sentinel(Failure::kCancelled);

  Url u = NewUrl();
  if (!u) return Error("http client: out of memory");
  if (CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK)
    return Fail(Failure::kBadRequest,
                fmt::format("bad request: URL \"{}\": {}", req.url, curl_url_strerror(rc)));
  std::string scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return Fail(Failure::kProtocol,
                fmt::format("protocol not allowed: \"{}\" (only http and https are spoken)", scheme));
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if (host.empty())
    return Fail(Failure::kBadRequest, fmt::format("bad request: URL \"{}\" names no host", req.url));
  std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!IsToken(req.method))
    return Fail(Failure::kBadRequest, fmt::format("bad request: method \"{}\"", req.method));
  for (const Header& h : req.headers) {
    if (!IsToken(h.name) || HasControl(h.value))
      return Fail(Failure::kBadRequest, fmt::format("bad request: invalid header field \"{}\"", h.name));
  }

  auto ex = std::make_unique<Exchange>();
  ex->client = this;
  ex->stop = stop;
  ex->where = host + ":" + port;
  ex->https = scheme == "https";
  ex->deadline = req.deadline;
  ex->max_body = req.max_body;
  ex->nobody = req.method == "HEAD";
  ex->conn = pool_->Borrow(scheme + "://" + Lower(host) + ":" + port, opt_.idle_connection_timeout);
  if (!ex->conn->multi || !ex->conn->easy) {
    ex->conn.reset();
    return Error("http client: out of memory");
  }

  for (const Header& h : req.headers) {
    // libcurl drops a header whose value is blank; "Name;" is its way to send an empty value.
    std::string line = Trim(h.value).empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(ex->list, line.c_str());
    if (!next) return Error("http client: out of memory");
    ex->list = next;
  }
  // The body goes out with the request, without waiting for a 100 Continue first.
  if (curl_slist* next = curl_slist_append(ex->list, "Expect:")) ex->list = next;

  CURL* e = ex->conn->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opt_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt_.max_redirects));
  }
  if (req.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  // A backstop only: the transfer loop's own clocks end a slow connect first, with a clearer text.
  if (opt_.connect_timeout.count() > 0) {
    auto backstop = opt_.connect_timeout + opt_.tls_handshake_timeout + std::chrono::seconds(1);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt_.keep_alive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt_.idle_connection_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(opt_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (!opt_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt_.user_agent.c_str());
  if (!opt_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt_.ca_file.c_str());
  if (!opt_.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opt_.ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->list);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, ex->conn.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &OnClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, ex->conn.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.empty() ? "" : req.body.data());
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  ex->opened_before = ex->conn->opened;
  ex->start = Clock::now();
  if (curl_multi_add_handle(ex->conn->multi, e) != CURLM_OK)
    return Error("http client: cannot start the transfer");
  ex->wake.emplace(stop, Wake{ex->conn->multi});
  Exchange* x = ex.get();
  x->Pump([x] { return x->headers_done; });
  if (auto f = x->Failed()) return *f;
  if (!x->headers_done) return Error(fmt::format("no response from {}", x->where));

  Response r;
  static_cast<Head&>(r) = std::move(x->head);
  r.ex_ = std::move(ex);
  return r;
}

Result<Reply> Client::Fetch(const Request& req, std::stop_token stop) {
  Result<Response> r = Open(req, stop);
  if (!r.ok()) return r.error();
  Result<std::string> body = r->ReadAll();
  if (!body.ok()) return body.error();
  r->Close();
  Reply out;
  static_cast<Head&>(out) = std::move(static_cast<Head&>(*r));
  out.body = std::move(*body);
  return out;
}

// ---- failures ----

Failure FailureOf(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    for (size_t f = 1; f <= static_cast<size_t>(Failure::kEngineThread); ++f) {
      // Copies of an error share its text, so the same address means the same sentinel.
      if (&c->Text() == &Sentinel(static_cast<Failure>(f)).Text()) return static_cast<Failure>(f);
    }
  }
  return Failure::kOther;
}

const std::string& Reason(const Error& e) {
  const Error* c = &e;
  while (c->Cause() != nullptr) c = c->Cause();
  return c->Text();
}

// ---- engine threads ----

EngineThreadMark::EngineThreadMark() : was_(t_engine_thread) {
  t_engine_thread = true;
}

EngineThreadMark::~EngineThreadMark() {
  t_engine_thread = was_;
}

bool OnEngineThread() {
  return t_engine_thread;
}

// ---- URLs ----

namespace {

Result<Url> ParseBase(std::string_view base) {
  Url u = NewUrl();
  if (!u) return Error("cannot create a URL");
  std::string text(base);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Error(fmt::format("address \"{}\": {}", base, curl_url_strerror(rc)));
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return Error(fmt::format("address \"{}\": not an http or https address", base));
  return u;
}

}  // namespace

Status CheckBaseUrl(std::string_view base) {
  Result<Url> u = ParseBase(base);
  if (!u.ok()) return u.error();
  return Ok();
}

Result<std::string> JoinUrl(std::string_view base, std::string_view target) {
  Result<Url> parsed = ParseBase(base);
  if (!parsed.ok()) return parsed.error();
  CURLU* u = parsed->get();
  Error bad = Fail(Failure::kBadRequest, "bad request: the target does not stay on the server");
  std::string path = UrlPart(u, CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto q = target.find('?');
  path += target.substr(0, q);
  std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_QUERY, q == std::string_view::npos ? nullptr : query.c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return bad;
  // Read the whole text back as a request would, and compare who it names.
  std::string whole = UrlPart(u, CURLUPART_URL);
  Url check = NewUrl();
  if (!check || curl_url_set(check.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return bad;
  for (CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST, CURLUPART_PORT}) {
    if (UrlPart(check.get(), part) != UrlPart(u, part)) return bad;
  }
  return whole;
}

}  // namespace vexa::transport::http
