/*
 * Drives one RTSP session over a TCP control connection. Start dials and runs OPTIONS and
 * DESCRIBE. Setup asks the transport for a Transport value before each SETUP. Play sends PLAY,
 * gives the transport a Watch wrapped around the caller's handler, and loops in run until the stop
 * token, Close, a transport end, a failed keep-alive or the no-data limit. Every request goes
 * through roundTrip under exchangeMu_, which keeps CSeq, authorization and session in step; once
 * the TCP transport plays, its reading task supplies the answers. The transport reports its end
 * through endPlay, and run waits for that on endCv_.
 */
#include "rtsp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cmath>

#include "rtsp/transport_tcp.h"
#include "rtsp/transport_udp.h"

namespace vexa::rtsp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 5s;
constexpr auto kDefaultKeepAlive = 30s;
constexpr auto kMaxTeardownWait = 2s;
constexpr uint16_t kDefaultPort = 554;

Error ClientClosed() {
  return Error("client closed");
}

// The duration in the compact unit form: 10s, 1.5s, 2m0s, 250ms.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto trimmed = [](int64_t whole, int64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}d}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  // Below one second a single unit is used, with the fraction trimmed: 150000000 ns gives
  // trimmed(150, 0, 6) = "150", so "150ms", the text run reports for a NoDataTimeout of 150 ms.
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trimmed(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + trimmed(ns / 1000000, ns % 1000000, 6) + "ms";
  // From one second up, minutes show only when non-zero or when hours show, and seconds always
  // show. 120 s gives m = 2 and secNs = 0, so "2m0s". 1.5 s gives trimmed(1, 500000000, 9); the
  // fraction loses its trailing zeros and the result is "1.5s".
  const int64_t h = ns / 3600000000000LL;
  const int64_t m = ns / 60000000000LL % 60;
  const int64_t secNs = ns % 60000000000LL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += trimmed(secNs / 1000000000, secNs % 1000000000, 9) + "s";
  return out;
}

// Works on a copy, so the caller's URL keeps its user and password; the result is what goes on the
// request line and what RTP-Info urls are compared against.
std::string WithoutUserinfo(const boost::urls::url& u) {
  boost::urls::url c = u;
  c.remove_userinfo();
  return std::string(c.buffer());
}

// Which set-up media an RTP-Info url= names: the same URL, the same path, or a relative value
// that ends the track URL.
std::optional<int> MatchTrack(const std::map<int, boost::urls::url>& tracks, std::string_view value) {
  // First tier: an exact match on the whole URL without credentials, so an echoed
  // presentation-based url= matches although the client's copy holds a user and password.
  for (const auto& [id, url] : tracks)
    if (WithoutUserinfo(url) == value) return id;
  if (auto parsed = boost::urls::parse_uri(value); parsed) {
    for (const auto& [id, url] : tracks)
      if (url.encoded_path() == parsed->encoded_path() && url.encoded_query() == parsed->encoded_query())
        return id;
    return std::nullopt;
  }
  // Third tier, for relative values: the track URL must end with the value at a path boundary.
  // "trackID=2" matches .../live/trackID=2, but "ID=2" does not, because the character before it
  // is 'k', not '/'.
  for (const auto& [id, url] : tracks) {
    const std::string s = WithoutUserinfo(url);
    if (!value.empty() && s.size() > value.size() && s.ends_with(value) &&
        (value.front() == '/' || s[s.size() - value.size() - 1] == '/'))
      return id;
  }
  return std::nullopt;
}

}  // namespace

// Forwards packets to the caller's handler and notes when RTP last came.
class Client::Watch : public MediaHandler {
 public:
  // last_ starts at construction, so the no-data limit counts from the start of Play even before
  // any RTP. The time is kept as a tick count in an atomic because reading tasks write it while
  // run reads it.
  explicit Watch(MediaHandler& inner) : inner_(inner), last_(Clock::now().time_since_epoch().count()) {}
  void OnRTCP(int mediaId, std::span<const uint8_t> packet) override { inner_.OnRTCP(mediaId, packet); }
  void OnRTP(int mediaId, std::span<const uint8_t> packet) override {
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    inner_.OnRTP(mediaId, packet);
  }
  Clock::time_point Last() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  MediaHandler& inner_;
  std::atomic<Clock::rep> last_;
};

Client::Client() = default;

Client::~Client() {
  Close();
  // The transport's tasks call back into this client: they end before any member goes.
  transport_.reset();
}

std::chrono::nanoseconds Client::requestTimeout() const {
  return RequestTimeout > 0ns ? RequestTimeout : std::chrono::nanoseconds(kDefaultTimeout);
}

