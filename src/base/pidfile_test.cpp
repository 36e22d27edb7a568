#include "base/pidfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace vexa::base
