#include "core/app/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/log.h"
#include "base/pidfile.h"
#include "base/proc.h"
#include "base/version.h"

namespace vexa::core::app {
namespace {

// The process's one queue of termination signals: the kernel keeps a pending signal until it
// is read, so a signal that arrives while an iteration is rebuilt waits for the next wait.
Result<int> SignalQueue() {
  static int fd = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
  }();
  if (fd < 0) return Error::Errno("signalfd", errno);
  return fd;
}

// One iteration's restart request; the App may raise it from any thread, also after the loop
// has moved on (it then reaches a descriptor nobody waits on any more).
class RestartRequest {
 public:
  RestartRequest() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~RestartRequest() {
    if (fd_ >= 0) close(fd_);
  }
  RestartRequest(const RestartRequest&) = delete;
  RestartRequest& operator=(const RestartRequest&) = delete;
  int fd() const { return fd_; }
  void Request() const {
    std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Removes the pid file on every way out of an iteration that registered it.
class PidFileGuard {
 public:
  ~PidFileGuard() { Remove(); }
  void Registered(std::string path) { path_ = std::move(path); }
  void Remove() {
    if (!path_.empty()) base::RemovePidFile(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

enum class Woken { kSignal, kRestart };

Result<Woken> Wait(int signal_fd, int restart_fd) {
  for (;;) {
    struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {restart_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("poll", errno);
    }
    // Termination wins when both are ready: the App asking for a restart has already stopped.
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return Woken::kSignal;
      continue;
    }
    if (fds[1].revents & POLLIN) return Woken::kRestart;
  }
}

}  // namespace

Status RunService(const std::string& config_path, const StartedHook& started) {
  Result<int> signals = SignalQueue();
  if (!signals.ok()) return signals.error();
  for (;;) {
    log::Printf("Starting {} version {}...", base::kProductName, base::Version());
    if (Result<base::VirtualMemory> vm = base::ReadVirtualMemory(); vm.ok())
      log::Printf("Virtual memory: Total {}MB, Available {}MB", vm->total / 1048576, vm->available / 1048576);

    auto restart = std::make_shared<RestartRequest>();
    if (restart->fd() < 0) return Error::Errno("eventfd", errno);
    Result<std::unique_ptr<App>> loaded = App::NewApp(config_path, [restart] { restart->Request(); });
    if (!loaded.ok()) return loaded.error();
    std::unique_ptr<App>& app = *loaded;

    PidFileGuard pid_file;
    if (!app->service_name.empty()) {
      std::string pid_path = base::PidFilePath(app->service_name);
      Result<bool> running = base::IsAlreadyRunning(pid_path);
      if (!running.ok()) return running.error();
      if (*running) return Error("application is already running");
      if (Status s = base::RegisterPidFile(pid_path); !s.ok()) return s;
      pid_file.Registered(pid_path);
    }

    if (Status s = app->Start(); !s.ok()) return s;
    if (started) started(*app);

    Result<Woken> woken = Wait(*signals, restart->fd());
    if (!woken.ok()) {
      app->Stop();
      return woken.error();
    }
    if (*woken == Woken::kSignal) {
      app->Stop();
      pid_file.Remove();
      log::Printf("Terminated by signal");
      return Ok();
    }
    log::Printf("Restarting...");
    // The request that asked for the restart stopped the service but could not wait for its own
    // server's shutdown; the handlers must be done before the managers they use go away.
    app->servers->Stop();
    pid_file.Remove();
  }
}

}  // namespace vexa::core::app