// The explicit interval wins. Otherwise the period is half the Session timeout in seconds, so
// timeout=20 gives 20 * 500 ms = 10 s. Without either, it is 30 s.
std::chrono::nanoseconds Client::KeepAlivePeriod() const {
  if (KeepAliveInterval > 0ns) return KeepAliveInterval;
  if (sessionTimeout_) return std::chrono::milliseconds(int64_t{*sessionTimeout_} * 500);
  return kDefaultKeepAlive;
}

Client::Stats Client::stats() const {
  Stats s;
  if (udp_ != nullptr) s.foreignDatagrams = udp_->stats().foreignDatagrams;
  s.keepAlives = keepAlives_.load(std::memory_order_relaxed);
  return s;
}

// A failed dial leaves conn_ empty and closed_ unset, so Start may be called again and dials anew.
Status Client::Start(std::stop_token ctx) {
  if (closed_.load() || conn_) return ClientClosed();
  session_.clear();
  if (ConnectTimeout <= 0ns) ConnectTimeout = kDefaultTimeout;
  if (RequestTimeout <= 0ns) RequestTimeout = kDefaultTimeout;

  std::string host;
  if (URL.host_type() == boost::urls::host_type::ipv6)
    host = URL.host_ipv6_address().to_string();
  else
    host = URL.host();
  const uint16_t port = URL.has_port() ? URL.port_number() : kDefaultPort;
  Result<std::unique_ptr<TcpConn>> conn = TcpConn::Dial(host, port, ConnectTimeout, ctx);
  if (!conn) return conn.error();
  {
    // conn_ is published under closeMu_, so a concurrent Close sees either no connection or a
    // complete one.
    std::lock_guard lock(closeMu_);
    conn_ = std::move(*conn);
  }
  br_ = std::make_unique<BufferedReader>(*conn_, 4096);
  if (UseTCP) {
    auto t = std::make_unique<TransportTCP>(*br_);
    tcp_ = t.get();
    transport_ = std::move(t);
  } else {
    auto t = std::make_unique<TransportUDP>(conn_->Peer(), PickUdpPort);
    udp_ = t.get();
    transport_ = std::move(t);
  }
  // Close may have run while connecting; it found no connection to shut down.
  if (closed_.load()) {
    conn_->Shutdown();
    return ClientClosed();
  }

  if (Result<Response> r = Do(ctx, "OPTIONS", URL); !r) return r.error();
  Result<Response> desc = Do(ctx, "DESCRIBE", URL, {{"Accept", "application/sdp"}});
  if (!desc) return desc.error();

  boost::urls::url base = URL;
  // Track control URLs resolve against Content-Base when the server sends it, else against the
  // presentation URL.
  if (std::optional<std::string_view> cb = desc->Header.Get("content-base")) {
    auto parsed = boost::urls::parse_uri(*cb);
    if (!parsed)
      return Error::Wrap("invalid content-base", Error(parsed.error().message(), ErrorKind::kInvalid));
    base = *parsed;
  }
  Result<std::vector<SdpItem>> items = ParseSDP(base, desc->Body);
  if (!items) return Error::Wrap("invalid sdp", items.error());
  sdp_ = std::move(*items);
  return Ok();
}

Status Client::Setup(std::stop_token ctx, int mediaId, const boost::urls::url& track) {
  if (closed_.load() || !conn_) return ClientClosed();
  // The transport reserves its channels or UDP ports first; if that fails, no SETUP is sent.
  Result<std::string> th = transport_->Setup(mediaId);
  if (!th) return th.error();
  Result<Response> r = Do(ctx, "SETUP", track, {{"Transport", *th}});
  if (!r) return r.error();
  // Recorded only after a 200 answer, so RTP-Info matching in Play knows just the tracks the
  // server accepted.
  tracks_[mediaId] = track;
  std::lock_guard lock(exchangeMu_);  // Close reads the session from another task
  // Only the first answer's Session is taken; later SETUPs send it back through roundTrip rather
  // than replacing it.
  if (session_.empty()) {
    if (std::optional<std::string_view> s = r->Header.Get("session")) {
      SessionHeader sh = ParseSessionHeader(*s);
      session_ = sh.id;
      sessionTimeout_ = sh.timeout;
    }
  }
  return Ok();
}

Result<Response> Client::Do(std::stop_token ctx, const std::string& method, const boost::urls::url& url,
                            std::map<std::string, std::string> extra) {
  std::lock_guard lock(exchangeMu_);
  Result<Response> r = roundTrip(ctx, method, url, extra, Clock::now() + requestTimeout());
  if (!r) return r;
  // Any status but 200, including a second 401, becomes an error with the status line text, such
  // as "404 Not Found".
  if (r->StatusCode != 200) return Error(r->Status);
  return r;
}

