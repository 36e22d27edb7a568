#pragma once
// One of the two HTTP servers ("api" or "ott"). The public members are the server's settings as
// the configuration file keeps them under "servers"; the listener and the web application it
// serves are run-time state. A running server swaps in a new web application (and, when its
// address changed, a new listener) without a process restart, while requests in flight finish
// on the old application.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/server/web/app.h"

namespace vexa::core::server {

// Defaults of the settings left at 0.
inline constexpr int64_t kDefaultTimeoutSeconds = 10;
inline constexpr int64_t kDefaultConnLimit = 5000;

// Request body limits: the ott server's viewers send none, management requests are small, and
// the whole-configuration upload (PUT /api/config) may be large.
inline constexpr size_t kOttBodyLimit = 4 * 1024;
inline constexpr size_t kApiBodyLimit = 64 * 1024;
inline constexpr size_t kConfigBodyLimit = 4 * 1024 * 1024;

// A listener that is closed at most once: the first Close closes the socket (a failure is
// logged), later ones return the first result.
class ServerListener {
 public:
  explicit ServerListener(std::shared_ptr<web::Listener> listener) : listener_(std::move(listener)) {}
  ServerListener(const ServerListener&) = delete;
  ServerListener& operator=(const ServerListener&) = delete;

  Status Close();
  // Close has been called.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The bound address, "ip:port".
  std::string Addr() const { return listener_->Addr(); }
  uint16_t Port() const { return listener_->Port(); }
  web::Listener& Get() { return *listener_; }

 private:
  std::shared_ptr<web::Listener> listener_;
  std::once_flag once_;
  Status result_ = Ok();
  std::atomic<bool> closed_{false};
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string listen;                     // host:port; empty host = all interfaces, port 0 = any
  int64_t read_timeout = 0;               // seconds to read a whole request; 0 = 10
  int64_t write_timeout = 0;              // seconds to write a response; 0 = 10
  int64_t idle_timeout = 0;               // keep-alive idle limit and shutdown grace; 0 = 10
  int64_t connlimit = 0;                  // concurrent connections; 0 = 5000
  std::vector<std::string> allow_origin;  // cross-origin allowed origins
  std::string server_tokens;              // kept and shown, no effect
  std::string serve;                      // the server's role: "api" or "ott"
  bool crt_enable = false;                // serve TLS
  std::string crt_chain;                  // PEM certificate chain path
  std::string crt_key;                    // PEM private key path
  std::string external_name;              // public host[:port], without scheme or trailing "/"

  // Copies every setting of `from`.
  void CopySettings(const Server& from);

  // A new web application configured from the current settings; routes are added by the caller.
  // Its connection limit stays within the process's open-file budget, and its body limits
  // follow the server's role.
  std::shared_ptr<web::App> NewWebApp() const;
  // The current web application, created with NewWebApp when there is none.
  std::shared_ptr<web::App> WebApp();
  // Opens a TCP listener on `address`, speaking TLS when crt_enable is set and both certificate
  // files are named. Only the "tcp" network is known.
  Result<std::shared_ptr<ServerListener>> NewListener(std::string_view network,
                                                      std::string_view address) const;

  // Opens the listener on `listen` and serves the web application on it. A listener that cannot
  // be opened is logged and the server does not serve; the caller carries on.
  void Start();
  // Closes the listener and shuts the web application down in the background (requests in
  // flight get the idle time limit to finish).
  void Stop();
  // Waits until every shutdown begun so far has ended: no handler of this server runs any more.
  void WaitForShutdowns();
  // Swaps in `app`, then shuts the previous application down in the background. While the
  // address and the TLS files are those the current listener was opened with, `app` takes over
  // its socket: no connection waiting in its queue is lost and no connect is refused. Otherwise
  // (or after ReopenListenerAtNextSwap) the listener is closed and one is opened on `listen`.
  void StopAndStartNext(std::shared_ptr<web::App> app);
  // The next swap opens a new listener even when the settings look the same: an operator who
  // saves the server's settings expects the port and the certificates to be opened afresh.
  void ReopenListenerAtNextSwap();
  // Closes the current listener only.
  void StopListener();

  void SetRestart(std::function<void()> op);
  // Invokes the restart operation (rebuild and swap); nothing when none is set.
  void Restart();

  // The address the server listens on now ("ip:port"), or "" when it has no listener.
  std::string Addr() const;
  // The connection figures of the web application serving now (zero when none); a swapped-in
  // application starts from zero.
  web::EngineStats stats() const;

  // The background shutdowns of swapped-out applications: those still running, and those kept
  // (running, or ended and not yet joined).
  struct ShutdownFigures {
    size_t running = 0;
    size_t kept = 0;
  };
  ShutdownFigures shutdowns() const;

 private:
  std::chrono::milliseconds grace() const;
  // What a listener is opened from: the address, and whether and with which certificate files
  // (path, size and time of change) it speaks TLS.
  std::string listenerKey() const;
  // Logs "Server <serve> listening on <ip>:<port>" once `ln` accepts connections.
  void logListening(const ServerListener& ln) const;
  // Shuts `app` down on a thread of its own, so the caller never waits for the grace period.
  // Joins the threads of the shutdowns that have ended first: a finished thread that is never
  // joined keeps its stack, and a service swaps its application at every channel change.
  void shutdownInBackground(std::shared_ptr<web::App> app);

  // A shutdown running, or ended and not yet joined.
  struct Shutdown {
    std::shared_ptr<std::atomic<bool>> done;  // set once the application is shut down and dropped
    std::jthread thread;
  };

  mutable std::mutex stopMu_;  // serialises Stop and StopAndStartNext; guards the state below
  std::shared_ptr<ServerListener> listener_;
  std::string listenerKey_;      // listenerKey() when listener_ was opened
  bool reopenListener_ = false;  // set by ReopenListenerAtNextSwap
  std::shared_ptr<web::App> app_;
  std::shared_ptr<ServerListener> nextListener_;
  std::shared_ptr<web::App> nextApp_;
  std::vector<Shutdown> shutdowns_;  // the ended ones joined at the next shutdown, the others when
                                     // the server goes away
  std::mutex restartMu_;
  std::function<void()> restart_;
};

// Keys in the order above; all but "listen" are omitted when empty.
void to_json(json::Value& j, const Server& s);
void from_json(const json::Value& j, Server& s);

// The external name as stored: without surrounding spaces, one trailing "/", and a leading
// "http://" or "https://".
std::string NormalizeExternalName(std::string_view name);

}  // namespace vexa::core::server
