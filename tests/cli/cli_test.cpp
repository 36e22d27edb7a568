// The init wizard and reset-password, typed at as an operator would: the real vexa binary runs
// on a pseudo-terminal, the test reads what it shows and sends keys. systemctl is a recording
// stand-in and the unit directory a temporary one; everything else is real: the configuration
// written is started as the service and checked over HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "support.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using support::fs::path;
namespace fs = support::fs;

constexpr auto kWait = 20s;  // only keeps a broken build from hanging

constexpr uid_t kNobody = 65534;

// The start of a command line that runs the rest as the user nobody.
std::vector<std::string> asNobody() {
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

bool canSwitchUser() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// One run of the vexa program on a fresh pseudo-terminal, as its controlling terminal.
class Session {
 public:
  // `as_nobody`: the program runs as the user nobody (through setpriv).
  Session(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
          bool as_nobody = false) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    tcgetattr(slave_, &before_);
    // As nobody, a copy: nobody may not be able to reach the build tree.
    const std::string binary = as_nobody ? vexa::base::testing::CopyForAnyUser(VEXA_BINARY) : VEXA_BINARY;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      if (slave_ > 2) close(slave_);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all = as_nobody ? asNobody() : std::vector<std::string>{};
      all.push_back(binary);
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Reads until `text` has been shown after what earlier Expects consumed; false on time-out or
  // when the program ended first. Everything shown stays in Screen().
  bool Expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto at = screen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) {
        ADD_FAILURE() << "not shown: \"" << text << "\"; the screen so far:\n" << screen_.substr(mark_);
        return false;
      }
    }
  }
  // The text shown after `prefix` up to the next "]" (a default in brackets).
  std::string ExpectBracket(const std::string& prefix) {
    if (!Expect(prefix + " [")) return {};
    size_t start = mark_;
    if (!Expect("]")) return {};
    return screen_.substr(start, mark_ - 1 - start);
  }
  void Type(const std::string& keys) {
    std::string_view rest = keys;
    while (!rest.empty()) {
      ssize_t n = write(master_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits for the end, keeps reading what is shown; the exit status (-1 for a signal).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      readSome(50ms);
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (readSome(50ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    ADD_FAILURE() << "the command did not end; the screen:\n" << screen_;
    return -2;
  }
  const std::string& Screen() const { return screen_; }
  // Whether the terminal is in the mode it had before the program ran.
  bool Restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return sameMode(before_, now);
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  termios before_{};
  std::string screen_;
  size_t mark_ = 0;
};

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// GET /api/about as the user; the status, 0 when nothing answers.
int about(uint16_t port, const std::string& user, const std::string& password, std::string* body = nullptr) {
  auto r = support::Exchange(port, "GET /api/about HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                       base64(user + ":" + password) + "\r\nConnection: close\r\n\r\n");
  if (!r) return 0;
  if (body) *body = r->body;
  return r->status;
}

mode_t modeOf(const path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool emptyDir(const path& p) {
  return fs::is_directory(p) && fs::is_empty(p);
}

// The questions of a run with systemd, each with what it is answered (port 0 for both servers:
// the system picks the ports when the service starts).
struct Step {
  std::string shown, keys;
};
std::vector<Step> wizardSteps(const std::string& conf) {
  return {
      {"Service name [vexa]: ", "\r"},           {"Config path [/etc/vexa/vexa.conf]: ", conf + "\r"},
      {"Admin login [admin]: ", "\r"},           {"Admin password [", "\r"},
      {"Management Port [8100]: ", "0\r"},       {"OTT Port [8102]: ", "0\r"},
      {"Add service to systemd? [Y/n]: ", "\r"}, {"Launch service on system startup? [Y/n]: ", "\r"},
      {"Start service? [Y/n]: ", "\r"},
  };
}

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = tmp_.path() / "units";
    fs::create_directory(units_);
    fs::create_directory(tmp_.path() / "run");
    ctl_ = tmp_.path() / "systemctl";
    support::WriteFile(ctl_, "#!/bin/sh\necho \"$*\" >> '" + calls().string() + "'\n");
    fs::permissions(ctl_, fs::perms(0755));
  }
  void TearDown() override {
    // A service the wizard started in the background: stop it by its pid file.
    for (const auto& e : fs::directory_iterator(tmp_.path() / "run")) {
      if (e.path().extension() != ".pid") continue;
      pid_t pid = std::stoi(support::ReadFile(e.path()));
      if (pid > 1) kill(pid, SIGTERM);
      support::Eventually([&] { return !fs::exists(e.path()); }, 15s, 50ms);
    }
  }
  std::vector<std::pair<std::string, std::string>> env(bool systemd = true) const {
    return {{"VEXA_SYSTEMD_UNIT_DIR", systemd ? units_.string() : (tmp_.path() / "no-systemd").string()},
            {"VEXA_SYSTEMCTL", ctl_.string()},
            {"TMPDIR", (tmp_.path() / "run").string()}};
  }
  path calls() const { return tmp_.path() / "calls"; }

  support::TempDir tmp_{"vexa-cli-"};
  path units_, ctl_;
};

// Every question in order with its default; Enter everywhere a default will do.
TEST_F(WizardTest, DefaultsInOrderInstallEnableAndStartTheUnit) {
  const path conf = tmp_.path() / "etc" / "vexa" / "vexa.conf";
  Session s({"init"}, env());
  ASSERT_TRUE(
      s.Expect("Vexa configuration wizard.\r\nPress Ctrl+C to quit and discard all changes.\r\n\r\n"));
  EXPECT_EQ(s.ExpectBracket("Service name"), "vexa");
  ASSERT_TRUE(s.Expect(": "));
  s.Type("\r");
  EXPECT_EQ(s.ExpectBracket("Config path"), "/etc/vexa/vexa.conf");
  s.Type(conf.string() + "\r");
  EXPECT_EQ(s.ExpectBracket("Admin login"), "admin");
  s.Type("\r");
  const std::string suggested = s.ExpectBracket("Admin password");
  EXPECT_TRUE(std::regex_match(suggested, std::regex("[0-9A-Za-z]{16}"))) << suggested;
  s.Type("\r");  // the suggestion: no confirmation
  // Bare port numbers (0: the system picks the ports when the service starts).
  EXPECT_EQ(s.ExpectBracket("Management Port"), "8100");
  s.Type("0\r");
  EXPECT_EQ(s.ExpectBracket("OTT Port"), "8102");
  s.Type("0\r");
  EXPECT_EQ(s.ExpectBracket("Add service to systemd?"), "Y/n");
  s.Type("\r");
  EXPECT_EQ(s.ExpectBracket("Launch service on system startup?"), "Y/n");
  s.Type("\r");
  EXPECT_EQ(s.ExpectBracket("Start service?"), "Y/n");
  s.Type("\r");
  ASSERT_TRUE(s.Expect("Service is ready to use.\r\nYou can manage service with next commands:\r\n"));
  ASSERT_TRUE(s.Expect("            Start service: systemctl start vexa\r\n"));
  ASSERT_TRUE(s.Expect("       Check service logs: journalctl -fu vexa\r\n"));
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(s.Screen().find("Confirm password"), std::string::npos);

  // The configuration: exactly the answers, readable by its owner only.
  EXPECT_EQ(modeOf(conf), 0600u);
  auto doc = nlohmann::ordered_json::parse(support::ReadFile(conf));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service_name", "servers", "users"}));
  EXPECT_EQ(doc["service_name"], "vexa");
  EXPECT_EQ(doc["servers"]["api"]["listen"], ":0");
  EXPECT_EQ(doc["servers"]["api"]["serve"], "api");
  EXPECT_EQ(doc["servers"]["ott"]["listen"], ":0");
  EXPECT_EQ(doc["servers"]["ott"]["serve"], "ott");
  EXPECT_EQ(doc["users"].size(), 1u);
  EXPECT_EQ(doc["users"]["admin"]["enable"], true);
  EXPECT_EQ(doc["users"]["admin"]["role"], "admin");
  EXPECT_EQ(support::ReadFile(conf).find(suggested), std::string::npos);

  // The unit, and what systemctl was asked.
  const std::string unit = support::ReadFile(units_ / "vexa.service");
  EXPECT_NE(
      unit.find("\nExecStart=\"" + fs::canonical(VEXA_BINARY).string() + "\" \"" + conf.string() + "\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWants=network-online.target\nAfter=network-online.target\n"), std::string::npos)
      << unit;
  EXPECT_EQ(support::ReadFile(calls()), "daemon-reload\nenable vexa\nstart vexa\n");
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto r = support::RunProgram({"/usr/bin/systemd-analyze", "verify", (units_ / "vexa.service").string()},
                                 tmp_.path(), 60s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }

  // What systemd would start: the program on the written file.
  support::Child service({.dir = tmp_.path(),
                          .argv = {VEXA_BINARY, conf.string()},
                          .env = {{"TMPDIR", (tmp_.path() / "run").string()}}});
  const uint16_t api = support::ListeningPort(service, "api");
  std::string body;
  ASSERT_TRUE(support::Eventually([&] { return about(api, "admin", suggested, &body) == 200; }, 20s, 100ms))
      << service.Err();
  EXPECT_EQ(nlohmann::json::parse(body)["service_name"], "vexa");
  EXPECT_EQ(about(api, "admin", "not-" + suggested), 401);
  EXPECT_EQ(service.Stop(), 0);
}

// No systemd: no systemd question, and the service is started in the background. On the way:
// an existing file is not overwritten, a typed password is never shown and must be confirmed,
// a taken port is asked again, and an address with a host is kept as typed.
TEST_F(WizardTest, WithoutSystemdStartsTheServiceItself) {
  const path existing = tmp_.path() / "existing.conf";
  support::WriteFile(existing, "keep me\n");
  const path conf = tmp_.path() / "tv1.conf";
  // A port somebody listens on, on every interface.
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t busy_port = ntohs(a.sin_port);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } busy_closer{busy};
  // The service started in the background writes its log nowhere: its api port is chosen here,
  // and held until the end (the wizard's check and the service bind it with SO_REUSEADDR).
  const support::ReservedPort api_port;
  const uint16_t api = api_port.port();

  Session s({"init"}, env(/*systemd=*/false));
  ASSERT_TRUE(s.Expect("Service name [vexa]: "));
  s.Type("  tv1 \r");
  ASSERT_TRUE(s.Expect("Config path [/etc/vexa/tv1.conf]: "));
  s.Type(existing.string() + "\r");
  ASSERT_TRUE(s.Expect("Config file already exists. Overwrite? [y/N]: "));
  s.Type("\r");
  ASSERT_TRUE(s.Expect("Config path [/etc/vexa/tv1.conf]: "));
  s.Type(conf.string() + "\r");
  ASSERT_TRUE(s.Expect("Admin login [admin]: "));
  s.Type("boss\r");
  ASSERT_TRUE(s.Expect("Admin password ["));
  s.Type("Typed-Secret-1\r");
  ASSERT_TRUE(s.Expect("Confirm password: "));
  s.Type("Typed-Secret-2\r");
  ASSERT_TRUE(s.Expect("Passwords do not match"));
  ASSERT_TRUE(s.Expect("Admin password ["));
  s.Type("Typed-Secret-1\r");
  ASSERT_TRUE(s.Expect("Confirm password: "));
  s.Type("Typed-Secret-1\r");
  ASSERT_TRUE(s.Expect("Management Port [8100]: "));
  s.Type(std::to_string(busy_port) + "\r");
  ASSERT_TRUE(s.Expect("API Server: "));
  ASSERT_TRUE(s.Expect("Management Port [8100]: "));
  s.Type("127.0.0.1:" + std::to_string(api) + "\r");
  ASSERT_TRUE(s.Expect("OTT Port [8102]: "));
  s.Type("0\r");
  ASSERT_TRUE(s.Expect("Start service? [Y/n]: "));
  s.Type("\r");
  ASSERT_TRUE(s.Expect("Service is ready to use."));
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(s.Screen().find("Typed-Secret"), std::string::npos) << s.Screen();
  EXPECT_EQ(s.Screen().find("systemd"), std::string::npos);
  EXPECT_EQ(s.Screen().find("You can manage service"), std::string::npos);
  EXPECT_EQ(support::ReadFile(existing), "keep me\n");
  EXPECT_FALSE(fs::exists(calls()));

  auto doc = nlohmann::json::parse(support::ReadFile(conf));
  EXPECT_EQ(doc["servers"]["api"]["listen"], "127.0.0.1:" + std::to_string(api));
  EXPECT_EQ(doc["users"]["boss"]["role"], "admin");
  // Started in the background: it answers with the typed password, and only with it.
  std::string body;
  ASSERT_TRUE(
      support::Eventually([&] { return about(api, "boss", "Typed-Secret-1", &body) == 200; }, 20s, 100ms));
  EXPECT_EQ(nlohmann::json::parse(body)["service_name"], "tv1");
  EXPECT_EQ(about(api, "boss", "Typed-Secret-2"), 401);
  EXPECT_TRUE(fs::exists(tmp_.path() / "run" / "tv1.pid"));
}

// Quitting at any question leaves nothing behind: no configuration, no directory the wizard
// made, no unit, the unit disabled again when it had been enabled, and the terminal as it was.
TEST_F(WizardTest, QuittingLeavesNothingBehind) {
  struct Case {
    size_t at;  // index of the question the operator quits at
    std::string key;
    bool discarding;    // a service name had been chosen
    std::string calls;  // what systemctl was asked, in order
  } cases[] = {
      {0, "\x03", false, ""},
      {2, "\x03", true, ""},
      {3, "\x03", true, ""},
      {4, "\x04", true, ""},
      {7, "\x03", true, "daemon-reload\ndaemon-reload\n"},
      {8, "\x03", true, "daemon-reload\nenable vexa\ndisable vexa\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("quit at question " + std::to_string(c.at));
    fs::remove(calls());
    const path top = tmp_.path() / "made";
    const path conf = top / "by" / "wizard" / "vexa.conf";
    auto steps = wizardSteps(conf.string());
    Session s({"init"}, env());
    for (size_t i = 0; i < c.at; ++i) {
      ASSERT_TRUE(s.Expect(steps[i].shown));
      s.Type(steps[i].keys);
    }
    ASSERT_TRUE(s.Expect(steps[c.at].shown));
    if (c.at == 3) {
      ASSERT_TRUE(s.Expect("]: "));
    }
    s.Type(c.key);
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_TRUE(s.Restored());
    EXPECT_EQ(s.Screen().find("init wizard:"), std::string::npos) << s.Screen();
    EXPECT_EQ(s.Screen().find("Discarding changes...") != std::string::npos, c.discarding) << s.Screen();
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(emptyDir(units_));
    EXPECT_EQ(fs::exists(calls()) ? support::ReadFile(calls()) : "", c.calls);
  }
}

// A re-run over an installed unit: the unit is not replaced without asking, and quitting after
// replacing it puts the old one back without stopping or disabling anything.
TEST_F(WizardTest, AnExistingUnitIsKept) {
  const std::string old_unit = "[Unit]\nDescription=installed before\n";
  support::WriteFile(units_ / "vexa.service", old_unit);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep");
    fs::remove(calls());
    const path conf = tmp_.path() / (overwrite ? "b.conf" : "a.conf");
    auto steps = wizardSteps(conf.string());
    Session s({"init"}, env());
    for (size_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(s.Expect(steps[i].shown));
      s.Type(steps[i].keys);
    }
    ASSERT_TRUE(
        s.Expect("Unit " + (units_ / "vexa.service").string() + " already exists. Overwrite? [y/N]: "));
    s.Type(overwrite ? "y\r" : "\r");
    if (overwrite) {
      ASSERT_TRUE(s.Expect("Launch service on system startup? [Y/n]: "));
      s.Type("\r");
    }
    ASSERT_TRUE(s.Expect("Start service? [Y/n]: "));
    s.Type("\x03");
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_TRUE(s.Restored());
    EXPECT_EQ(support::ReadFile(units_ / "vexa.service"), old_unit);
    EXPECT_EQ(fs::exists(calls()) ? support::ReadFile(calls()) : "",
              overwrite ? "daemon-reload\nenable vexa\ndaemon-reload\n" : "");
    EXPECT_FALSE(fs::exists(conf));
  }
}

// A service name that would leave its directory or reach systemctl as an option is refused.
TEST_F(WizardTest, ServiceNameIsChecked) {
  Session s({"init"}, env());
  for (const char* bad : {"../etc/x", ".hidden", "-now", "a b"}) {
    ASSERT_TRUE(s.Expect("Service name [vexa]: "));
    s.Type(std::string(bad) + "\r");
    ASSERT_TRUE(s.Expect("Invalid service name: "));
  }
  ASSERT_TRUE(s.Expect("Service name [vexa]: "));
  s.Type("tv.1_a-b\r");
  ASSERT_TRUE(s.Expect("Config path [/etc/vexa/tv.1_a-b.conf]: "));
  s.Type("\x03");
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
}

// Standard input that is not a terminal: the wizard says so and fails.
TEST_F(WizardTest, NeedsATerminal) {
  auto r = support::RunProgram({"/bin/sh", "-c", std::string("'") + VEXA_BINARY + "' init < /dev/null"},
                               tmp_.path(), 30s);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("init wizard: terminal: "), std::string::npos) << r.out;
}

// The stored form of a password: "salt:hex(sha256(salt + password))".
std::string passwordToken(const std::string& salt, const std::string& password) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  std::string in = salt + password;
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char b : md) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return salt + ":" + hex;
}

