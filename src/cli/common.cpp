/*
 * Reads the process's own executable path from /proc, cuts a path down to its last element, and
 * writes a line to standard output with raw write calls, retrying when a call is interrupted.
 */
#include "cli/common.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace vexa::cli {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate its text, so the string is built from the returned count n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::Wrap("get executable path", Error::Errno("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vexa::cli
