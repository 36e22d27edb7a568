#include "base/pidfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/proc.h"

namespace vexa::base {

std::string PidFilePath(std::string_view service_name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::filesystem::path p = std::filesystem::path("/") / std::filesystem::path(dir).relative_path() /
                            (std::string(service_name) + ".pid");
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<long long> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-')
    return Error(fmt::format("parsing \"{}\": invalid syntax", s), ErrorKind::kInvalid);
  long long v = 0;
  std::string text(s[0] == '+' ? s.substr(1) : s);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Error(fmt::format("parsing \"{}\": value out of range", s), ErrorKind::kInvalid);
  if (ec != std::errc() || end != text.data() + text.size())
    return Error(fmt::format("parsing \"{}\": invalid syntax", s), ErrorKind::kInvalid);
  return v;
}

Result<bool> IsAlreadyRunning(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Error::Errno("open " + path, errno);
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::Errno("read " + path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Result<long long> pid = ParseDecimal(text);
  if (!pid.ok())
    return Error("Error converting pid string to int: " + pid.error().Text(), ErrorKind::kInvalid);
  Result<std::vector<int>> pids = ListProcessIds();
  if (!pids.ok()) return Error("Error getting processes: " + pids.error().Text());
  return std::find(pids->begin(), pids->end(), *pid) != pids->end();
}

Status RegisterPidFile(const std::string& path) {
  ::unlink(path.c_str());
  // The pid file usually lies in a directory every user may write to. Whatever is found at the
  // path now (a link planted after the removal above, or a file the removal was not allowed to
  // delete) is refused rather than followed, so no other file is ever truncated or widened.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error("Error creating pid file: " + Error::Errno("open " + path, errno).Text());
  // Other users' tools read this file; the umask must not narrow it. The mode is set through the
  // descriptor: by path it could reach a file swapped in meanwhile.
  if (::fchmod(fd, 0666) != 0) {
    Error err = Error::Errno("chmod " + path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Error("Error creating pid file: " + err.Text());
  }
  std::string pid = std::to_string(::getpid());
  std::string_view rest = pid;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = Error::Errno("write " + path, n < 0 ? errno : EIO);
      ::close(fd);
      return Error("Error writing pid to file: " + err.Text());
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    Error err = Error::Errno("sync " + path, errno);
    ::close(fd);
    return Error("Error syncing pid file: " + err.Text());
  }
  if (::close(fd) != 0)
    return Error("Error closing pid file: " + Error::Errno("close " + path, errno).Text());
  return Ok();
}

void RemovePidFile(const std::string& path) {
  (void)::unlink(path.c_str());
}

}  // namespace vexa::base
