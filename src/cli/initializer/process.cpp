/*
 * Starts child programs through posix_spawnp with stdin, stdout and stderr on /dev/null, an empty
 * signal mask and five signals reset to their default action. RunProgram waits for the child and
 * turns its wait status into an error text. LaunchDetached puts the child in a new session and
 * returns as soon as the spawn succeeds.
 */
#include "cli/initializer/process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// environ is passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace vexa::cli::initializer {

namespace {

// Spawns with a clean signal state (the caller may have blocked or caught signals) and the
// three standard descriptors on /dev/null.
Result<pid_t> spawn(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return Error("no program to run", ErrorKind::kInvalid);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes char* pointers; they stay valid as long as argv does, which covers the
  // whole call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these five are reset to their default action
  // in the child.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence rc below; the test's
  // "exec /nonexistent/program" error arrives this way.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::Errno("exec " + argv[0], rc);
  return pid;
}

}  // namespace

Status RunProgram(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, false);
  if (!pid.ok()) return pid.error();
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Errno("wait " + argv[0], errno);
  }
  // For example, sh -c "exit 7" ends normally with status 7, so the result is "exit status 7".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error("wait " + argv[0] + ": unexpected status");
}

Status LaunchDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, true);
  if (!pid.ok()) return pid.error();
  return Ok();
}

}  // namespace vexa::cli::initializer
