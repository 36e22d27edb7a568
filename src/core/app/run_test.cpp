#include "core/app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "base/testing/testing.h"

namespace vexa::core::app {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signals are sent to the test's own thread: RunService has blocked them there, so they wait
// in its queue instead of ending the process.
void SignalSelf(int sig) {
  pthread_kill(pthread_self(), sig);
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
    path_ = (dir_ / "svc.conf").string();
    pid_path_ = dir_ / "runsvc.pid";
    // Both servers on ephemeral ports, so that parallel tests never compete for the default one.
    std::ofstream(path_) << "{\"service_name\": \"runsvc\", \"servers\": {"
                            "\"api\": {\"serve\": \"api\", \"listen\": \"127.0.0.1:0\"}, "
                            "\"ott\": {\"serve\": \"ott\", \"listen\": \"127.0.0.1:0\"}}}";
  }
  void TearDown() override {
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  // The log without its time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(logs_capture_.All());
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  std::string path_;
  fs::path pid_path_;
  base::testing::LogCapture logs_capture_;
};

TEST_F(RunTest, RestartBuildsAFreshAppThenSignalStops) {
  int starts = 0;
  std::vector<std::string> pid_contents;
  Status s = RunService(path_, [&](App& app) {
    ++starts;
    pid_contents.push_back(Read(pid_path_));
    if (starts == 1) {
      app.Stop();
      app.RequestRestart();
    } else {
      SignalSelf(SIGTERM);
    }
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(pid_contents, (std::vector<std::string>{std::to_string(getpid()), std::to_string(getpid())}));
  EXPECT_FALSE(fs::exists(pid_path_));
  std::vector<std::string> lines = Lines();
  std::vector<std::string> kinds;
  int open_files = 0;
  for (const auto& l : lines) {
    // The open-file budget is logged once per process, by whichever server is built first (in
    // this test binary that may be an earlier test's).
    if (l.rfind("Open files: limit ", 0) == 0)
      ++open_files;
    else if (l.rfind("Starting Vexa version ", 0) == 0 && l.size() > 3 && l.substr(l.size() - 3) == "...")
      kinds.push_back("start");
    else if (l.rfind("Virtual memory: Total ", 0) == 0)
      kinds.push_back("memory");
    else if (std::regex_match(l, std::regex(R"(Server (api|ott) listening on 127\.0\.0\.1:[1-9][0-9]*)")))
      kinds.push_back(l.substr(0, l.find(" listening")));
    else
      kinds.push_back(l);
  }
  // Each run of the app opens both servers afresh.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"start", "memory", "Server api", "Server ott", "Restarting...", "start",
                                      "memory", "Server api", "Server ott", "Terminated by signal"}))
      << logs_capture_.All();
  EXPECT_LE(open_files, 1);
}

TEST_F(RunTest, SignalWaitingFromBeforeIsHandledAtTheNextWait) {
  int starts = 0;
  Status s = RunService(path_, [&](App& app) {
    ++starts;
    // Both arrive before the wait: termination is acted on, the restart never is.
    SignalSelf(SIGINT);
    app.RequestRestart();
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(Lines().back(), "Terminated by signal");
}

TEST_F(RunTest, PidFileGuardsTheServiceName) {
  struct Case {
    std::string content;
    std::string want;  // empty: starts
  };
  const Case cases[] = {
      {std::to_string(getpid()), "application is already running"},
      {"12ab", "Error converting pid string to int: parsing \"12ab\": invalid syntax"},
      {"999999999", ""},  // no such process: the stale file is replaced
  };
  for (const auto& c : cases) {
    std::ofstream(pid_path_) << c.content;
    std::string seen;
    Status s = RunService(path_, [&](App&) {
      seen = Read(pid_path_);
      SignalSelf(SIGTERM);
    });
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(seen, std::to_string(getpid()));
      EXPECT_FALSE(fs::exists(pid_path_));
    } else {
      ASSERT_FALSE(s.ok()) << c.content;
      EXPECT_EQ(s.error().Text(), c.want);
      // Another instance's file stays where it is.
      EXPECT_EQ(Read(pid_path_), c.content);
    }
  }
}

TEST_F(RunTest, NoServiceNameNoPidFile) {
  std::ofstream(path_) << "{}";
  Status s = RunService(path_, [&](App&) {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // file + backup
    SignalSelf(SIGTERM);
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

TEST_F(RunTest, LoadFailureEndsTheLoop) {
  Status s = RunService((dir_ / "missing.conf").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "copyConfig from " + (dir_ / "missing.conf.backup").string() + ": open " +
                                  (dir_ / "missing.conf.backup").string() + ": no such file or directory");
}

}  // namespace
}  // namespace vexa::core::app