Result<Response> Client::roundTrip(std::stop_token ctx, const std::string& method,
                                   const boost::urls::url& url,
                                   const std::map<std::string, std::string>& extra,
                                   Clock::time_point deadline) {
  bool retried = false;
  for (;;) {
    // Each pass builds Authorization anew from the current auth_, so the retried request answers
    // the challenge just received.
    Request req{method, WithoutUserinfo(url), extra};
    const std::string authorization = auth_ ? auth_->Header(method, req.URL) : std::string();
    // Every pass takes a fresh CSeq, so a retried DESCRIBE carries a higher number than the
    // refused one.
    const int cseq = ++cseq_;
    // While the TCP transport plays, its reading task owns the socket's input, so it is told an
    // answer is due before the request goes out.
    if (tcp_ != nullptr && tcp_->Playing()) tcp_->ExpectResponse();
    Status st = conn_->Write(EncodeRequest(req, UserAgent, cseq, session_, authorization), deadline, ctx);
    Result<Response> resp = st ? readAnswer(cseq, deadline, ctx) : Result<Response>(st.error());
    if (!resp) {
      // A stopped token is reported as cancellation whatever the read returned. The connection
      // stays open, and the late answer is later skipped by CSeq in readAnswer.
      if (ctx.stop_requested()) return Error("context canceled", ErrorKind::kCancelled);
      if (resp.error().Is(ErrorKind::kTimeout)) {
        // After a timeout the connection is shut down, so later exchanges and Close's TEARDOWN,
        // which checks IsShutdown, do not wait on it again.
        conn_->Shutdown();
        return Error("response timeout", ErrorKind::kTimeout);
      }
      return resp.error();
    }
    if (resp->StatusCode == 401 && !retried) {
      std::string challenge;
      // Every WWW-Authenticate value is joined with ", " so NewAuth sees all offered schemes; a
      // 401 with none is returned as it is.
      for (const auto& [name, value] : resp->Header.Fields()) {
        if (!EqualFold(name, "www-authenticate") || value.empty()) continue;
        if (!challenge.empty()) challenge += ", ";
        challenge += value;
      }
      if (!challenge.empty()) {
        auth_ = NewAuth(URL, challenge);
        retried = true;
        continue;
      }
    }
    return resp;
  }
}

Result<Response> Client::readAnswer(int cseq, Clock::time_point deadline, std::stop_token ctx) {
  if (tcp_ != nullptr && tcp_->Playing()) return tcp_->AwaitResponse(cseq, deadline, ctx);
  conn_->SetReadDeadline(deadline, ctx);
  struct Reset {
    TcpConn& c;
    ~Reset() { c.SetReadDeadline(Clock::time_point::max()); }
  } reset{*conn_};
  // Interleaved data that comes before the answer (a server that starts sending early) is
  // not ours to deliver yet, and the late answer of an exchange that was cancelled is stale:
  // both are passed over.
  std::vector<uint8_t> skip;
  for (;;) {
    Result<std::span<const uint8_t>> first = br_->Peek(1);
    if (!first) return first.error().Is(ErrorKind::kEof) ? UnexpectedEof() : first.error();
    Result<Response> resp = Error("");
    if ((*first)[0] == '$') {
      if (skip.empty()) skip.resize(kInterleavedBufferSize);
      auto item = ReadInterleaved(*br_, skip);
      if (!item) return item.error();
      if (!std::holds_alternative<Response>(*item)) continue;
      resp = std::get<Response>(std::move(*item));
    } else {
      resp = ReadResponse(*br_);
      if (!resp) return resp;
    }
    // An answer without CSeq, or with this CSeq or higher, is returned; a lower one belongs to an
    // earlier, abandoned exchange.
    if (std::optional<int> n = CSeqOf(*resp); n && *n < cseq) continue;
    return resp;
  }
}

Status Client::ping(std::stop_token ctx) {
  // ping holds exchangeMu_ across both tries, so no other exchange slips in between the refusal
  // and the OPTIONS.
  std::lock_guard lock(exchangeMu_);
  const auto deadline = Clock::now() + requestTimeout();
  Result<Response> r = roundTrip(ctx, pingOptions_ ? "OPTIONS" : "GET_PARAMETER", URL, {}, deadline);
  // A 405 or 501 switches to OPTIONS for this and every later keep-alive; the OPTIONS try shares
  // the first try's deadline.
  if (r && !pingOptions_ && (r->StatusCode == 405 || r->StatusCode == 501)) {
    pingOptions_ = true;
    r = roundTrip(ctx, "OPTIONS", URL, {}, deadline);
  }
  if (!r) return r.error();
  if (r->StatusCode != 200) return Error(r->Status);
  keepAlives_.fetch_add(1, std::memory_order_relaxed);
  return Ok();
}

