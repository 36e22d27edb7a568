// The HTTP engine on Beast: listeners (plain and TLS), the accept loop with its connection limit,
// one event loop per engine thread, one connection object per socket that stays on one loop (at
// most one write in flight), time limits,
// streamed bodies, graceful shutdown. The only translation unit of the framework that includes
// Beast and Asio.

#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "core/server/web/app.h"
#include "transport/http/chunked.h"
#include "transport/http/client.h"

namespace vexa::core::server::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using transport::http::AppendChunkSize;
using transport::http::kChunkedBodyEnd;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string PeerIp(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// The Date value, formatted once per second per thread.
const std::string& DateNow() {
  thread_local std::string text;
  thread_local std::time_t last = -1;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != last) {
    text = HttpDate(now);
    last = secs;
  }
  return text;
}

bool IsHopHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"content-length", "transfer-encoding", "connection", "date",
                                                "keep-alive"};
  for (auto n : kNames) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

void AppendDecimal(std::string& out, uint64_t v) {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  (void)ec;
  out.append(text, end);
}

bool StatusHasBody(int code) {
  return code >= 200 && code != 204 && code != 304;
}

// Status and text for a request the parser refused.
int ParseErrorStatus(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Checks a request whose header has been read, before its body is: 0 when the body may be
// read, else the status to refuse it with. A Transfer-Encoding that does not end in "chunked"
// leaves the body's length unknown; reading such a request as empty would take its body for
// the next request. The body limit of the request's route replaces the largest one, under
// which the header was read.
int CheckBeforeBody(http::request_parser<http::string_body>& parser, const App& app) {
  const auto& req = parser.get();
  if (req.find(http::field::transfer_encoding) != req.end() && !parser.chunked()) return 400;
  size_t limit = app.BodyLimit(req.method_string(), req.target());
  if (auto length = parser.content_length(); length && *length > limit) return 413;
  parser.body_limit(limit);
  return 0;
}

template <class Body>
void PutHeaders(http::response<Body>& msg, const ResponseData& res, unsigned version, bool keep) {
  msg.version(version);
  msg.result(static_cast<unsigned>(res.status));
  // The engine's own table lacks a few newer codes (425 Too Early); the status line takes our
  // reason phrase for every code.
  if (std::string_view reason = StatusText(res.status); !reason.empty()) msg.reason(reason);
  for (const auto& h : res.headers) {
    if (IsHopHeader(h.name) || h.name.empty()) continue;
    // Header injection: a value with a line break would split the answer.
    if (h.value.find_first_of("\r\n") != std::string::npos) continue;
    msg.insert(h.name, h.value);
  }
  msg.set(http::field::date, DateNow());
  msg.keep_alive(keep);
}

// The status line and headers of an HTTP/1.1 answer as PutHeaders gives them, without the
// blank line that ends them: the answer's own headers in order, then Date and, when the
// connection ends, "Connection: close".
void AppendHead(std::string& out, const ResponseData& res, bool keep) {
  out.append("HTTP/1.1 ");
  AppendDecimal(out, static_cast<unsigned>(res.status));
  out.push_back(' ');
  std::string_view reason = StatusText(res.status);
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason);
  out.append("\r\n");
  for (const auto& h : res.headers) {
    if (IsHopHeader(h.name) || h.name.empty()) continue;
    if (h.value.find_first_of("\r\n") != std::string::npos) continue;
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  out.append("Date: ");
  out.append(DateNow());
  out.append("\r\n");
  if (!keep) out.append("Connection: close\r\n");
}

// A complete answer with a plain body.
std::shared_ptr<http::response<http::string_body>> MakeResponse(ResponseData&& res, unsigned version,
                                                                bool keep, bool head) {
  auto msg = std::make_shared<http::response<http::string_body>>();
  PutHeaders(*msg, res, version, keep);
  if (!StatusHasBody(res.status)) return msg;
  if (head) {
    msg->content_length(res.body.size());
  } else {
    msg->body() = std::move(res.body);
    msg->prepare_payload();
  }
  return msg;
}

ResponseData PlainAnswer(int code, std::string_view text) {
  ResponseData res;
  res.status = code;
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  res.body = std::string(text.empty() ? StatusText(code) : text);
  return res;
}

RequestData ToRequestData(http::request<http::string_body>&& req) {
  RequestData data;
  data.method = std::string(req.method_string());
  data.target = std::string(req.target());
  data.headers.reserve(static_cast<size_t>(std::distance(req.begin(), req.end())));
  for (const auto& f : req) data.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  data.body = std::move(req.body());
  return data;
}

// A server context that speaks TLS 1.2 or later only, whatever the system's defaults allow.
std::shared_ptr<ssl::context> NewServerContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

vexa::Status LoadTls(ssl::context& ctx, const TlsFiles& files) {
  for (const std::string* path : {&files.cert_chain, &files.key}) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::Errno(fmt::format("open {}", *path), errno);
    ::close(fd);
  }
  beast::error_code ec;
  ctx.use_certificate_chain_file(files.cert_chain, ec);
  if (ec) return Error(fmt::format("tls: load certificate chain {}: {}", files.cert_chain, ec.message()));
  ctx.use_private_key_file(files.key, ssl::context::pem, ec);
  if (ec) return Error(fmt::format("tls: load private key {}: {}", files.key, ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return Error("tls: private key does not match certificate");
  return vexa::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  std::mutex mu;
  int fd = -1;  // guarded by mu
  bool closed = false;
  tcp::endpoint endpoint;
  std::shared_ptr<ssl::context> tls;
  // Tells the application serving this listener to stop accepting; guarded by mu.
  std::function<void()> detach;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  (void)Close();
}

std::string Listener::Addr() const {
  return FormatEndpoint(impl_->endpoint);
}
uint16_t Listener::Port() const {
  return impl_->endpoint.port();
}
bool Listener::Tls() const {
  return impl_->tls != nullptr;
}

vexa::Status Listener::Close() {
  std::function<void()> detach;
  int fd;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return vexa::Ok();
    impl_->closed = true;
    fd = impl_->fd;
    impl_->fd = -1;
    detach = std::move(impl_->detach);
  }
  // Leave the listening state at once so the port can be bound again right away, even while
  // the serving application's copy of the descriptor is still being closed.
  ::shutdown(fd, SHUT_RDWR);
  if (detach) detach();
  if (::close(fd) != 0) return Error::Errno("close listener", errno);
  return vexa::Ok();
}

vexa::Status CheckCertificate(const TlsFiles& files) {
  ssl::context ctx(ssl::context::tls_server);
  return LoadTls(ctx, files);
}

Result<std::shared_ptr<Listener>> Listener::Open(std::string_view address, const TlsFiles* tls) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("listen tcp {}: {}", address, why)); };
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return fail("missing port in address");
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = std::string(address.substr(colon + 1));
  }
  unsigned long port_no = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (port_no = std::stoul(port)) > 65535)
    return fail(fmt::format("invalid port \"{}\"", port));

  net::io_context io;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port_no));
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port_no));
  } else {
    beast::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<uint16_t>(port_no));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
      if (ec) return fail(ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
      if (candidates.empty()) return fail("no address");
    }
  }

  beast::error_code ec;
  tcp::acceptor acceptor(io);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    ec.clear();
    if (acceptor.is_open()) acceptor.close();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // Without IPv6 the wildcard falls back to IPv4; any other failure is final.
    if (!(host.empty() && i == 0 && ec == net::error::address_family_not_supported)) break;
  }
  if (ec) return fail(ec.message());

  auto impl = std::make_unique<Impl>();
  impl->endpoint = acceptor.local_endpoint(ec);
  if (tls) {
    impl->tls = NewServerContext();
    if (auto st = LoadTls(*impl->tls, *tls); !st.ok()) return st.error();
  }
  impl->fd = acceptor.release(ec);
  if (ec) return fail(ec.message());
  ::fcntl(impl->fd, F_SETFD, FD_CLOEXEC);
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

