#include "base/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace vexa::base {
namespace {

namespace fs = std::filesystem;

struct Rec {
  std::string name;
  int count = 0;
};
void from_json(const json::Value& j, Rec& r) {
  json::RequireObject(j);
  json::Get(j, "name", r.name);
  json::Get(j, "count", r.count);
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(ConfigFiles, ProcessConfigDecodesOrSaysWhy) {
  std::string good = Path("good.conf");
  Write(good, "{\"name\": \"n\", \"count\": 3, \"more\": 1}\n");
  Rec r;
  ASSERT_TRUE(ProcessConfig(good, r).ok());
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, 3);

  std::string missing = Path("missing.conf");
  Status s = ProcessConfig(missing, r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "config: open " + missing + ": no such file or directory");
  EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound));

  std::string bad = Path("bad.conf");
  Write(bad, "{\n  \"name\": \"n\",\n  \"count\": ,\n}\n");
  s = ProcessConfig(bad, r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("config " + bad + ": syntax error at line 3, column 11: ", 0), 0u)
      << s.error().Text();

  Write(bad, "{\"count\": \"3\"}");
  s = ProcessConfig(bad, r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "config " + bad +
                ": value error at line 1, column 12: cannot unmarshal string into field count of type int32");

  s = ProcessConfig(dir_.string(), r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "config " + dir_.string() + ": read " + dir_.string() + ": is a directory");
}

TEST_F(ConfigFiles, CopyConfigErrorsInOrder) {
  std::string from = Path("a.conf"), to = Path("a.conf.backup"), empty = Path("empty.conf");
  Write(from, "{\"name\": \"x\"}\n");
  Write(empty, "");
  Write(to, "previous");
  struct Case {
    std::string from, to, want;
  };
  const Case cases[] = {
      {"", to, "copyConfig: from= to = " + to},
      {from, "", "copyConfig: from=" + from + " to = "},
      {Path("nope"), to,
       "copyConfig from " + Path("nope") + ": open " + Path("nope") + ": no such file or directory"},
      {empty, to, "copyConfig from " + empty + ". Size is ZERO"},
      {from, Path("no/dir/x"),
       "copyConfig to " + Path("no/dir/x") + ". Create: open " + Path("no/dir/x") +
           ": no such file or directory"},
      {dir_.string(), to,
       "copyConfig from " + dir_.string() + " to " + to + ". Copy: read " + dir_.string() +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    Status s = copyConfig(c.from, c.to);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    // No failure touches the backup, not even one in the middle of the copy: the source is
    // read in full before the backup is replaced.
    EXPECT_EQ(Read(to), "previous") << c.want;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(ConfigFiles, CopyConfigThatFailsHalfWayKeepsThePreviousBackup) {
  // The disk fills up in the middle of the copy (here: the file size limit). The backup is
  // what a damaged configuration is restored from; it must still hold the last good copy.
  std::string from = Path("a.conf"), to = Path("a.conf.backup");
  const std::string previous(70000, 'p');
  const std::string next(200000, 'n');
  Write(to, previous);
  Write(from, next);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100000, 100000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    Status s = copyConfig(from, to);
    std::string text = s.ok() ? "" : s.error().Text();
    (void)!write(pipefd[1], text.data(), text.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(err, "copyConfig from " + from + " to " + to + ". Copy: write " + to + ": file too large");
  const std::string kept = Read(to);
  EXPECT_EQ(kept.size(), previous.size());
  EXPECT_TRUE(kept == previous) << "the backup changed";
  // The unfinished copy is not left lying about.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // Without the limit the same copy replaces the backup whole.
  ASSERT_TRUE(copyConfig(from, to).ok());
  EXPECT_TRUE(Read(to) == next);
}

TEST_F(ConfigFiles, CopyConfigCopiesWithPrivateMode) {
  std::string from = Path("a.conf"), to = Path("a.conf.backup");
  std::string big(200000, 'x');
  Write(from, big);
  ASSERT_TRUE(copyConfig(from, to).ok());
  EXPECT_EQ(Read(to), big);
  EXPECT_EQ(Mode(to), 0600u);
  // A shorter source truncates, and a wider existing mode is narrowed.
  Write(from, "short");
  chmod(to.c_str(), 0644);
  ASSERT_TRUE(copyConfig(from, to).ok());
  EXPECT_EQ(Read(to), "short");
  EXPECT_EQ(Mode(to), 0600u);
}

TEST_F(ConfigFiles, ReplaceFileSwapsWholeContent) {
  std::string path = Path("svc.conf");
  ASSERT_TRUE(ReplaceFile(path, "first\n", 0600).ok());
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(ReplaceFile(path, "second\n", 0600).ok());
  EXPECT_EQ(Read(path), "second\n");
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A link keeps pointing at the replaced file.
  std::string real = Path("real.conf"), link = Path("link.conf");
  Write(real, "old");
  fs::create_symlink(real, link);
  ASSERT_TRUE(ReplaceFile(link, "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "new");

  Status s = ReplaceFile(Path("no/dir/x.conf"), "x", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + Path("no/dir/x.conf") + ": no such file or directory");
}

// A fixed temporary name is what a directory's owner looks for after a crash: a leftover of a
// killed write under that name is taken over, never renamed as it is.
TEST_F(ConfigFiles, ReplaceFileWithAFixedTemporaryNameTakesOverALeftover) {
  std::string path = Path("index.json");
  Write(path, "old");
  Write(Path("index.json.tmp"), "a much longer half-written leftover");
  chmod(Path("index.json.tmp").c_str(), 0600);
  ASSERT_TRUE(ReplaceFile(path, "new", 0644, "index.json.tmp").ok());
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_FALSE(fs::exists(Path("index.json.tmp")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A write that cannot start leaves the old content and no temporary file.
  fs::create_directory(Path("index.json.tmp"));
  Status s = ReplaceFile(path, "newer", 0644, "index.json.tmp");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + path + ": is a directory");
  EXPECT_EQ(Read(path), "new");
}

}  // namespace
}  // namespace vexa::base
