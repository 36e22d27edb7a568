#include "cli/terminal/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/random.h"
#include "cli/terminal/editor.h"

namespace vexa::cli::terminal {

namespace {

// What the signal handlers need to put the terminal back, written before gActive is set and
// only read while it is. gOpen is taken by the one open Terminal.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<bool> gOpen{false};
std::atomic<bool> gActive{false};
int gFd = -1;
int gFlags = 0;
struct termios gSaved {};
struct sigaction gPrevious[std::size(kSignals)];
bool gInstalled[std::size(kSignals)] = {};
static_assert(std::atomic<bool>::is_always_lock_free);

// Async-signal-safe.
void restoreSaved() {
  if (gActive.load()) {
    ::tcsetattr(gFd, TCSANOW, &gSaved);
    ::fcntl(gFd, F_SETFL, gFlags);
  }
}

// A process that ends through exit() while a Terminal is still open gets its mode back too.
extern "C" void restoreAtExit() {
  restoreSaved();
}

// Puts the saved mode back, then lets the signal do what it would have done without us.
extern "C" void restoreAndReraise(int sig) {
  int savedErrno = errno;
  restoreSaved();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // blocked while we run; delivered with the default action when we return
  errno = savedErrno;
}

void installHandlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    gInstalled[i] = false;
    if (::sigaction(kSignals[i], nullptr, &gPrevious[i]) != 0) continue;
    // A signal the process ignores (nohup) stays ignored.
    if (!(gPrevious[i].sa_flags & SA_SIGINFO) && gPrevious[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    gInstalled[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

void removeHandlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (gInstalled[i]) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    gInstalled[i] = false;
  }
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error causeError(int err) {
  return Error(std::strerror(err));
}

}  // namespace

Terminal::Terminal(int in_fd, int out_fd)
    : inFd_(in_fd), outFd_(out_fd), editor_(std::make_unique<LineEditor>(in_fd, out_fd)) {}

Result<std::unique_ptr<Terminal>> Terminal::New(int in_fd, int out_fd) {
  if (!::isatty(in_fd)) return Error::Wrap("terminal", causeError(errno));
  int flags = ::fcntl(in_fd, F_GETFL);
  if (flags < 0) return Error::Wrap("terminal", causeError(errno));
  struct termios saved {};
  if (::tcgetattr(in_fd, &saved) != 0) return Error::Wrap("terminal", causeError(errno));

  // The handlers hold one saved mode: one open terminal at a time.
  if (gOpen.exchange(true)) return Error::Wrap("terminal", Error("another terminal is open"));
  gFd = in_fd;
  gFlags = flags;
  gSaved = saved;
  gActive.store(true);
  installHandlers();
  static const bool atExit = std::atexit(restoreAtExit) == 0;
  (void)atExit;

  std::unique_ptr<Terminal> t(new Terminal(in_fd, out_fd));
  t->savedFlags_ = flags;
  if ((flags & O_NONBLOCK) && ::fcntl(in_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Error err = Error::Wrap("terminal", causeError(errno));
    t->Restore();
    return err;
  }
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    Error err = Error::Wrap("terminal", causeError(errno));
    t->Restore();
    return err;
  }
  return t;
}

Terminal::~Terminal() {
  Restore();
}

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  // The mode first: a signal arriving meanwhile still finds the handler, which restores again.
  ::tcsetattr(inFd_, TCSANOW, &gSaved);
  ::fcntl(inFd_, F_SETFL, savedFlags_);
  removeHandlers();
  gActive.store(false);
  gOpen.store(false);
}

Result<std::string> Terminal::readLine(std::string_view shown, bool hidden) {
  if (restored_) return Error("terminal: restored", ErrorKind::kEof);
  editor_->Write(shown);
  return editor_->ReadLine(": ", hidden);
}

Result<bool> Terminal::Prompt(std::string_view question, bool def) {
  std::string shown = std::string(question) + (def ? " [Y/n]" : " [y/N]");
  for (;;) {
    auto line = readLine(shown, false);
    if (!line) return line.error();
    std::string answer(trim(*line));
    for (char& c : answer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (answer.empty()) return def;
    if (answer == "y") return true;
    if (answer == "n") return false;
  }
}

Result<std::string> Terminal::ReadText(std::string_view question, std::string_view def) {
  std::string shown(question);
  if (!def.empty()) shown += " [" + std::string(def) + "]";
  auto line = readLine(shown, false);
  if (!line) return line.error();
  std::string_view answer = trim(*line);
  return std::string(answer.empty() ? def : answer);
}

Result<std::string> Terminal::ReadPassword(std::string_view question, std::string_view def) {
  std::string shown(question);
  if (!def.empty()) shown += " [" + std::string(def) + "]";
  auto line = readLine(shown, true);
  if (!line) return line.error();
  std::string_view answer = trim(*line);
  return std::string(answer.empty() ? def : answer);
}

Result<std::string> Terminal::AskPassword(std::string_view question) {
  for (;;) {
    std::string suggestion = base::RandomString(16);
    auto first = ReadPassword(question, suggestion);
    if (!first) return first.error();
    if (*first == suggestion) return suggestion;
    auto confirm = ReadPassword("Confirm password", "");
    if (!confirm) return confirm.error();
    if (*confirm == *first) return std::move(*first);
    Println("Passwords do not match");
  }
}

void Terminal::Println(std::string_view text) {
  editor_->Write(text);
  editor_->Write("\r\n");
}

void Terminal::Write(std::string_view bytes) {
  editor_->Write(bytes);
}

}  // namespace vexa::cli::terminal
