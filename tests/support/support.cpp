/*
 * Implements the shared test helpers: file access, bounded polling, temporary directories,
 * loopback sockets, HTTP exchanges, small text parsers, hashing and child processes. Child forks,
 * redirects its output into files and execs. It then tracks a single pid, with reap recording the
 * exit code, and exited_ keeps Stop, Wait, Signal and Alive from touching a pid already waited
 * for. ReportedPort polls a child's output file through PortAfter, which reads only complete
 * lines. RunProgram is a one-shot variant that searches PATH and kills the program at a time
 * limit.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa::support {

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, which tests polling for a pid file rely
  // on.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The temporary stream truncates the file and is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With no PATH set, falls back to /usr/bin:/bin.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / program;
    // The first executable match in PATH order wins.
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string Lower(std::string s) {
  // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  // The last call after the deadline still counts a condition reached during the final sleep; a 15
  // s limit with 50 ms steps gives about 300 tries plus this one.
  return f();
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps removal errors from throwing out of a destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection closes the socket before returning -1.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<Response> Exchange(uint16_t port, const std::string& request,
                                 std::chrono::milliseconds silence) {
  core::server::web::testing::RawClient client(port);
  if (!client.Connected()) return std::nullopt;
  // A failed send still reads: the service may have answered and closed before the whole
  // request went out.
  (void)client.Send(request);
  // For a HEAD request Read expects no body, whatever Content-Length says.
  std::optional<Response> r = client.Read(request.starts_with("HEAD "), silence);
  // An answer counts only if the connection then ends with no further bytes within silence.
  if (!r || !client.EndsCleanly(silence)) return std::nullopt;
  return r;
}

std::string CloseRequest(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& auth, const std::string& type) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  // PUT and POST always carry Content-Type and Content-Length, "Content-Length: 0" for an empty
  // body; other methods only when a body is given.
  if (!body.empty() || method == "PUT" || method == "POST") {
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + body;
}

std::vector<std::string> PlaylistUris(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    // Drops the '\r' of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Tags and comments start with '#'; blank lines are skipped.
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

std::string UriPath(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const size_t slash = uri.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : uri.substr(slash);
}

std::map<std::string, double> MetricSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last space splits series from value: "a{x=\"1\"} 2.5" gives key a{x="1"} and value 2.5.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // A repeated series keeps its last value; an unparsable value becomes 0.
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

std::string Base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL: 5 bytes need 4*((5+2)/3)+1
  // = 9, and the resize to the returned 8 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PasswordToken(const std::string& salt, const std::string& password) {
  std::string in = salt + password;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  // Two lowercase hex digits per digest byte, 64 in all, after the salt and a colon.
  return salt + ":" + fmt::format("{:02x}", fmt::join(md, md + sizeof md, ""));
}

// The files are opened before fork, so they exist even when exec fails; O_CLOEXEC keeps these
// descriptors out of the program, while the dup2 copies on 1 and 2 stay open.
Child::Child(Options options)
    : out_(options.dir / (options.name + ".out")), err_(options.dir / (options.name + ".err")) {
  // The files are emptied before the child exists: a reader never sees what an earlier child of
  // the same name wrote (a port it had bound, say) as this one's.
  const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Exit code 127 marks a failed chdir or exec, 126 a failed setrlimit.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(options.dir.c_str()) != 0) _exit(127);
    // Set before options.env, so a test can still override it.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    if (options.files && setrlimit(RLIMIT_NOFILE, &*options.files) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its copies; the child keeps its own through dup2.
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  // A failed fork counts as exited, so Stop, Wait, Signal and Alive never act on pid -1, and the
  // code stays -1.
  if (pid_ < 0) exited_ = true;
}

Child::~Child() {
  // A child still running is stopped, so a failing test leaves no process behind.
  if (!exited_) Stop();
}

void Child::reap(int status) {
  exited_ = true;
  // A death by signal records -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (exited_) return code_;
  // Polls every 50 ms for the grace period, checks once more, then sends SIGKILL and records -1.
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reap(status);
      return code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return code_;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  exited_ = true;
  code_ = -1;
  return code_;
}

int Child::Wait() {
  if (!exited_) {
    int status = 0;
    // Blocks with no time limit.
    waitpid(pid_, &status, 0);
    reap(status);
  }
  return code_;
}

void Child::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so signals go only to a child
  // not yet known to have ended.
  if (!exited_) kill(pid_, sig);
}

bool Child::Alive() {
  if (exited_) return false;
  int status = 0;
  // A child found ended is reaped here, so a later Wait returns the stored code.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

RunResult RunProgram(const std::vector<std::string>& args, const fs::path& dir, std::chrono::seconds limit) {
  static std::atomic<int> counter{0};
  // The counter gives each call its own files, run0.*, run1.*, even across threads.
  int n = counter++;
  fs::path out = dir / ("run" + std::to_string(n) + ".out"), err = dir / ("run" + std::to_string(n) + ".err");
  pid_t pid = fork();
  if (pid == 0) {
    // Opened in the child after fork, so the parent holds no descriptors.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH, unlike Child.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  RunResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  // waitpid returns 0 while the program runs; the loop ends when it exits or at the deadline.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the program is killed and reaped and the code stays -1; a death by signal also
  // leaves -1.
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  }
  // The output is read even after a kill, for diagnosis.
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

ReservedPort::ReservedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ReservedPort: socket failed");
  const int on = 1;
  // Set on the holding socket too, since a later SO_REUSEADDR bind can share the port only when
  // both sockets have it.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose; getsockname reads back which port it chose.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd_);
    throw std::runtime_error("ReservedPort: bind to 127.0.0.1:0 failed");
  }
  port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// The port in the `nth` whole line of `text` that holds `marker`; 0 when there is none yet.
uint16_t PortAfter(const std::string& text, const std::string& marker, int nth) {
  int seen = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return 0;  // the line is still being written
    if (++seen < nth) continue;
    const size_t from = at + marker.size();
    std::string word = text.substr(from, text.find_first_of(" \t\r\n", from) - from);
    if (auto colon = word.rfind(':'); colon != std::string::npos) word.erase(0, colon + 1);
    // At most five digits keeps stol from overflowing; 0 and values above 65535 also yield 0,
    // meaning not found.
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    const long port = std::stol(word);
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  }
  return 0;
}

}  // namespace

uint16_t ReportedPort(Child& child, Stream stream, const std::string& marker, int nth,
                      std::chrono::milliseconds limit) {
  // Each read reopens the file, so it sees everything written so far.
  auto read = [&] { return stream == Stream::kOut ? child.Out() : child.Err(); };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before reading, so a line written just before the child's end is still seen.
    const bool alive = child.Alive();
    if (uint16_t port = PortAfter(read(), marker, nth)) return port;
    // Stops after one last read once the child has ended, or at the deadline.
    if (!alive || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(
      "no line " + std::to_string(nth) + " with \"" + marker + "<port>\" from pid " +
      std::to_string(child.pid()) + (child.Alive() ? " within the time limit" : ", which ended") +
      "\n--- standard output:\n" + child.Out() + "\n--- standard error:\n" + child.Err());
}

uint16_t ListeningPort(Child& service, const std::string& server, int nth, std::chrono::milliseconds limit) {
  // The service writes its log to standard error.
  return ReportedPort(service, Stream::kErr, "Server " + server + " listening on ", nth, limit);
}

}  // namespace vexa::support
