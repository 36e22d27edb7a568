#include "core/app/rpc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "base/log.h"
#include "core/user/manager.h"

namespace vexa::core::app {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether a uid may use the other end: root, or the same user as this process.
bool Trusted(uid_t uid, uid_t own) {
  return uid == 0 || uid == own;
}

// Moves all of `n` bytes in or out of the non-blocking socket `fd` before `deadline`. A write to
// `wake` (an eventfd, or -1) ends the wait. Errors: kEof when the peer closed first, kTimeout,
// kCancelled, or the system's.
Status Transfer(int fd, char* buf, std::size_t n, bool out, Clock::time_point deadline, int wake) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = out ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 && !out) return Error("connection closed", ErrorKind::kEof);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno(out ? "write" : "read", errno);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return Error(out ? "write: time limit passed" : "read: time limit passed", ErrorKind::kTimeout);
    pollfd p[2] = {{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    int k = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left));
    if (k < 0 && errno != EINTR) return Error::Errno("poll", errno);
    if (wake >= 0 && (p[1].revents & POLLIN)) return Error("stopped", ErrorKind::kCancelled);
  }
  return Ok();
}

// Writes one frame: the 4-byte big-endian length, then the body.
Status WriteFrame(int fd, const std::string& body, Clock::time_point deadline, int wake) {
  if (body.size() > kRpcMaxFrame)
    return Error(fmt::format("message of {} bytes exceeds the limit of {}", body.size(), kRpcMaxFrame),
                 ErrorKind::kInvalid);
  std::string frame(4, '\0');
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
  frame += body;
  return Transfer(fd, frame.data(), frame.size(), true, deadline, wake);
}

// Reads the 4-byte length of a frame; a length over the limit is kInvalid and its body is left
// unread.
Result<std::size_t> ReadFrameLength(int fd, Clock::time_point deadline, int wake) {
  unsigned char head[4];
  if (Status s = Transfer(fd, reinterpret_cast<char*>(head), sizeof head, false, deadline, wake); !s.ok())
    return s.error();
  const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (len > kRpcMaxFrame)
    return Error(fmt::format("message of {} bytes exceeds the limit of {}", len, kRpcMaxFrame),
                 ErrorKind::kInvalid);
  return len;
}

Result<std::string> ReadBody(int fd, std::size_t len, Clock::time_point deadline, int wake) {
  std::string body(len, '\0');
  if (Status s = Transfer(fd, body.data(), len, false, deadline, wake); !s.ok()) return s.error();
  return body;
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::Errno("SO_PEERCRED", errno);
  return cred.uid;
}

json::Value ErrorReply(std::string_view text) {
  json::Value reply = json::Value::object();
  reply["error"] = std::string(text);
  return reply;
}

// Connects to the socket at `path` once the file and then the process behind it have been seen
// to belong to root or to this process's user. The descriptor is non-blocking.
Result<int> Dial(const std::string& path) {
  const uid_t own = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::Errno("dial unix " + path, errno);
  if (!S_ISSOCK(st.st_mode))
    return Error(fmt::format("{} is not a socket: refusing to use it", path), ErrorKind::kPermission);
  if (!Trusted(st.st_uid, own))
    return Error(
        fmt::format("{} belongs to uid {}, not to root or uid {}: refusing to use it", path, st.st_uid, own),
        ErrorKind::kPermission);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return Error(fmt::format("dial unix {}: path too long", path), ErrorKind::kInvalid);
  path.copy(addr.sun_path, path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error::Errno("dial unix " + path, errno);
  // A Unix socket connects at once or not at all (EAGAIN: the server's backlog is full).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::Errno("dial unix " + path, errno);
  Result<uid_t> peer = PeerUid(fd.get());
  if (!peer.ok()) return Error::Wrap("dial unix " + path, peer.error());
  if (!Trusted(*peer, own))
    return Error(
        fmt::format("the process behind {} runs as uid {}, not as root or uid {}: refusing to use it", path,
                    *peer, own),
        ErrorKind::kPermission);
  return fd.release();
}

}  // namespace

std::string RpcSocketPath(const std::string& serviceName) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (dir / (serviceName + ".rpc") / (serviceName + ".sock")).lexically_normal().string();
}

// ---------------------------------------------------------------------------------------------
// Server

