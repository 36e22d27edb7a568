// Runs the vexa binary as a child process: command line, configuration load and restore,
// the pid file and signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace support = vexa::support;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the service binary as a child process in a fresh temporary directory for each test, then
// checks its exit code, its output and the files it leaves there. Each test writes a configuration
// (or none) and starts a Vexa child. It then either waits for the child to exit, or polls with
// Eventually until a pid file or log line appears and ends the child with SIGTERM or SIGINT. The
// pid file is looked for in the test directory, where both TMPDIR and the child's working
// directory point. Read and Write only forward to the support file helpers.
std::string Read(const fs::path& path) {
  return support::ReadFile(path);
}

void Write(const fs::path& path, const std::string& text) {
  support::WriteFile(path, text);
}

// A vexa process with its standard output and error in files of the test's directory.
class Vexa : public support::Child {
 public:
  // The name picks the output files dir/<name>.out and dir/<name>.err, so two live children in one
  // test need different names; reusing a name truncates the earlier child's files.
  Vexa(const fs::path& dir, const std::vector<std::string>& args, const std::string& name = "vexa")
      : Child(Options{.dir = dir, .argv = Argv(args), .name = name, .env = {{"TMPDIR", dir.string()}}}) {}

 private:
  // The binary path goes first because Child starts argv[0] with execv, which does no PATH search.
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VEXA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Waits for a condition that the service reaches on its own; the bound only keeps a broken
// build from hanging the suite.
bool Eventually(const std::function<bool()>& f) {
  // Checks every 50 ms for at most 15 s, then once more after the deadline.
  return support::Eventually(f, 15s, 50ms);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-service-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template string itself becomes the directory
    // path; a failed mkdtemp stops the test before dir_ is set.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory with everything the children left in it: configurations, backups, pid
  // and output files.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// VEXA_BINARY is spliced in because the usage line names the program by the path it was started
// with.
const std::string kHelp =
    "Usage:\n"
    "    " VEXA_BINARY
    " command|config\n"
    "\n"
    "commands:\n"
    "\n"
    "    version             show version and exit\n"
    "    help                this help\n"
    "    init                initialization wizard\n"
    "    reset-password      reset admin password\n"
    "\n"
    "config:         path to configuration file\n";

TEST_F(ServiceTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a regular expression
  };
  // Escapes every regex metacharacter ($& is the whole match), so the help text, including the
  // binary's path, matches only literally.
  const std::string help = std::regex_replace(kHelp, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&");
  // Six digits, a slash, then eight lowercase hex digits or dev, such as "Vexa version
  // 123456/0a1b2c3d".
  const std::string version = "Vexa version [0-9]{6}/([0-9a-f]{8}|dev)\n";
  // No argument, an empty one, or a help word (extra arguments ignored) prints help and exits 0;
  // unknown flags exit 1 with a hint, and a plain word such as x exits 1 with empty standard
  // output.
  const Case cases[] = {
      {{}, 0, help},
      {{""}, 0, help},
      {{"-h"}, 0, help},
      {{"help", "ignored"}, 0, help},
      {{"--help"}, 0, help},
      {{"-v"}, 0, version},
      {{"version"}, 0, version},
      {{"--version"}, 0, version},
      {{"-x", "more"},
       1,
       "Unknown argument: -x\nMore information: " +
           std::regex_replace(std::string(VEXA_BINARY), std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") +
           " help\n"},
      {{"--Help"}, 1, "Unknown argument: --Help\nMore information: [^\n]* help\n"},
      {{"x"}, 1, ""},
  };
  // Every case reuses the name vexa, so each child truncates the previous case's files; what
  // labels a failure by the first argument.
  for (const auto& c : cases) {
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    Vexa v(dir_, c.args);
    EXPECT_EQ(v.Wait(), c.code) << what;
    // regex_match needs the whole output to match, so any extra text fails the case.
    EXPECT_TRUE(std::regex_match(v.Out(), std::regex(c.out))) << what << ": " << v.Out();
  }
}

// With neither the file nor its .backup, the service reports the open error, tries to restore from
// the backup, logs that failure as its last line and exits 1 without creating the file.
TEST_F(ServiceTest, MissingConfigurationAndBackup) {
  Vexa v(dir_, {"missing.conf"});
  EXPECT_EQ(v.Wait(), 1);
  std::string err = v.Err();
  EXPECT_NE(
      err.find(
          "[Error] app config: config: open missing.conf: no such file or directory. Attempt to restore..."),
      std::string::npos)
      << err;
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d copyConfig from missing\\.conf\\.backup: open "
                 "missing\\.conf\\.backup: no such file or directory\n$")))
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "missing.conf"));
}

TEST_F(ServiceTest, EmptyBackupIsNeverCopied) {
  // A configuration cut off mid-object next to a zero-size backup.
  Write(dir_ / "svc.conf", "{\n  \"service_name\": \n");
  Write(dir_ / "svc.conf.backup", "");
  Vexa v(dir_, {"svc.conf"});
  EXPECT_EQ(v.Wait(), 1);
  EXPECT_NE(v.Err().find("copyConfig from svc.conf.backup. Size is ZERO\n"), std::string::npos) << v.Err();
  // The refused restore leaves the damaged file byte for byte.
  EXPECT_EQ(Read(dir_ / "svc.conf"), "{\n  \"service_name\": \n");
}

