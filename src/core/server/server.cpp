#include "core/server/server.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <set>

#include "base/log.h"
#include "core/server/open_files.h"
#include "core/server/web/middleware.h"

namespace vexa::core::server {

Status ServerListener::Close() {
  std::call_once(once_, [this] {
    closed_.store(true, std::memory_order_release);
    result_ = listener_->Close();
    if (!result_.ok()) log::Printf("ServerListener Close: {}", result_.error().Text());
  });
  return result_;
}

Server::~Server() {
  // Shutdowns run in the background; they reference their own applications only, but must not
  // outlive the process's orderly teardown.
  WaitForShutdowns();
}

void Server::CopySettings(const Server& from) {
  listen = from.listen;
  read_timeout = from.read_timeout;
  write_timeout = from.write_timeout;
  idle_timeout = from.idle_timeout;
  connlimit = from.connlimit;
  allow_origin = from.allow_origin;
  server_tokens = from.server_tokens;
  serve = from.serve;
  crt_enable = from.crt_enable;
  crt_chain = from.crt_chain;
  crt_key = from.crt_key;
  external_name = from.external_name;
}

namespace {

std::chrono::milliseconds SecondsOrDefault(int64_t seconds) {
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultTimeoutSeconds);
}

// A server's web application is rebuilt on every change of its settings or routes: a line
// about its settings is written the first time only.
void LogOnce(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> written;
  std::lock_guard lock(mu);
  if (written.insert(line).second) log::Printf("{}", line);
}

}  // namespace

std::chrono::milliseconds Server::grace() const {
  return SecondsOrDefault(idle_timeout);
}