// A running service "tv1" with the user admin (password "Old-Pass-1"), its control socket under
// the test's TMPDIR.
class ResetTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    conf_ = tmp_.path() / "tv1.conf";
    nlohmann::ordered_json doc = {
        {"service_name", "tv1"},
        {"servers",
         {{"api", {{"listen", "127.0.0.1:0"}, {"serve", "api"}}},
          {"ott", {{"listen", "127.0.0.1:0"}, {"serve", "ott"}}}}},
        {"users",
         {{"admin", {{"enable", true}, {"role", "admin"}, {"token", passwordToken("s4ltS4lt", kOld)}}}}},
    };
    support::WriteFile(conf_, doc.dump(4) + "\n");
  }
  void startService(bool as_nobody = false) {
    std::vector<std::string> argv = as_nobody ? asNobody() : std::vector<std::string>{};
    argv.push_back(as_nobody ? vexa::base::testing::CopyForAnyUser(VEXA_BINARY) : VEXA_BINARY);
    argv.push_back(conf_.string());
    service_ = std::make_unique<support::Child>(
        support::Child::Options{.dir = tmp_.path(), .argv = argv, .env = {{"TMPDIR", run().string()}}});
    api_ = support::ListeningPort(*service_, "api");
    ASSERT_TRUE(support::Eventually([&] { return about(api_, "admin", kOld) == 200; }, 20s, 100ms))
        << service_->Err();
  }
  path run() const { return tmp_.path() / "run"; }
  // Moves the configuration into a directory of nobody's and hands nobody the run directory.
  void handToNobody() {
    fs::permissions(tmp_.path(), fs::perms(0755));
    const path dir = tmp_.path() / "conf";
    fs::create_directory(dir);
    fs::rename(conf_, dir / "tv1.conf");
    conf_ = dir / "tv1.conf";
    for (const path& p : {dir, conf_, run()}) ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  // Answers the service name, the login and the new password (typed twice).
  void answer(Session& s, const std::string& login, const std::string& password) {
    ASSERT_TRUE(s.Expect("Vexa reset password.\r\nPress Ctrl+C to quit.\r\n\r\n"));
    ASSERT_TRUE(s.Expect("Service name [vexa]: "));
    s.Type("tv1\r");
    ASSERT_TRUE(s.Expect("User login [admin]: "));
    s.Type(login + "\r");
    ASSERT_TRUE(s.Expect("New password ["));
    ASSERT_TRUE(s.Expect("]: "));
    s.Type(password + "\r");
    ASSERT_TRUE(s.Expect("Confirm password: "));
    s.Type(password + "\r");
  }

  static constexpr const char* kOld = "Old-Pass-1";
  uint16_t api_ = 0;
  path conf_;
  std::unique_ptr<support::Child> service_;
};