void Client::endPlay(std::optional<Error> err) {
  std::lock_guard lock(endMu_);
  // The first end wins, and a later report, even with an error, does not replace it. An empty
  // inner optional means a clean end.
  if (!ended_) ended_ = std::move(err);
  endCv_.notify_all();
}

Status Client::Play(std::stop_token ctx, MediaHandler& handler) {
  if (closed_.load() || !conn_) return ClientClosed();
  Result<Response> r = Do(ctx, "PLAY", URL, {{"Range", "npt=0.000-"}});
  if (!r) return r.error();

  std::vector<MediaHandler::RtpInfo> info;
  if (std::optional<std::string_view> v = r->Header.Get("rtp-info")) {
    for (const RtpInfoEntry& e : ParseRtpInfo(*v)) {
      std::optional<int> id = MatchTrack(tracks_, e.url);
      // With a single set-up track, an entry with an empty url is taken to be that track; entries
      // matching no track are left out.
      if (!id && tracks_.size() == 1 && e.url.empty()) id = tracks_.begin()->first;
      if (id) info.push_back({*id, e.seq, e.rtptime});
    }
  }
  // OnPlay runs before the transport starts, so the handler sees RTP-Info before any packet.
  handler.OnPlay(info);

  watch_ = std::make_unique<Watch>(handler);
  {
    // In TCP mode the reading task takes the connection over; exchanges then wait for it.
    std::lock_guard lock(exchangeMu_);
    transport_->Play(*watch_, [this](std::optional<Error> err) { endPlay(std::move(err)); });
  }

  Status st = run(ctx);
  Close();
  // Close may have come from a handler, on a reading task it could not wait for: the handler
  // is the caller's, so every task is done with it before Play returns.
  transport_->Close();
  return st;
}

Status Client::run(std::stop_token ctx) {
  auto nextPing = Clock::now() + KeepAlivePeriod();
  for (;;) {
    // With NoDataTimeout 150 ms and the last RTP at t, the wait ends by t + 150 ms unless a ping
    // is due earlier; zero or less disables the limit.
    const auto noDataAt = NoDataTimeout > 0ns ? watch_->Last() + NoDataTimeout : Clock::time_point::max();
    std::optional<std::optional<Error>> ended;
    {
      std::unique_lock lock(endMu_);
      endCv_.wait_until(lock, ctx, std::min(nextPing, noDataAt),
                        [&] { return ended_.has_value() || closed_; });
      ended = ended_;
    }
    if (ctx.stop_requested()) {
      Close();
      return Ok();
    }
    if (ended) {
      Close();
      if (*ended) return **ended;
      return Ok();
    }
    if (closed_.load()) return Ok();
    const auto now = Clock::now();
    if (NoDataTimeout > 0ns && now - watch_->Last() >= NoDataTimeout) {
      Close();
      return Error(fmt::format("no data for {}", FormatDuration(NoDataTimeout)), ErrorKind::kTimeout);
    }
    if (now >= nextPing) {
      if (Status st = ping(ctx); !st) {
        std::optional<Error> cause;
        {
          // A transport that failed meanwhile names the cause better than the keep-alive.
          std::lock_guard lock(endMu_);
          if (ended_ && *ended_) cause = **ended_;
        }
        Close();
        if (ctx.stop_requested()) return Ok();
        return cause ? *cause : st;
      }
      nextPing = Clock::now() + KeepAlivePeriod();
    }
  }
}

void Client::Close() {
  std::lock_guard closeLock(closeMu_);
  // Only the first call gets past exchange; closeMu_ makes a concurrent second caller wait until
  // the first has finished.
  if (closed_.exchange(true)) return;
  {
    // Notifying under endMu_ keeps run from missing the wake-up between its predicate check and
    // its wait.
    std::lock_guard lock(endMu_);
    endCv_.notify_all();
  }
  if (!conn_) return;
  if (!conn_->IsShutdown()) {
    // Best effort: a server with a session limit frees the session at once. An exchange still
    // running on another task has the connection; then the TEARDOWN is skipped.
    const auto wait = std::min<std::chrono::nanoseconds>(requestTimeout(), kMaxTeardownWait);
    // The TEARDOWN wait is min(RequestTimeout, 2 s): 5 s gives 2 s, and 300 ms gives 300 ms. The
    // same bound covers both the lock wait and the exchange, and the empty stop token lets nothing
    // cancel it early.
    if (exchangeMu_.try_lock_until(Clock::now() + wait)) {
      std::lock_guard lock(exchangeMu_, std::adopt_lock);
      if (!session_.empty() && !conn_->IsShutdown())
        (void)roundTrip({}, "TEARDOWN", URL, {}, Clock::now() + wait);
    }
  }
  conn_->Shutdown();
  if (transport_) transport_->Close();
}

}  // namespace vexa::rtsp