// ---------------------------------------------------------------------------------------------
// Engine state of an application

namespace {
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void Run() = 0;
  // Shut down: close when idle, else after the answer in progress.
  virtual void NotifyShutdown() = 0;
  virtual void ForceClose() = 0;
};
}  // namespace

struct App::Engine {
  explicit Engine(int threads) {
    loops.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    accept_strand.emplace(net::make_strand(*loops.front()));
  }

  // Declared before the event loops, so they outlive them: a connection whose last handler an
  // io_context destroys as it goes still signs off here.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;                      // guarded by mu
  bool shut = false;                         // guarded by mu
  std::atomic<bool> stopping{false};         // shutdown began: answers say "Connection: close"
  bool served_done = false;                  // guarded by mu
  int running = 0;                           // engine threads still running; guarded by mu
  size_t active = 0;                         // counted connections; guarded by mu
  size_t total = 0;                          // all connection objects; guarded by mu
  uint64_t accepted = 0;                     // connections taken in; guarded by mu
  uint64_t refused = 0;                      // connections refused at the limit; guarded by mu
  std::list<std::weak_ptr<ConnBase>> conns;  // guarded by mu
  // Deferred answers being worked out on worker threads; shutdown keeps the engine running
  // until each has been handed back to its connection. Guarded by mu.
  int deferred = 0;
  // Answers by status class (1xx to 5xx); counted once per answer, without the lock.
  std::array<std::atomic<uint64_t>, 5> answers{};
  // Answers by route class (the application's classes, then "other") and status class.
  std::array<std::array<std::atomic<uint64_t>, 5>, kMaxRouteClasses + 1> requests{};
  // Bytes of answers (headers and bodies) handed to the kernel.
  std::atomic<uint64_t> sent{0};

  // One event loop per engine thread, each run by its thread alone: a connection lives on one
  // of them for its whole life, so its handlers need no strand and never change threads. New
  // connections are dealt out in turn.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_loop = 0;                                                      // on accept_strand
  std::optional<net::strand<net::io_context::executor_type>> accept_strand;  // on the first loop
  std::unique_ptr<tcp::acceptor> acceptor;                                   // on accept_strand
  std::shared_ptr<ssl::context> tls;
  bool accepting = false;                    // on accept_strand
  // An accept is under way: its handler may yet bring a connection. Guarded by mu.
  bool accept_pending = false;
  std::unique_ptr<net::steady_timer> retry;  // on accept_strand
  // Stopping a thread stops the io_context it runs, so an application dropped without a
  // shutdown does not leave its threads serving. Declared after the event loops: they end first.
  std::vector<std::jthread> threads;

  // Closes the acceptor; waits for it unless called from one of this engine's own threads.
  void StopAccepting() {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    net::post(*accept_strand, [this, done] {
      accepting = false;
      beast::error_code ec;
      if (acceptor) acceptor->close(ec);
      if (retry) retry->cancel();
      done->set_value();
    });
    {
      std::lock_guard lock(mu);
      if (running == 0) return;  // no thread to run it: closed when serving starts or never
    }
    if (OnEngineThread()) return;
    closed.wait_for(std::chrono::seconds(2));
  }