TEST_F(ResetTest, NewPasswordWorksAndTheOldOneNoLonger) {
  startService();
  Session s({"reset-password"}, env());
  answer(s, "admin", "New-Pass-2");
  ASSERT_TRUE(s.Expect("Password reset completed!"));
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(s.Screen().find("New-Pass-2"), std::string::npos) << s.Screen();
  EXPECT_EQ(about(api_, "admin", "New-Pass-2"), 200);
  EXPECT_EQ(about(api_, "admin", kOld), 401);
  // And it is on disk: the service started again from its file takes the new one.
  EXPECT_EQ(support::ReadFile(conf_).find(passwordToken("s4ltS4lt", kOld)), std::string::npos);
  EXPECT_EQ(service_->Stop(), 0);
  service_.reset();
  service_ = std::make_unique<support::Child>(support::Child::Options{
      .dir = tmp_.path(), .argv = {VEXA_BINARY, conf_.string()}, .env = {{"TMPDIR", run().string()}}});
  api_ = support::ListeningPort(*service_, "api");
  EXPECT_TRUE(support::Eventually([&] { return about(api_, "admin", "New-Pass-2") == 200; }, 20s, 100ms));
}

TEST_F(ResetTest, UnknownLoginFails) {
  startService();
  Session s({"reset-password"}, env());
  answer(s, "nobody-here", "New-Pass-2");
  ASSERT_TRUE(s.Expect("\r\nreset password: rpc call: user not found\r\n"));
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(about(api_, "admin", kOld), 200);
}