std::string Server::listenerKey() const {
  const bool tls = crt_enable && !crt_chain.empty() && !crt_key.empty();
  if (!tls) return listen;
  // A certificate renewed in place (same path) must be loaded: its size or time of change
  // tells.
  auto file = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fmt::format("{}:-", path);
    return fmt::format("{}:{}:{}.{}", path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  return fmt::format("{} tls {} {}", listen, file(crt_chain), file(crt_key));
}

std::shared_ptr<web::App> Server::NewWebApp() const {
  web::Config cfg;
  cfg.app_name = "Vexa: " + serve;
  const OpenFileBudget& files = ProcessOpenFiles();
  const auto wanted = static_cast<size_t>(connlimit > 0 ? connlimit : kDefaultConnLimit);
  cfg.concurrency = EffectiveConnLimit(connlimit, files);
  if (cfg.concurrency < wanted) {
    LogOnce(
        fmt::format("Server {}: connlimit {} lowered to {} by the open-file limit of {}; raise the hard "
                    "limit (LimitNOFILE) "
                    "to serve more",
                    serve, wanted, cfg.concurrency, files.limit));
  }
  if (serve == "ott") {
    // Viewers send no bodies.
    cfg.body_limit = kOttBodyLimit;
  } else {
    // Management requests are small, and most are read before anyone is authenticated; the
    // large documents are the whole configuration and the channel lists (an uploaded playlist,
    // the entries imported from it, the groups exported).
    cfg.body_limit = kApiBodyLimit;
    cfg.route_body_limits = {{"PUT", "/api/config", kConfigBodyLimit},
                             {"POST", "/api/ott/receiver/importm3u", kConfigBodyLimit},
                             {"PUT", "/api/ott/receiver/importm3u", kConfigBodyLimit},
                             {"PUT", "/api/ott/channel/exportm3u", kConfigBodyLimit}};
  }
  cfg.read_timeout = SecondsOrDefault(read_timeout);
  cfg.write_timeout = SecondsOrDefault(write_timeout);
  cfg.idle_timeout = SecondsOrDefault(idle_timeout);
  auto app = web::App::New(std::move(cfg));
  if (!allow_origin.empty()) {
    // A lone "*" is served as a wildcard without credentials: browsers refuse a wildcard
    // origin together with credentials.
    std::string joined = fmt::format("{}", fmt::join(allow_origin, ","));
    web::CorsConfig cors;
    cors.allow_origins = web::SplitOrigins(joined);
    cors.allow_credentials = true;
    app->Use(web::Cors(std::move(cors)));
  }
  return app;
}

std::shared_ptr<web::App> Server::WebApp() {
  std::lock_guard lock(stopMu_);
  if (!app_) app_ = NewWebApp();
  return app_;
}

Result<std::shared_ptr<ServerListener>> Server::NewListener(std::string_view network,
                                                            std::string_view address) const {
  if (network != "tcp") return Error(fmt::format("listen {}: unknown network {}", address, network));
  web::TlsFiles files{crt_chain, crt_key};
  bool tls = crt_enable && !crt_chain.empty() && !crt_key.empty();
  if (tls) {
    // Opening the port first makes a taken port the error an operator sees, as for plain TCP.
    auto probe = web::Listener::Open(address);
    if (!probe.ok()) return probe.error();
    if (Status s = web::CheckCertificate(files); !s.ok()) {
      log::Printf("ServerListener NewListener: {}", s.error().Text());
      (void)(*probe)->Close();
      return s.error();
    }
    (void)(*probe)->Close();
  }
  auto ln = web::Listener::Open(address, tls ? &files : nullptr);
  if (!ln.ok()) return ln.error();
  return std::make_shared<ServerListener>(std::move(*ln));
}

void Server::Start() {
  const std::string key = listenerKey();
  auto ln = NewListener("tcp", listen);
  if (!ln.ok()) {
    log::Printf("Server Listen: {}", ln.error().Text());
    return;
  }
  std::shared_ptr<web::App> app;
  {
    std::lock_guard lock(stopMu_);
    listener_ = *ln;
    listenerKey_ = key;
    reopenListener_ = false;
    if (!app_) app_ = NewWebApp();
    app = app_;
  }
  // The engine serves on threads of its own; Start returns once it accepts.
  if (Status s = app->Start((*ln)->Get()); !s.ok()) {
    log::Printf("Server: {}", s.error().Text());
    return;
  }
  logListening(**ln);
}

void Server::logListening(const ServerListener& ln) const {
  // The address actually bound: with port 0 in `listen` this is the only place an operator (or
  // a test) learns the port the system chose.
  log::Printf("Server {} listening on {}", serve, ln.Addr());
}

void Server::shutdownInBackground(std::shared_ptr<web::App> app) {
  // Caller holds stopMu_.
  std::erase_if(shutdowns_, [](Shutdown& s) {
    if (!s.done->load(std::memory_order_acquire)) return false;
    s.thread.join();  // its function has returned: the join only waits for the thread's exit
    return true;
  });
  auto g = grace();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([app = std::move(app), g, done]() mutable {
    if (Status s = app->Shutdown(g); !s.ok()) log::Printf("server: shutdown: {}", s.error().Text());
    app.reset();
    done->store(true, std::memory_order_release);
  });
  shutdowns_.push_back(Shutdown{std::move(done), std::move(thread)});
}

void Server::Stop() {
  std::lock_guard lock(stopMu_);
  if (listener_) {
    (void)listener_->Close();
    listener_.reset();
  }
  if (app_) {
    shutdownInBackground(std::move(app_));
    app_.reset();
  }
  nextListener_.reset();
  nextApp_.reset();
}

void Server::WaitForShutdowns() {
  std::vector<Shutdown> pending;
  {
    std::lock_guard lock(stopMu_);
    pending.swap(shutdowns_);
  }
  // Joined here, outside the lock, as `pending` goes: a shutdown never takes it, but nobody
  // need wait for it while the grace periods run out.
}

void Server::StopAndStartNext(std::shared_ptr<web::App> app) {
  std::lock_guard lock(stopMu_);
  const std::string key = listenerKey();
  if (listener_ && !listener_->Closed() && !reopenListener_ && key == listenerKey_) {
    // The new application takes the socket over; the old one stops accepting as it starts.
    if (Status s = app->Start(listener_->Get()); s.ok()) {
      if (app_) shutdownInBackground(std::move(app_));
      app_ = std::move(app);
      return;
    } else {
      log::Printf("Server: {}; opening a new listener", s.error().Text());
    }
  }
  reopenListener_ = false;
  if (listener_) {
    (void)listener_->Close();
    listener_.reset();
  }
  nextListener_.reset();
  nextApp_.reset();
  auto ln = NewListener("tcp", listen);
  if (!ln.ok()) {
    log::Printf("Server Listen: {}", ln.error().Text());
  } else {
    nextListener_ = *ln;
    nextApp_ = std::move(app);
    if (Status s = nextApp_->Start(nextListener_->Get()); !s.ok()) {
      log::Printf("Server: {}", s.error().Text());
    } else {
      logListening(*nextListener_);
    }
  }
  listener_ = std::move(nextListener_);
  listenerKey_ = key;
  if (app_) shutdownInBackground(std::move(app_));
  app_ = std::move(nextApp_);
  nextListener_.reset();
  nextApp_.reset();
}

void Server::ReopenListenerAtNextSwap() {
  std::lock_guard lock(stopMu_);
  reopenListener_ = true;
}

void Server::StopListener() {
  std::lock_guard lock(stopMu_);
  if (listener_) (void)listener_->Close();
}

void Server::SetRestart(std::function<void()> op) {
  std::lock_guard lock(restartMu_);
  restart_ = std::move(op);
}

void Server::Restart() {
  std::function<void()> op;
  {
    std::lock_guard lock(restartMu_);
    op = restart_;
  }
  if (op) op();
}

web::EngineStats Server::stats() const {
  std::shared_ptr<web::App> app;
  {
    std::lock_guard lock(stopMu_);
    app = app_;
  }
  return app ? app->stats() : web::EngineStats{};
}

Server::ShutdownFigures Server::shutdowns() const {
  std::lock_guard lock(stopMu_);
  ShutdownFigures f;
  f.kept = shutdowns_.size();
  for (const Shutdown& s : shutdowns_)
    if (!s.done->load(std::memory_order_acquire)) ++f.running;
  return f;
}

std::string Server::Addr() const {
  std::lock_guard lock(stopMu_);
  return listener_ ? listener_->Addr() : std::string();
}

std::string NormalizeExternalName(std::string_view name) {
  auto is_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.starts_with("http://")) name.remove_prefix(7);
  if (name.starts_with("https://")) name.remove_prefix(8);
  return std::string(name);
}