TEST_F(ServiceTest, DamagedFileIsRestoredAndServiceRuns) {
  std::string good = Read(std::string(VEXA_SOURCE_DIR) + "/testdata/config/full.conf");
  ASSERT_FALSE(good.empty());
  // The full fixture with its servers on ports the system picks, not its fixed ones.
  for (const std::string fixed : {"\":8100\"", "\"0.0.0.0:8080\""}) {
    const auto at = good.find(fixed);
    ASSERT_NE(at, std::string::npos) << fixed;
    good.replace(at, fixed.size(), "\"127.0.0.1:0\"");
  }
  Write(dir_ / "svc.conf.backup", good);
  // Invalid JSON: the third line holds a stray comma in the servers object.
  Write(dir_ / "svc.conf", "{\n    \"service_name\": \"broken\",\n    \"servers\": {,\n}\n");
  Vexa v(dir_, {"svc.conf"});
  // Named after the service name of the restored fixture, not "broken", so this file appearing
  // shows that the backup was loaded.
  const fs::path pid_file = dir_ / "vexa-full.pid";
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file); })) << v.Err();
  EXPECT_NE(v.Err().find("app config: config svc.conf: syntax error at line 3, column 16: "),
            std::string::npos)
      << v.Err();
  // The backup was copied over the damaged file.
  EXPECT_EQ(Read(dir_ / "svc.conf"), good);
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(), 0);
  // On SIGTERM the service exits 0 and removes its pid file.
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(ServiceTest, MinimalFileIsCompletedWithDefaults) {
  // Only service_name is given; the service fills in the rest and writes the file back.
  Write(dir_ / "svc.conf", "{\"service_name\": \"minimal\"}");
  Vexa v(dir_, {"svc.conf"});
  const fs::path pid_file = dir_ / "minimal.pid";
  // The file may appear before its content and mode are final: wait for both.
  auto mode = [&] {
    struct stat st;
    // Permission bits only; 0 while the file does not exist yet, so polling simply continues.
    return stat(pid_file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  // The pid in decimal with no newline, and mode 0666.
  ASSERT_TRUE(Eventually([&] { return Read(pid_file) == std::to_string(v.pid()) && mode() == 0666u; }))
      << "pid file \"" << Read(pid_file) << "\" mode " << std::oct << mode() << "\n"
      << v.Err();

  // The default api address is tried: it is served, or it is taken (by another copy of the
  // suite, say) and the service says so and runs on.
  EXPECT_TRUE(Eventually([&] {
    // Either outcome passes: listening on all addresses in IPv6 or IPv4 form, or the listen error
    // for port 8100.
    const std::string err = v.Err();
    return std::regex_search(err, std::regex(" Server api listening on (\\[::\\]|0\\.0\\.0\\.0):8100\n")) ||
           err.find(" Server Listen: listen tcp :8100: ") != std::string::npos;
  })) << v.Err();

  // ordered_json keeps the keys in file order, which the key order check below relies on.
  auto conf = nlohmann::ordered_json::parse(Read(dir_ / "svc.conf"));
  EXPECT_EQ(conf["servers"]["api"]["listen"], ":8100");
  EXPECT_EQ(conf["servers"]["ott"]["listen"], "127.0.0.1:0");
  EXPECT_EQ(conf["ott"]["hlsaccess"]["segment_duration"], 3);
  EXPECT_EQ(conf["ott"]["hlsaccess"]["segment_playlist_count"], 8);
  EXPECT_EQ(conf["ott"]["hlsaccess"]["pause_storage_duration"], 30);
  EXPECT_EQ(conf["ott"]["storage_common_settings"]["disk_space_threshold_mb"], 2048);
  EXPECT_EQ(conf["ott"]["channel_path_counter"], 467005);
  std::vector<std::string> keys;
  for (auto it = conf.begin(); it != conf.end(); ++it) keys.push_back(it.key());
  // The top-level keys in the order the service writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"service_name", "servers", "users", "ott", "version"}));
  // After a successful load, the backup holds the same bytes as the configuration.
  EXPECT_EQ(Read(dir_ / "svc.conf.backup"), Read(dir_ / "svc.conf"));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "svc.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string err = v.Err();
  // ^ makes the start banner the very first line on standard error.
  EXPECT_TRUE(
      std::regex_search(err, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Starting Vexa version "
                                        "[0-9]{6}/([0-9a-f]{8}|dev)\\.\\.\\.\n")))
      << err;
  EXPECT_TRUE(
      std::regex_search(err, std::regex("\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Virtual memory: Total "
                                        "[1-9][0-9]*MB, Available [0-9]+MB\n")))
      << err;
  // SIGINT ends the service like SIGTERM: exit 0 and the termination line.
  v.Signal(SIGINT);
  EXPECT_EQ(v.Wait(), 0);
  EXPECT_NE(v.Err().find(" Terminated by signal\n"), std::string::npos) << v.Err();
}

TEST_F(ServiceTest, SecondInstanceIsRefused) {
  // The api server binds a port the system picks, so this test does not need port 8100.
  Write(dir_ / "svc.conf",
        R"({"service_name": "single", "servers": {"api": {"listen": "127.0.0.1:0", "serve": "api"}}})");
  Vexa first(dir_, {"svc.conf"}, "first");
  const fs::path pid_file = dir_ / "single.pid";
  // Waits until the first instance has written its own pid, so the second one starts while the pid
  // file is held.
  ASSERT_TRUE(Eventually([&] { return Read(pid_file) == std::to_string(first.pid()); })) << first.Err();

  Vexa second(dir_, {"svc.conf"}, "second");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(
      std::regex_search(second.Err(), std::regex("\\d\\d:\\d\\d:\\d\\d application is already running\n$")))
      << second.Err();
  // The refused instance leaves the first one's pid file as it was.
  EXPECT_EQ(Read(pid_file), std::to_string(first.pid()));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_NE(first.Err().find(" Terminated by signal\n"), std::string::npos);
}

}  // namespace