TEST_F(ResetTest, NoServiceRunning) {
  Session s({"reset-password"}, env());
  ASSERT_TRUE(s.Expect("Service name [vexa]: "));
  s.Type("tv1\r");
  ASSERT_TRUE(s.Expect("Cannot connect to service: service not found\r\n"));
  ASSERT_TRUE(s.Expect("Try again? [Y/n]: "));
  s.Type("\r");
  ASSERT_TRUE(s.Expect("Cannot connect to service: service not found\r\n"));
  ASSERT_TRUE(s.Expect("Try again? [Y/n]: "));
  s.Type("n\r");
  ASSERT_TRUE(s.Expect("\r\nreset password: service not found\r\n"));
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
}

TEST_F(ResetTest, QuittingAtTheLoginChangesNothing) {
  startService();
  Session s({"reset-password"}, env());
  ASSERT_TRUE(s.Expect("Service name [vexa]: "));
  s.Type("tv1\r");
  ASSERT_TRUE(s.Expect("User login [admin]: "));
  s.Type("\x03");
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(s.Screen().find("reset password:"), std::string::npos) << s.Screen();
  EXPECT_EQ(about(api_, "admin", kOld), 200);
}

// The service of another user (nobody) runs under the name asked for: its socket is not root's
// nor ours, so reset-password sends it nothing.
TEST_F(ResetTest, RefusesASocketOfAnotherUser) {
  if (!canSwitchUser()) GTEST_SKIP() << "needs root and setpriv";
  handToNobody();
  startService(/*as_nobody=*/true);
  Session s({"reset-password"}, env());
  ASSERT_TRUE(s.Expect("Service name [vexa]: "));
  s.Type("tv1\r");
  ASSERT_TRUE(s.Expect("Cannot connect to service: "));
  ASSERT_TRUE(s.Expect("Try again? [Y/n]: "));
  EXPECT_EQ(s.Screen().find("User login"), std::string::npos);
  s.Type("n\r");
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(about(api_, "admin", kOld), 200);
}

// The service cannot write its file: the reset fails, says the new password is not on disk,
// and the old password still holds.
TEST_F(ResetTest, ASaveThatFailsIsReported) {
  if (!canSwitchUser()) GTEST_SKIP() << "needs root and setpriv";
  handToNobody();
  startService(/*as_nobody=*/true);
  fs::permissions(conf_.parent_path(), fs::perms(0555));  // no new file can be made there
  Session s({"reset-password"}, env(), /*as_nobody=*/true);
  answer(s, "admin", "New-Pass-2");
  ASSERT_TRUE(s.Expect("\r\nreset password: rpc call: "));
  ASSERT_TRUE(s.Expect("The new password is not on disk"));
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_TRUE(s.Restored());
  EXPECT_EQ(about(api_, "admin", kOld), 200);
  EXPECT_EQ(about(api_, "admin", "New-Pass-2"), 401);
  fs::permissions(conf_.parent_path(), fs::perms(0755));
}

}  // namespace
}  // namespace vexa