Result<std::unique_ptr<RpcServer>> RpcServer::Listen(const std::string& serviceName, Options options) {
  auto fail = [](const Error& cause) { return Error::Wrap("rpc socket", cause); };
  const std::string path = RpcSocketPath(serviceName);
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path().string();
  const std::string name = p.filename().string();
  const uid_t own = ::geteuid();

  // The directory keeps other users away from the socket: it must be ours alone. An existing one
  // is checked through a descriptor, so what is checked is what is used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::Errno("mkdir " + dir, errno));
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(
          Error(dir + ": not a directory (a link or another file is in its place)", ErrorKind::kInvalid));
    return fail(Error::Errno("open " + dir, errno));
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return fail(Error::Errno("stat " + dir, errno));
  if (st.st_uid != own)
    return fail(Error(fmt::format("{}: owned by uid {}, not by uid {}", dir, st.st_uid, own),
                      ErrorKind::kPermission));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dirFd.get(), 0700) != 0)
    return fail(Error::Errno("chmod " + dir, errno));

  // A socket left by an earlier run is replaced; anything else is not ours to remove.
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(Error(path + ": exists and is not a socket; not removing it", ErrorKind::kExists));
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) return fail(Error::Errno("remove " + path, errno));
  } else if (errno != ENOENT) {
    return fail(Error::Errno("lstat " + path, errno));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return fail(Error(fmt::format("listen unix {}: path too long", path), ErrorKind::kInvalid));
  path.copy(addr.sun_path, path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(Error::Errno("listen unix " + path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::Errno(fmt::format("listen unix {}: bind", path), errno));
  // The directory already shuts others out; the mode says the same of the socket itself.
  if (::fchmodat(dirFd.get(), name.c_str(), 0600, 0) != 0 ||
      ::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error e = Error::Errno("chmod " + path, errno);
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return fail(e);
  }
  if (::listen(fd.get(), 64) != 0) {
    Error e = Error::Errno(fmt::format("listen unix {}: listen", path), errno);
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return fail(e);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    Error e = Error::Errno("eventfd", errno);
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return fail(e);
  }
  return std::unique_ptr<RpcServer>(new RpcServer(path, dirFd.release(), name, fd.release(), wake.release(),
                                                  st.st_dev, st.st_ino, options));
}

RpcServer::RpcServer(std::string path, int dir_fd, std::string name, int listen_fd, int wake_fd, dev_t dev,
                     ino_t ino, Options options)
    : path_(std::move(path)),
      dirFd_(dir_fd),
      name_(std::move(name)),
      listenFd_(listen_fd),
      wakeFd_(wake_fd),
      dev_(dev),
      ino_(ino),
      options_(options),
      uid_(::geteuid()) {
  if (options_.workers == 0) options_.workers = 1;
}

RpcServer::~RpcServer() {
  Stop();
  ::close(wakeFd_);
  ::close(dirFd_);
}

void RpcServer::Register(std::string name, Method method) {
  methods_[std::move(name)] = std::move(method);
}

void RpcServer::Start() {
  std::lock_guard lock(mu_);
  if (stopped_ || !threads_.empty()) return;
  threads_.emplace_back([this](std::stop_token stop) { acceptLoop(stop); });
  for (std::size_t i = 0; i < options_.workers; ++i)
    threads_.emplace_back([this](std::stop_token stop) { workerLoop(stop); });
}

void RpcServer::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  for (auto& t : threads) t.request_stop();
  ready_.notify_all();
  threads.clear();  // joins
  {
    std::lock_guard lock(mu_);
    for (int fd : pending_) ::close(fd);
    pending_.clear();
  }
  ::close(listenFd_);
  // Remove the file only when it is still the socket this server made.
  struct stat st {};
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_)
    ::unlinkat(dirFd_, name_.c_str(), 0);
}

void RpcServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Printf("rpc server: {}", Error::Errno("poll", errno).Text());
      return;
    }
    if (p[1].revents & POLLIN) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      log::Printf("rpc server: {}", Error::Errno("accept", errno).Text());
      // Out of descriptors, most likely: give the others time to close theirs.
      pollfd w{wakeFd_, POLLIN, 0};
      ::poll(&w, 1, 100);
      continue;
    }
    Fd conn(c);
    Result<uid_t> peer = PeerUid(c);
    if (!peer.ok()) {
      log::Printf("rpc server: {}", peer.error().Text());
      continue;
    }
    if (!Trusted(*peer, uid_)) {
      log::Printf("rpc server: refused a connection from uid {}", *peer);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (pending_.size() >= options_.queue) continue;  // busy: the client sees the connection close
      pending_.push_back(conn.release());
    }
    ready_.notify_one();
  }
}