  bool OnEngineThread() const {
    for (const auto& l : loops) {
      if (l->get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  // The loop the next connection is served on.
  net::io_context::executor_type NextLoop() {
    auto ex = loops[next_loop]->get_executor();
    next_loop = (next_loop + 1) % loops.size();
    return ex;
  }

  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    std::vector<std::shared_ptr<ConnBase>> out;
    std::lock_guard lock(mu);
    for (auto& w : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

namespace {

template <class Stream>
struct StreamTraits;

template <>
struct StreamTraits<beast::tcp_stream> {
  static constexpr bool kTls = false;
};
template <>
struct StreamTraits<beast::ssl_stream<beast::tcp_stream>> {
  static constexpr bool kTls = true;
};

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Args>
  Conn(std::shared_ptr<const App> app, App::Engine& engine, Args&&... stream_args)
      : stream_(std::forward<Args>(stream_args)...),
        app_(std::move(app)),
        engine_(engine),
        cfg_(app_->GetConfig()) {}

  ~Conn() override {
    std::lock_guard lock(engine_.mu);
    engine_.conns.erase(self_in_list_);
    --engine_.active;
    --engine_.total;
    engine_.cv.notify_all();
  }

  // Called once, right after construction, under engine.mu.
  void Register() { self_in_list_ = engine_.conns.insert(engine_.conns.end(), this->weak_from_this()); }

  void Run() override {
    beast::error_code ec;
    auto peer = Lowest().socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = PeerIp(peer);
      remote_port_ = peer.port();
    }
    deadline_ = Clock::now() + cfg_.read_timeout;
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Start(); });
  }

  void NotifyShutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      // A new connection's first request is read and answered (with "Connection: close"): it
      // may be on its way already, and closing over it would reset the connection.
      if (self->idle_ && !self->first_) self->Close();
    });
  }

  void ForceClose() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Start() {
    if constexpr (StreamTraits<Stream>::kTls) {
      idle_ = true;
      Lowest().expires_at(deadline_);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->idle_ = false;
                                if (ec) return self->Close();
                                self->Begin();
                              });
    } else {
      Begin();
    }
  }

  void Begin() { WaitRequest(); }

  // Waits for the first byte of the next request: the idle limit on a kept-alive connection,
  // the read limit on a new one.
  void WaitRequest() {
    if (closing_ && !first_) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    idle_ = true;
    if (!first_) deadline_ = Clock::now() + cfg_.idle_timeout;
    Lowest().expires_at(deadline_);
    stream_.async_read_some(buffer_.prepare(2048),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_ = false;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->inlineRequests_ = 0;
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    if (!first_) deadline_ = Clock::now() + cfg_.read_timeout;
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(cfg_.header_limit));
    parser_->body_limit(app_->MaxBodyLimit());
    // A request that arrived whole (the usual case) is parsed right here, without a trip
    // through the event loop; a partial one is left in the buffer for the parser to resume.
    // Pipelined requests answered at once would nest here one in another: after a few, the
    // next goes through the loop, which starts from a fresh stack.
    if (buffer_.size() > 0 && inlineRequests_ < kInlineRequests) {
      ++inlineRequests_;
      for (;;) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) break;
        if (ec) return ReadFailed(ec);
        if (parser_->is_header_done()) return AfterHeader();
        if (used == 0 || buffer_.size() == 0) break;
      }
    }
    Lowest().expires_at(deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->inlineRequests_ = 0;
                              if (ec) return self->ReadFailed(ec);
                              self->AfterHeader();
                            });
  }

  void AfterHeader() {
    auto& req = parser_->get();
    version_ = req.version() == 10 ? 10 : 11;
    if (int refuse = CheckBeforeBody(*parser_, *app_); refuse != 0)
      return Answer(PlainAnswer(refuse, {}), false, false);
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      Lowest().expires_after(cfg_.write_timeout);
      return http::async_write(stream_, *cont,
                               [self = this->shared_from_this(), cont](beast::error_code ec, size_t n) {
                                 self->Sent(n);
                                 if (ec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return HandleRequest();
    Lowest().expires_at(deadline_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->ReadFailed(ec);
                       self->HandleRequest();
                     });
  }

  void ReadFailed(const beast::error_code& ec) {
    // A cut, a time limit (the stream has closed the socket already) or an end of stream: nothing
    // can be answered.
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::broken_pipe || ec == http::error::partial_message ||
        ec.category() == net::error::get_ssl_category() || ec == net::ssl::error::stream_truncated) {
      return Close();
    }
    Answer(PlainAnswer(ParseErrorStatus(ec), {}), false, false);
  }

  void HandleRequest() {
    auto req = parser_->release();
    parser_.reset();
    bool keep = req.keep_alive();
    bool head = req.method() == http::verb::head;
    RequestData data = ToRequestData(std::move(req));
    data.remote_ip = remote_ip_;
    data.remote_port = remote_port_;
    data.tls = StreamTraits<Stream>::kTls;
    ResponseData res = app_->Dispatch(std::move(data));
    if (res.deferred) {
      // The handler waits for something: a worker finishes it while this connection's loop
      // goes on serving; the answer comes back to the loop.
      {
        std::lock_guard lock(engine_.mu);
        ++engine_.deferred;
      }
      RunBlocking([self = this->shared_from_this(), work = std::move(res.deferred), keep, head,
                   route_class = res.route_class]() mutable {
        ResponseData done = work();
        if (done.route_class < 0) done.route_class = route_class;
        App::Engine& engine = self->engine_;
        net::post(self->stream_.get_executor(), [self, done = std::move(done), keep, head]() mutable {
          if (self->closed_) return;
          self->Answer(std::move(done), keep && !self->closing_ && !self->engine_.stopping.load(), head);
        });
        // The work may hold the last reference to the application, and with it the engine this
        // connection signs off from when it goes: the connection goes first, then the count
        // that lets a shutdown finish, and the work last.
        self.reset();
        {
          std::lock_guard lock(engine.mu);
          --engine.deferred;
          engine.cv.notify_all();
        }
        work = nullptr;
      });
      return;
    }
    // A shutdown that began while the handler ran has not reached this loop yet.
    Answer(std::move(res), keep && !closing_ && !engine_.stopping.load(), head);
  }

  void Answer(ResponseData res, bool keep, bool head) {
    if (res.status >= 100 && res.status < 600) {
      const auto code = size_t(res.status / 100 - 1);
      engine_.answers[code].fetch_add(1, std::memory_order_relaxed);
      engine_.requests[app_->RouteClassSlot(res.route_class)][code].fetch_add(1, std::memory_order_relaxed);
    }
    if (res.stream && StatusHasBody(res.status)) return AnswerStreamed(std::move(res), keep, head);
    res.stream.reset();
    if constexpr (!StreamTraits<Stream>::kTls) {
      if (version_ != 10) return DirectAnswer(res, keep, head);
    }
    auto msg = MakeResponse(std::move(res), version_, keep, head);
    Lowest().expires_after(cfg_.write_timeout);
    http::async_write(stream_, *msg,
                      [self = this->shared_from_this(), msg, keep](beast::error_code ec, size_t n) {
                        self->Sent(n);
                        if (ec) return self->Close();
                        self->AfterAnswer(keep);
                      });
  }

  // A plain answer on plain TCP: the bytes MakeResponse would give (Content-Length after the
  // other headers), header and body in one non-blocking write; what the socket does not take at
  // once goes out as it drains, as a streamed body's bytes do.
  void DirectAnswer(const ResponseData& res, bool keep, bool head) {
    pre_.clear();
    preOff_ = 0;
    const bool body = StatusHasBody(res.status);
    pre_.reserve(256 + (body && !head ? res.body.size() : 0));
    AppendHead(pre_, res, keep);
    if (body) {
      pre_.append("Content-Length: ");
      AppendDecimal(pre_, res.body.size());
      pre_.append("\r\n");
    }
    pre_.append("\r\n");
    if (body && !head) pre_.append(res.body);
    if (!nonBlocking_) {
      beast::error_code ec;
      Lowest().socket().native_non_blocking(true, ec);
      if (ec) return Close();
      nonBlocking_ = true;
    }
    chunk_ = Chunk{};
    memOff_ = 0;
    fileLeft_ = 0;
    finishing_ = true;
    DirectPump(keep);
  }

  void AfterAnswer(bool keep) {
    if (!keep || closing_) return CloseGracefully();
    WaitRequest();
  }

  void AnswerStreamed(ResponseData res, bool keep, bool head) {
    body_ = std::move(res.stream);
    if constexpr (!StreamTraits<Stream>::kTls) {
      if (version_ != 10 && !head) return DirectStart(res, keep);
    }
    header_ = std::make_shared<http::response<http::empty_body>>();
    PutHeaders(*header_, res, version_, keep);
    if (version_ == 10) {
      // No chunked encoding in HTTP/1.0: the body runs to the end of the connection, and its
      // length, when known, lets the client see a body cut short.
      header_->keep_alive(false);
      keep = false;
      if (body_->length >= 0) header_->content_length(static_cast<uint64_t>(body_->length));
    } else {
      header_->chunked(true);
    }
    serializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*header_);
    Lowest().expires_after(cfg_.write_timeout);
    http::async_write_header(stream_, *serializer_,
                             [self = this->shared_from_this(), keep, head](beast::error_code ec, size_t n) {
                               self->Sent(n);
                               if (ec) return self->Close();
                               if (head) return self->EndStream(keep);
                               self->NextChunk(keep);
                             });
  }

  void NextChunk(bool keep) {
    Result<std::optional<Chunk>> next = std::optional<Chunk>();
    try {
      next = body_->next();
    } catch (const std::exception& e) {
      next = Error(e.what());
    }
    if (!next.ok()) {
      log::Warnf("web: streamed body for {} cut: {}", remote_ip_, next.error().Text());
      return Close();
    }
    bool chunked = version_ != 10;
    if (!next->has_value()) {
      if (!chunked) return EndStream(false);
      Lowest().expires_after(cfg_.write_timeout);
      return net::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this(), keep](beast::error_code ec, size_t n) {
                                self->Sent(n);
                                if (ec) return self->Close();
                                self->EndStream(keep);
                              });
    }
    chunk_ = std::move(**next);
    buffers_.clear();
    for (auto b : chunk_.buffers) {
      if (!b.empty()) buffers_.emplace_back(b.data(), b.size());
    }
    if (buffers_.empty()) {
      // An empty chunk would end the body: skip it (posted, so a run of them cannot recurse).
      return net::post(stream_.get_executor(),
                       [self = this->shared_from_this(), keep] { self->NextChunk(keep); });
    }
    auto done = [self = this->shared_from_this(), keep](beast::error_code ec, size_t n) {
      self->Sent(n);
      self->chunk_ = Chunk{};
      if (ec) return self->Close();
      self->NextChunk(keep);
    };
    Lowest().expires_after(cfg_.write_timeout);
    if (chunked) {
      net::async_write(stream_, http::make_chunk(buffers_), std::move(done));
    } else {
      net::async_write(stream_, buffers_, std::move(done));
    }
  }

  // ---- Streamed bodies on plain TCP: straight system calls ----
  // The header goes out together with the first chunk's size line and bytes (one gather write),
  // file-backed chunks go with sendfile and never pass through user space, and the end of one
  // chunk travels with the size line of the next. The socket is non-blocking; when it is full,
  // the connection waits for it to drain, up to the write time limit.

  void DirectStart(const ResponseData& res, bool keep) {
    // The header goes straight into the bytes that go out, with the chunked framing's
    // Transfer-Encoding last.
    pre_.clear();
    AppendHead(pre_, res, keep);
    pre_.append("Transfer-Encoding: chunked\r\n\r\n");
    preOff_ = 0;
    if (!nonBlocking_) {
      beast::error_code ec;
      Lowest().socket().native_non_blocking(true, ec);
      if (ec) return Close();
      nonBlocking_ = true;
    }
    DirectNext(keep);
  }

  // Takes the next chunk and appends its size line (or the last-chunk line) to pre_.
  void DirectNext(bool keep) {
    Result<std::optional<Chunk>> next = std::optional<Chunk>();
    try {
      next = body_->next();
    } catch (const std::exception& e) {
      next = Error(e.what());
    }
    if (!next.ok()) {
      log::Warnf("web: streamed body for {} cut: {}", remote_ip_, next.error().Text());
      return Close();
    }
    chunk_ = Chunk{};
    memOff_ = 0;
    fileLeft_ = 0;
    if (!next->has_value()) {
      pre_.append(kChunkedBodyEnd.substr(2));  // the previous chunk's "\r\n" is already there
      finishing_ = true;
      return DirectPump(keep);
    }
    chunk_ = std::move(**next);
    size_t size = 0;
    for (auto b : chunk_.buffers) size += b.size();
    if (size == 0) return DirectNext(keep);  // an empty chunk would end the body
    if (chunk_.fd >= 0 && chunk_.buffers.size() == 1) {
      fileOff_ = static_cast<off_t>(chunk_.offset);
      fileLeft_ = size;
      if (chunk_.end_in_file) {
        // The body's end follows in the file: this sendfile finishes the answer.
        fileLeft_ += kChunkedBodyEnd.size();
        finishing_ = true;
      }
    } else {
      chunk_.fd = -1;
    }
    AppendChunkSize(pre_, size);
    DirectPump(keep);
  }

  void DirectPump(bool keep) {
    if (closed_) return;
    const int fd = Lowest().socket().native_handle();
    for (;;) {
      ssize_t n;
      const bool file = chunk_.fd >= 0;
      if (preOff_ < pre_.size() && file) {
        // The size line first; MSG_MORE lets the kernel join it with the file bytes.
        n = ::send(fd, pre_.data() + preOff_, pre_.size() - preOff_, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
      } else if (!file && (preOff_ < pre_.size() || memOff_ < chunk_.buffers.size())) {
        iovec iov[16];
        int cnt = 0;
        if (preOff_ < pre_.size()) iov[cnt++] = {pre_.data() + preOff_, pre_.size() - preOff_};
        for (size_t i = memOff_; i < chunk_.buffers.size() && cnt < 16; ++i) {
          iov[cnt++] = {const_cast<uint8_t*>(chunk_.buffers[i].data()), chunk_.buffers[i].size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          Sent(static_cast<size_t>(n));
          size_t left = static_cast<size_t>(n);
          size_t from_pre = std::min(left, pre_.size() - preOff_);
          preOff_ += from_pre;
          left -= from_pre;
          while (left > 0) {
            auto& b = chunk_.buffers[memOff_];
            if (left >= b.size()) {
              left -= b.size();
              ++memOff_;
            } else {
              b = b.subspan(left);
              left = 0;
            }
          }
          if (preOff_ == pre_.size()) {
            pre_.clear();
            preOff_ = 0;
          }
          continue;
        }
      } else if (file && fileLeft_ > 0) {
        n = ::sendfile(fd, chunk_.fd, &fileOff_, std::min<size_t>(fileLeft_, size_t(1) << 30));
        if (n > 0) {
          Sent(static_cast<size_t>(n));
          fileLeft_ -= static_cast<size_t>(n);
          continue;
        }
        if (n == 0) {
          log::Warnf("web: streamed body for {} cut: file ended early", remote_ip_);
          return Close();
        }
      } else {
        // This step is on the wire.
        pre_.clear();
        preOff_ = 0;
        if (finishing_) {
          finishing_ = false;
          chunk_ = Chunk{};
          return EndStream(keep);
        }
        chunk_ = Chunk{};
        pre_.append("\r\n");
        return DirectNext(keep);
      }
      if (n > 0) {  // part of the size line went out
        Sent(static_cast<size_t>(n));
        preOff_ += static_cast<size_t>(n);
        if (preOff_ == pre_.size()) {
          pre_.clear();
          preOff_ = 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return DirectWait(keep);
      return Close();
    }
  }

  // The write limit cuts a viewer that takes nothing for that long, never one that reads slowly
  // but steadily. The socket may stay full for longer than the limit while such a viewer reads
  // (it reports room only once a good part of a large send buffer has drained), so the timer
  // looks at what the kernel still holds: bytes leaving the send queue are progress too. It
  // ticks every quarter limit while a wait is on and is not cancelled when the socket drains, so
  // a body sent in many waits arms it about four times per limit, not once per wait. A viewer
  // that stops reading is cut between one and one and a half limits after its last byte.
  void DirectWait(bool keep) {
    lastProgress_ = Clock::now();  // the socket took bytes since the last wait
    writeWaiting_ = true;
    if (!writeTimerArmed_) ArmWriteTimer(lastProgress_ + WriteTick());
    Lowest().socket().async_wait(tcp::socket::wait_write,
                                 net::bind_executor(stream_.get_executor(), [self = this->shared_from_this(),
                                                                             keep](beast::error_code ec) {
                                   self->writeWaiting_ = false;
                                   if (ec || self->closed_) return self->Close();
                                   self->DirectPump(keep);
                                 }));
  }

  Clock::duration WriteTick() const {
    return std::max<Clock::duration>(cfg_.write_timeout / 4, std::chrono::milliseconds(1));
  }

  // Bytes the peer has taken: those handed to the kernel less those it still holds. Without an
  // answer from the kernel, only what the socket took counts.
  uint64_t Delivered() {
    int queued = 0;
    if (::ioctl(Lowest().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return sent_;
    return sent_ - std::min<uint64_t>(sent_, static_cast<uint64_t>(queued));
  }

  void ArmWriteTimer(Clock::time_point at) {
    if (!writeTimer_) writeTimer_.emplace(stream_.get_executor());
    writeTimerArmed_ = true;
    writeTimer_->expires_at(at);
    // A weak reference: an armed timer does not keep a finished connection open.
    writeTimer_->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->writeTimerArmed_ = false;
      if (ec || self->closed_ || !self->writeWaiting_) return;
      const auto now = Clock::now();
      if (uint64_t delivered = self->Delivered(); delivered != self->deliveredSeen_) {
        self->deliveredSeen_ = delivered;
        self->lastProgress_ = now;
      }
      if (now - self->lastProgress_ >= self->cfg_.write_timeout)
        return self->Close();  // the viewer stopped reading
      self->ArmWriteTimer(now + self->WriteTick());
    });
  }

  // Counts bytes of an answer handed to the kernel.
  void Sent(size_t n) {
    sent_ += n;
    engine_.sent.fetch_add(n, std::memory_order_relaxed);
  }

  void EndStream(bool keep) {
    body_.reset();
    serializer_.reset();
    header_.reset();
    AfterAnswer(keep);
  }

  void CloseGracefully() {
    if constexpr (StreamTraits<Stream>::kTls) {
      Lowest().expires_after(
          std::min<std::chrono::milliseconds>(cfg_.write_timeout, std::chrono::seconds(2)));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      // Half-close, then read what the client still sends for a moment: closing with unread
      // bytes would reset the connection and could destroy the answer before the client reads it.
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Close();
      Lowest().expires_after(std::chrono::seconds(1));
      Drain();
    }
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    body_.reset();
    chunk_ = Chunk{};
    if (writeTimer_) writeTimer_->cancel();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  Stream stream_;
  std::shared_ptr<const App> app_;
  App::Engine& engine_;
  const Config& cfg_;
  std::list<std::weak_ptr<ConnBase>>::iterator self_in_list_;

  // Everything below is touched on the connection's loop only.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  Clock::time_point deadline_;
  unsigned version_ = 11;
  bool first_ = true;
  // Requests parsed and answered one within another since the loop last called in.
  static constexpr int kInlineRequests = 8;
  int inlineRequests_ = 0;
  bool idle_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::shared_ptr<StreamBody> body_;
  std::shared_ptr<http::response<http::empty_body>> header_;
  std::shared_ptr<http::response_serializer<http::empty_body>> serializer_;
  Chunk chunk_;
  std::vector<net::const_buffer> buffers_;
  // The direct path of streamed bodies.
  std::string pre_;      // bytes due before the current chunk's payload
  size_t preOff_ = 0;    // of pre_, already sent
  size_t memOff_ = 0;    // chunk_.buffers already sent (the current one trimmed in place)
  off_t fileOff_ = 0;    // next file offset of a sendfile chunk
  size_t fileLeft_ = 0;  // its bytes still to send
  bool finishing_ = false;
  bool nonBlocking_ = false;  // the socket is in non-blocking mode for the direct calls
  std::optional<net::steady_timer> writeTimer_;
  bool writeWaiting_ = false;  // a wait for the socket to drain is on
  bool writeTimerArmed_ = false;
  uint64_t sent_ = 0;               // bytes of answers handed to the kernel
  uint64_t deliveredSeen_ = 0;      // Delivered() when the write timer last looked
  Clock::time_point lastProgress_;  // the socket took bytes, or its queue shrank
};

void Accept(const std::shared_ptr<const App>& app, App::Engine& e);

// A connection over the limit is closed right here, so that a flood of them holds no descriptor
// and no time: plain TCP gets the 503 answer in one non-blocking write first; TLS gets no
// handshake and no answer.
void Refuse(tcp::socket socket, bool tls) {
  const int fd = socket.native_handle();
  if (!tls) {
    static thread_local std::string answer;
    static thread_local std::string date;
    if (date != DateNow()) {
      date = DateNow();
      auto msg = MakeResponse(PlainAnswer(503, kConcurrencyLimitText), 11, false, false);
      std::ostringstream out;
      out << *msg;
      answer = out.str();
    }
    // What the client sent already is read away: closing over unread bytes would reset the
    // connection and could destroy the answer before the client reads it.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
  }
  beast::error_code ec;
  socket.close(ec);
}

void OnAccepted(const std::shared_ptr<const App>& app, App::Engine& e, beast::error_code ec,
                tcp::socket socket) {
  {
    std::lock_guard lock(e.mu);
    e.accept_pending = false;
    e.cv.notify_all();
  }
  if (ec) {
    if (!e.accepting) return;
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
        ec == net::error::invalid_argument) {
      e.accepting = false;
      return;
    }
    // Out of descriptors or a transient failure: pause a little instead of spinning.
    log::Warnf("web: accept: {}", ec.message());
    e.retry = std::make_unique<net::steady_timer>(*e.accept_strand, std::chrono::milliseconds(50));
    e.retry->async_wait([app, &e](beast::error_code wec) {
      if (!wec) Accept(app, e);
    });
    return;
  }
  std::shared_ptr<ConnBase> conn;
  bool refused = false;
  // A connection the system handed over is served even when accepting stopped meanwhile (the
  // listener went to the next application, or a shutdown began): the client has connected and
  // may have sent its request. A shutdown waits for this before it tells the connections.
  {
    std::lock_guard lock(e.mu);
    refused = e.active >= app->GetConfig().concurrency;
    if (refused) {
      ++e.refused;
    } else {
      ++e.active;
      ++e.total;
      ++e.accepted;
      if (e.tls) {
        auto c =
            std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(app, e, std::move(socket), *e.tls);
        c->Register();
        conn = c;
      } else {
        auto c = std::make_shared<Conn<beast::tcp_stream>>(app, e, std::move(socket));
        c->Register();
        conn = c;
      }
    }
  }
  if (refused) {
    Refuse(std::move(socket), e.tls != nullptr);
  } else {
    conn->Run();
  }
  Accept(app, e);
}

void Accept(const std::shared_ptr<const App>& app, App::Engine& e) {
  if (!e.accepting || !e.acceptor) return;
  {
    std::lock_guard lock(e.mu);
    e.accept_pending = true;
  }
  e.acceptor->async_accept(
      e.NextLoop(), net::bind_executor(*e.accept_strand, [app, &e](beast::error_code ec, tcp::socket socket) {
        OnAccepted(app, e, ec, std::move(socket));
      }));
}

// Engine threads whose application went away on one of them. Each is joined by a thread other
// than itself: the next application torn down elsewhere, or the process's exit.
class LateJoinList {
 public:
  ~LateJoinList() { JoinOthers(); }
  void Add(std::jthread t) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
  }
  void JoinOthers() {
    std::vector<std::jthread> others;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->get_id() == std::this_thread::get_id()) {
          ++it;
        } else {
          others.push_back(std::move(*it));
          it = threads_.erase(it);
        }
      }
    }
    // Joined here, outside the lock, as `others` goes.
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

LateJoinList& LateJoins() {
  static LateJoinList list;
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// App: serving and shutdown

std::shared_ptr<App> App::New(Config config) {
  return std::shared_ptr<App>(new App(std::move(config)));
}

App::App(Config config) : config_(std::move(config)) {
  if (config_.concurrency == 0) config_.concurrency = 5000;
  if (config_.threads < 1) config_.threads = 1;
  engine_ = std::make_unique<Engine>(config_.threads);
}

App::~App() {
  for (auto& t : engine_->threads) {
    if (!t.joinable()) continue;
    // The last reference may go on an engine thread that is finishing: it cannot join itself,
    // so it is joined later, by the next application torn down elsewhere or at exit.
    if (t.get_id() == std::this_thread::get_id()) {
      LateJoins().Add(std::move(t));
    } else {
      t = std::jthread();  // stops and joins
    }
  }
  LateJoins().JoinOthers();
}

EngineStats App::stats() const {
  std::lock_guard lock(engine_->mu);
  EngineStats s;
  s.open = engine_->active;
  s.accepted = engine_->accepted;
  s.refused = engine_->refused;
  for (size_t i = 0; i < s.answers.size(); ++i) {
    s.answers[i] = engine_->answers[i].load(std::memory_order_relaxed);
  }
  s.routes.resize(route_classes_.size() + 1);
  for (size_t r = 0; r < s.routes.size(); ++r) {
    s.routes[r].name = r < route_classes_.size() ? route_classes_[r] : "other";
    for (size_t i = 0; i < s.routes[r].answers.size(); ++i) {
      s.routes[r].answers[i] = engine_->requests[r][i].load(std::memory_order_relaxed);
    }
  }
  s.sent = engine_->sent.load(std::memory_order_relaxed);
  return s;
}

vexa::Status App::Start(Listener& listener) {
  // sendfile has no MSG_NOSIGNAL: a viewer that resets its connection while a body is sent from
  // a file would otherwise kill the process with SIGPIPE. The write fails with EPIPE instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  Engine& e = *engine_;
  auto self = shared_from_this();
  {
    std::lock_guard lock(e.mu);
    if (e.shut) return Error("web: serve: application is shut down");
    if (e.serving) return Error("web: serve: application is already serving");
    e.serving = true;
  }
  // A start that fails leaves the application as it was, not serving: it may be started again.
  auto fail = [&](std::string text) {
    std::lock_guard lock(e.mu);
    e.serving = false;
    e.cv.notify_all();
    return Error(std::move(text));
  };
  Listener::Impl& li = listener.GetImpl();
  std::function<void()> previous;
  int fd = -1;
  {
    std::lock_guard lock(li.mu);
    if (!li.closed) fd = ::fcntl(li.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      previous = std::move(li.detach);
      std::weak_ptr<App> weak = self;
      li.detach = [weak] {
        if (auto app = weak.lock()) app->engine_->StopAccepting();
      };
    }
  }
  if (fd < 0) return fail("web: serve: listener is closed");
  // The application that served this listener so far stops accepting; its connections stay.
  if (previous) previous();

  beast::error_code ec;
  e.acceptor = std::make_unique<tcp::acceptor>(*e.accept_strand);
  e.acceptor->assign(li.endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(fmt::format("web: serve: {}", ec.message()));
  }
  e.tls = li.tls;
  for (auto& l : e.loops) e.work.push_back(net::make_work_guard(*l));
  net::post(*e.accept_strand, [self, &e] {
    e.accepting = true;
    {
      std::lock_guard lock(e.mu);
      if (e.shut) e.accepting = false;
    }
    Accept(self, e);
  });

  {
    std::lock_guard lock(e.mu);
    e.running = config_.threads;
  }
  for (int i = 0; i < config_.threads; ++i) {
    net::io_context& io = *e.loops[static_cast<size_t>(i)];
    e.threads.emplace_back([&e, &io](std::stop_token stop) {
      std::stop_callback stop_io(stop, [&io] { io.stop(); });
      // Outgoing requests would hold up every connection this thread serves: they are refused
      // here and belong on a worker (Ctx::Defer).
      transport::http::EngineThreadMark mark;
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& ex) {
          log::Errorf("web: engine: {}", ex.what());
        }
      }
      std::lock_guard lock(e.mu);
      if (--e.running == 0) {
        e.served_done = true;
        e.cv.notify_all();
      }
    });
  }
  return vexa::Ok();
}

