#include "base/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::base {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PidFile, PathFollowsTmpdir) {
  struct Case {
    const char* tmpdir;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "/tmp/svc.pid"},         {"", "/tmp/svc.pid"},
      {"/var/run/", "/var/run/svc.pid"}, {"relative/dir", "/relative/dir/svc.pid"},
      {"/a/../b//c/.", "/b/c/svc.pid"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(PidFilePath("svc"), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(PidFile, ParseDecimal) {
  EXPECT_EQ(*ParseDecimal("123"), 123);
  EXPECT_EQ(*ParseDecimal("+7"), 7);
  EXPECT_EQ(*ParseDecimal("-7"), -7);
  for (const char* bad : {"", " 1", "1\n", "abc", "+", "-", "+-1", "1.0"}) {
    Result<long long> r = ParseDecimal(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), std::string("parsing \"") + bad + "\": invalid syntax");
  }
  EXPECT_EQ(ParseDecimal("99999999999999999999").error().Text(),
            "parsing \"99999999999999999999\": value out of range");
}

class PidFileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-pid-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "svc.pid").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(PidFileDir, RegisterCheckRemove) {
  Result<bool> running = IsAlreadyRunning(path_);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);

  mode_t old = umask(077);
  Status s = RegisterPidFile(path_);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::stringstream content;
  content << std::ifstream(path_).rdbuf();
  EXPECT_EQ(content.str(), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  running = IsAlreadyRunning(path_);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);

  RemovePidFile(path_);
  EXPECT_FALSE(fs::exists(path_));
  RemovePidFile(path_);  // a second removal is harmless
}

TEST_F(PidFileDir, StaleAndBrokenFiles) {
  // A child that has exited and been reaped leaves a pid that no process has.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  std::ofstream(path_) << child;
  Result<bool> running = IsAlreadyRunning(path_);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);

  std::ofstream(path_) << getpid() << "\n";
  running = IsAlreadyRunning(path_);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().Text(), "Error converting pid string to int: parsing \"" +
                                        std::to_string(getpid()) + "\n\": invalid syntax");

  // Unreadable: a directory in place of the file.
  fs::remove(path_);
  fs::create_directory(path_);
  running = IsAlreadyRunning(path_);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().Text(), "read " + path_ + ": is a directory");

  Status s = RegisterPidFile((dir_ / "no" / "x.pid").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "Error creating pid file: open " + (dir_ / "no" / "x.pid").string() +
                                  ": no such file or directory");
}

TEST_F(PidFileDir, ReplacesAStaleFile) {
  // A pid file left by a process that died without removing it: registration replaces it.
  std::ofstream(path_) << "999999999";
  Status s = RegisterPidFile(path_);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::stringstream content;
  content << std::ifstream(path_).rdbuf();
  EXPECT_EQ(content.str(), std::to_string(getpid()));
}

// Runs RegisterPidFile(path) in a child process without root's privileges (as "nobody" when the
// test runs as root) and returns the error text it got, or "" when it succeeded.
std::string RegisterAsUnprivilegedChild(const std::string& path) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Status s = RegisterPidFile(path);
    std::string text = s.ok() ? "" : s.error().Text();
    (void)!write(pipefd[1], text.data(), text.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST_F(PidFileDir, NeverFollowsALinkPlantedAtThePath) {
  // The attack on a shared temporary directory: another user plants a link at the pid path
  // that the service may not remove. The service must neither write through it nor change the
  // mode of what it points at.
  const std::string victim = (dir_ / "victim").string();
  std::ofstream(victim) << "precious";
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  // The directory is not writable for the service, so its removal of the link fails.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);

  std::string err = RegisterAsUnprivilegedChild(path_);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

  EXPECT_EQ(err, "Error creating pid file: open " + path_ + ": file exists");
  std::stringstream content;
  content << std::ifstream(victim).rdbuf();
  EXPECT_EQ(content.str(), "precious");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace vexa::base