void to_json(json::Value& j, const Server& s) {
  j = json::Value::object();
  json::Put(j, "listen", s.listen);
  json::PutOmitEmpty(j, "read_timeout", s.read_timeout);
  json::PutOmitEmpty(j, "write_timeout", s.write_timeout);
  json::PutOmitEmpty(j, "idle_timeout", s.idle_timeout);
  json::PutOmitEmpty(j, "connlimit", s.connlimit);
  json::PutOmitEmpty(j, "allow_origin", s.allow_origin);
  json::PutOmitEmpty(j, "server_tokens", s.server_tokens);
  json::PutOmitEmpty(j, "serve", s.serve);
  json::PutOmitEmpty(j, "crt_enable", s.crt_enable);
  json::PutOmitEmpty(j, "crt_chain", s.crt_chain);
  json::PutOmitEmpty(j, "crt_key", s.crt_key);
  json::PutOmitEmpty(j, "external_name", s.external_name);
}

void from_json(const json::Value& j, Server& s) {
  json::RequireObject(j);
  json::Get(j, "listen", s.listen);
  json::Get(j, "read_timeout", s.read_timeout);
  json::Get(j, "write_timeout", s.write_timeout);
  json::Get(j, "idle_timeout", s.idle_timeout);
  json::Get(j, "connlimit", s.connlimit);
  json::Get(j, "allow_origin", s.allow_origin);
  json::Get(j, "server_tokens", s.server_tokens);
  json::Get(j, "serve", s.serve);
  json::Get(j, "crt_enable", s.crt_enable);
  json::Get(j, "crt_chain", s.crt_chain);
  json::Get(j, "crt_key", s.crt_key);
  json::Get(j, "external_name", s.external_name);
}

}  // namespace vexa::core::server