vexa::Status App::Serve(Listener& listener) {
  if (auto st = Start(listener); !st.ok()) return st;
  Wait();
  return vexa::Ok();
}

void App::Wait() {
  Engine& e = *engine_;
  std::unique_lock lock(e.mu);
  e.cv.wait(lock, [&] { return !e.serving || e.served_done; });
}

vexa::Status App::Shutdown(std::chrono::milliseconds grace) {
  Engine& e = *engine_;
  {
    std::unique_lock lock(e.mu);
    if (e.shut) {
      e.cv.wait(lock, [&] { return !e.serving || e.served_done; });
      return vexa::Ok();
    }
    e.shut = true;
    e.stopping = true;
    if (!e.serving) return vexa::Ok();
  }
  e.StopAccepting();
  if (!e.OnEngineThread()) {
    // The accept under way ends now that the acceptor is closed; a connection it brings is
    // registered before the others are told.
    std::unique_lock lock(e.mu);
    e.cv.wait_for(lock, std::chrono::seconds(2), [&] { return !e.accept_pending || e.running == 0; });
  }
  for (auto& c : e.Snapshot()) c->NotifyShutdown();

  bool in_time;
  {
    std::unique_lock lock(e.mu);
    in_time = e.cv.wait_for(lock, grace, [&] { return e.total == 0; });
  }
  if (!in_time) {
    for (auto& c : e.Snapshot()) c->ForceClose();
  }
  {
    // An answer still being worked out must find the engine running to be delivered (or
    // dropped with its closed connection); a worker never takes long.
    std::unique_lock lock(e.mu);
    e.cv.wait_for(lock, std::chrono::seconds(30), [&] { return e.deferred == 0; });
  }
  for (size_t i = 0; i < e.loops.size(); ++i) {
    net::post(*e.loops[i], [&e, i] { e.work[i].reset(); });
  }
  {
    std::unique_lock lock(e.mu);
    if (!e.cv.wait_for(lock, std::chrono::seconds(10), [&] { return e.served_done; })) {
      // A handler that never returns keeps its thread; stop the rest rather than hang here.
      lock.unlock();
      for (auto& l : e.loops) l->stop();
      lock.lock();
      e.cv.wait(lock, [&] { return e.served_done; });
    }
  }
  for (auto& t : e.threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  e.acceptor.reset();
  if (!in_time) {
    return Error(fmt::format("grace period of {}ms exceeded with connections still open", grace.count()),
                 ErrorKind::kTimeout);
  }
  return vexa::Ok();
}

// ---------------------------------------------------------------------------------------------
// Without a socket

std::string App::HandleRaw(std::string_view bytes) const {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(config_.header_limit));
  parser.body_limit(MaxBodyLimit());
  beast::error_code ec;
  int refuse = 0;
  bool checked = false;
  net::const_buffer rest(bytes.data(), bytes.size());
  while (!parser.is_done()) {
    size_t used = parser.put(rest, ec);
    rest += used;
    if (!ec && !checked && parser.is_header_done()) {
      // The engine reads the header alone first, too.
      checked = true;
      if ((refuse = CheckBeforeBody(parser, *this)) != 0) break;
      parser.eager(true);
      continue;
    }
    if (ec == http::error::need_more) {
      if (rest.size() == 0) {
        ec.clear();
        if (!parser.got_some()) {  // nothing at all arrived: no request to finish
          ec = http::error::end_of_stream;
          break;
        }
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
        break;
      }
      ec.clear();
      if (used == 0) {
        ec = http::error::partial_message;
        break;
      }
      continue;
    }
    if (ec) break;
  }
  ResponseData res;
  bool head = false;
  unsigned version = 11;
  bool keep = false;
  if (refuse != 0) {
    res = PlainAnswer(refuse, {});
  } else if (ec) {
    res = PlainAnswer(ParseErrorStatus(ec), {});
  } else {
    auto req = parser.release();
    head = req.method() == http::verb::head;
    version = req.version() == 10 ? 10 : 11;
    keep = req.keep_alive();
    RequestData data = ToRequestData(std::move(req));
    data.remote_ip = "127.0.0.1";
    res = Handle(std::move(data));
  }
  if (res.stream) {
    // Collect the streamed body (bounded) as if it had been sent.
    auto body = std::move(res.stream);
    res.body.clear();
    for (;;) {
      auto next = body->next();
      if (!next.ok() || !next->has_value()) break;
      for (auto b : (*next)->buffers) res.body.append(reinterpret_cast<const char*>(b.data()), b.size());
      if (res.body.size() > 64 * 1024 * 1024) break;
    }
  }
  auto msg = MakeResponse(std::move(res), version, keep, head);
  std::ostringstream out;
  out << *msg;
  return out.str();
}

}  // namespace vexa::core::server::web