void RpcServer::workerLoop(std::stop_token stop) {
  while (true) {
    int c;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
      c = pending_.front();
      pending_.pop_front();
    }
    Fd conn(c);
    try {
      serve(c);
    } catch (const std::exception& e) {
      log::Printf("rpc server: {}", e.what());
    }
  }
}

void RpcServer::serve(int fd) {
  const auto readDeadline = Clock::now() + options_.read_timeout;
  json::Value reply;
  Result<std::size_t> len = ReadFrameLength(fd, readDeadline, wakeFd_);
  if (!len.ok()) {
    // A request over the limit is answered and its body never read; a client that went away,
    // took too long or was cut off by a stop gets nothing.
    if (!len.error().Is(ErrorKind::kInvalid)) return;
    reply = ErrorReply("rpc: request refused: " + len.error().Text());
  } else {
    Result<std::string> body = ReadBody(fd, *len, readDeadline, wakeFd_);
    if (!body.ok()) return;
    reply = call(*body);
  }
  std::string text = json::EncodeCompact(reply);
  if (text.size() > kRpcMaxFrame) text = json::EncodeCompact(ErrorReply("rpc: reply too large"));
  (void)WriteFrame(fd, text, Clock::now() + options_.write_timeout, wakeFd_);
}

json::Value RpcServer::call(const std::string& body) {
  Result<json::Value> request = json::Parse(body);
  if (!request.ok()) return ErrorReply("rpc: bad request: " + request.error().Text());
  const json::Value& r = *request;
  if (!r.is_object() || !r.contains("method") || !r["method"].is_string())
    return ErrorReply("rpc: bad request: no method");
  const std::string method = r["method"].get<std::string>();
  auto it = methods_.find(method);
  if (it == methods_.end()) return ErrorReply("rpc: can't find method " + method);
  static const json::Value kNoParams = json::Value::object();
  Result<json::Value> result = it->second(r.contains("params") ? r["params"] : kNoParams);
  if (!result.ok()) return ErrorReply(result.error().Text());
  json::Value reply = json::Value::object();
  reply["result"] = std::move(*result);
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Client

Result<json::Value> RpcClient::Call(const std::string& method, const json::Value& params) {
  json::Value request = json::Value::object();
  request["method"] = method;
  request["params"] = params;
  const std::string body = json::EncodeCompact(request);
  if (body.size() > kRpcMaxFrame)
    return Error(fmt::format("rpc: request of {} bytes exceeds the limit of {}", body.size(), kRpcMaxFrame),
                 ErrorKind::kInvalid);
  Result<int> dialed = Dial(path_);
  if (!dialed.ok()) return dialed.error();
  Fd fd(*dialed);
  if (Status s = WriteFrame(fd.get(), body, Clock::now() + options_.write_timeout, -1); !s.ok())
    return Error::Wrap("rpc: sending the request", s.error());
  const auto deadline = Clock::now() + options_.reply_timeout;
  Result<std::size_t> len = ReadFrameLength(fd.get(), deadline, -1);
  if (!len.ok()) return Error::Wrap("rpc: reading the reply", len.error());
  Result<std::string> text = ReadBody(fd.get(), *len, deadline, -1);
  if (!text.ok()) return Error::Wrap("rpc: reading the reply", text.error());
  Result<json::Value> reply = json::Parse(*text);
  if (!reply.ok()) return Error::Wrap("rpc: reading the reply", reply.error());
  if (!reply->is_object()) return Error("rpc: reading the reply: not an object", ErrorKind::kInvalid);
  if (auto e = reply->find("error"); e != reply->end())
    return Error(e->is_string() ? e->get<std::string>() : e->dump());
  if (auto v = reply->find("result"); v != reply->end()) return *v;
  return Error("rpc: reading the reply: no result", ErrorKind::kInvalid);
}

Result<std::string> RpcClient::ResetPassword(const std::string& id, const std::string& password) {
  json::Value params;
  to_json(params, user::ResetPasswordArgs{id, password});
  Result<json::Value> reply = Call("UserManager.ResetPassword", params);
  if (!reply.ok()) return reply.error();
  if (!reply->is_string()) return Error("rpc: reply is not a text", ErrorKind::kInvalid);
  return reply->get<std::string>();
}

Result<std::unique_ptr<RpcClient>> ConnectRPC(const std::string& serviceName) {
  std::string path = RpcSocketPath(serviceName);
  // Connecting here tells the caller at once whether the service is there and trustworthy; the
  // connection itself is not kept, since the server allows each one only a moment for its
  // request, and every call dials (and checks) again.
  Result<int> fd = Dial(path);
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  return std::make_unique<RpcClient>(std::move(path));
}

}  // namespace vexa::core::app
