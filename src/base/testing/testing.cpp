/*
 * Implements the shared test helpers. LogCapture points the log's sinks at add, which appends each
 * line with a stream tag under mu_. Every query copies or joins the lines under that lock, so it
 * can run while other threads still log. The file also holds a polling wait, an HTTP head parser,
 * per-path executable copies below /tmp, and a held loopback UDP port.
 */
#include "base/testing/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace vexa::base::testing {

LogCapture::LogCapture(bool with_stdout) : withStdout_(with_stdout) {
  // The sinks capture this, so they must be removed before the object is freed, which the
  // destructor does.
  log::SetStderrSink([this](std::string_view line) { add(line, false); });
  if (withStdout_) log::SetStdoutSink([this](std::string_view line) { add(line, true); });
}

LogCapture::~LogCapture() {
  log::SetStderrSink({});
  if (withStdout_) log::SetStdoutSink({});
}

void LogCapture::add(std::string_view line, bool out) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  // fromOut_ grows in step with lines_, so index i of each describes the same line; ErrLines and
  // OutLines rely on this.
  fromOut_.push_back(out);
}

std::string LogCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::ErrLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (!fromOut_[i]) out.push_back(lines_[i]);
  return out;
}

std::vector<std::string> LogCapture::OutLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (fromOut_[i]) out.push_back(lines_[i]);
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  fromOut_.clear();
}

bool LogCapture::Has(std::string_view text) const {
  // Searches the joined text, so a match may span the end of one line and the start of the next,
  // unlike ErrHas.
  return All().find(text) != std::string::npos;
}

bool LogCapture::ErrHas(std::string_view text) const {
  for (const auto& l : ErrLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

size_t LogCapture::Count(std::string_view text) const {
  const std::string all = All();
  size_t n = 0;
  if (text.empty()) return 0;
  // Restarting at p + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last check after the deadline, so a condition that became true during the final sleep is
  // still seen.
  return cond();
}

RequestHead ParseRequestHead(const std::string& raw) {
  RequestHead s;
  size_t eol = raw.find("\r\n");
  // Without any CRLF, eol is npos: the whole input becomes the request line and no headers are
  // read.
  s.request_line = raw.substr(0, eol);
  size_t pos = eol == std::string::npos ? raw.size() : eol + 2;
  while (pos < raw.size()) {
    size_t e = raw.find("\r\n", pos);
    // An empty line ends the head, and an unterminated last line is dropped.
    if (e == std::string::npos || e == pos) break;
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    // A line without a colon becomes a lowercased name with an empty value; a repeated name keeps
    // its last value.
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    s.headers[name] = value;
    pos = e + 2;
  }
  return s;
}

namespace {

// The directory of the copies, made on first use and removed with everything in it at exit.
class CopyDir {
 public:
  ~CopyDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Copy(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto it = copies_.find(path); it != copies_.end()) return it->second;
    if (dir_.empty()) {
      std::string tmpl = "/tmp/vexa-any-user-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + tmpl);
      dir_ = tmpl;
      ::chmod(dir_.c_str(), 0755);
    }
    // Each copy in a directory of its own, under its own name: programs take defaults from it.
    const std::filesystem::path sub = std::filesystem::path(dir_) / std::to_string(copies_.size());
    std::filesystem::create_directory(sub);
    ::chmod(sub.c_str(), 0755);
    const std::filesystem::path to = sub / std::filesystem::path(path).filename();
    std::filesystem::copy_file(path, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return copies_[path] = to.string();
  }

 private:
  std::mutex mu_;
  std::string dir_;                            // guarded by mu_
  std::map<std::string, std::string> copies_;  // guarded by mu_
};

}  // namespace

std::string CopyForAnyUser(const std::string& path) {
  static CopyDir dir;
  return dir.Copy(path);
}

ReservedUdpPort::ReservedUdpPort() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ReservedUdpPort: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int on = 1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(9);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd_);
    throw std::runtime_error("ReservedUdpPort: cannot hold a port on 127.0.0.1");
  }
  // getsockname filled a with the port the system chose, because bind was given port 0.
  port_ = ntohs(a.sin_port);
}

ReservedUdpPort::~ReservedUdpPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexa::base::testing
