#pragma once
// The local control socket: a Unix stream socket through which a command on the same host acts
// on a running service (today: resetting a user's password).
//
// Where it lives: "<TMPDIR or /tmp>/<service name>.rpc/<service name>.sock". The directory is
// private to the service's user (mode 0700) and the socket has mode 0600, so other local users
// cannot reach it; the server also checks every caller's uid (SO_PEERCRED) and serves only root
// and its own uid. The client, in turn, hands nothing to a socket or a peer that belongs to
// anyone but root or its own user, so a stranger listening on the path while the service is down
// never receives a password.
//
// Wire format: one connection carries one request and one reply. Each is a frame: a 4-byte
// big-endian length, then that many bytes of JSON, at most kRpcMaxFrame. The request is
// {"method": "<Receiver>.<Method>", "params": {...}}, the reply {"result": ...} or
// {"error": "<text>"}.
//
// Threads: an RpcServer owns its accept thread and a fixed pool of connection workers; Stop (and
// the destructor) ends and joins them. Methods run on the workers, several at once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vexa::core::app {

// The largest request or reply document the socket carries.
inline constexpr std::size_t kRpcMaxFrame = 64 * 1024;

// "<TMPDIR or /tmp>/<serviceName>.rpc/<serviceName>.sock"; the socket's directory is its parent.
// Each end computes it from its own environment.
std::string RpcSocketPath(const std::string& serviceName);

// Serves the control socket of one service.
class RpcServer {
 public:
  // Answers a call with its reply value, or an error the caller receives as text.
  using Method = std::function<Result<json::Value>(const json::Value& params)>;

  struct Options {
    std::chrono::milliseconds read_timeout{1000};   // the whole request, from accept
    std::chrono::milliseconds write_timeout{1000};  // the whole reply
    std::size_t workers = 4;                        // connections served at once
    std::size_t queue = 16;                         // accepted connections waiting for a worker
  };

  // Opens the socket of `serviceName` and listens on it; serves nothing before Start. Creates
  // the private directory when it is missing. Fails with "rpc socket: ..." and touches nothing
  // when the directory is not a real directory owned by this process's uid, or when something
  // other than a socket is at the socket's name; a stale socket there is replaced.
  static Result<std::unique_ptr<RpcServer>> Listen(const std::string& serviceName, Options options);
  static Result<std::unique_ptr<RpcServer>> Listen(const std::string& serviceName) {
    return Listen(serviceName, Options{});
  }

  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Registers `method` under `name` ("Receiver.Method"); before Start only.
  void Register(std::string name, Method method);
  // Starts accepting and serving.
  void Start();
  // Stops accepting, ends the connections in progress, joins every thread, closes the socket
  // and removes its file (when it is still the one this server made). Idempotent.
  void Stop();

  const std::string& Path() const { return path_; }

 private:
  RpcServer(std::string path, int dir_fd, std::string name, int listen_fd, int wake_fd, dev_t dev, ino_t ino,
            Options options);
  void acceptLoop(std::stop_token stop);
  void workerLoop(std::stop_token stop);
  void serve(int fd);
  json::Value call(const std::string& body);

  const std::string path_;
  const int dirFd_;         // the private directory, held open so the socket is removed there
  const std::string name_;  // the socket's name in it
  const int listenFd_;
  const int wakeFd_;  // an eventfd that wakes the threads' polls on stop
  const dev_t dev_;   // the socket file this server made
  const ino_t ino_;
  Options options_;
  const uid_t uid_;                        // the uid served besides root: this process's own
  std::map<std::string, Method> methods_;  // fixed once started

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<int> pending_;  // guarded by mu_: accepted connections waiting for a worker
  bool stopped_ = false;     // guarded by mu_

  std::vector<std::jthread> threads_;  // guarded by mu_: the accept thread and the workers
};

// A client of one service's control socket. Every call dials the socket afresh, with the same
// ownership checks as ConnectRPC, and sends its request at once.
class RpcClient {
 public:
  struct Options {
    std::chrono::milliseconds write_timeout{1000};
    // Waiting for the reply includes the method's own work (a save to disk).
    std::chrono::milliseconds reply_timeout{10000};
  };

  explicit RpcClient(std::string path) : path_(std::move(path)) {}
  RpcClient(std::string path, Options options) : path_(std::move(path)), options_(options) {}

  // Calls `method` with `params`: the reply value, or an error (the connection's, or the
  // server's answer when it refused the call).
  Result<json::Value> Call(const std::string& method, const json::Value& params);

  // "UserManager.ResetPassword": the reply text ("ok", "user not found", or why it failed).
  Result<std::string> ResetPassword(const std::string& id, const std::string& password);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  Options options_;
};

// Connects to the control socket of `serviceName` to see that the service is there and is who it
// should be: the socket file and the peer (SO_PEERCRED) must belong to root or to this process's
// uid, otherwise an error that says so, and nothing is sent. Errors of the connection keep the
// system's text and kind: no socket file gives "... no such file or directory" with
// ErrorKind::kNotFound.
Result<std::unique_ptr<RpcClient>> ConnectRPC(const std::string& serviceName);

}  // namespace vexa::core::app
