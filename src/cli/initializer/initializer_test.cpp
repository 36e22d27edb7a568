/*
 * Tests the wizard's helpers against real files in a fresh temporary directory for each test. It
 * covers path cleaning, the service-name and Exec-word checks, InitFile creation and discard, and
 * InitSystemd. InitSystemd runs against a shell script in place of systemctl that logs each call.
 * Each Discard test checks both the filesystem and the logged calls, so it shows what was undone
 * and in which order. One test hands the unit to systemd-analyze when that is installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/initializer/init_file.h"
#include "cli/initializer/init_systemd.h"
#include "cli/initializer/process.h"

namespace vexa::cli::initializer {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexa-init-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer and creates the directory with mode 0700;
    // the destructor removes it with everything inside.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as empty, so calls() returns "" before the script has run.
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << text;
  // The mode is set after writing, so it does not depend on the umask.
  fs::permissions(p, mode);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the set-id and sticky bits, so 0600u also checks that none of them is
  // set.
  return st.st_mode & 07777;
}

TEST(ServiceName, OnlyOnePlainSegmentPasses) {
  // "x." passes because only the first character is checked for ".".
  for (const char* good : {"vexa", "tv1", "a.b-c_D9", "x."}) EXPECT_TRUE(CheckServiceName(good).ok()) << good;
  // This is one character over the 200 limit.
  const std::string too_long(201, 'a');
  // Covers the empty name, each bad first character, separators, a space, "@", a control character
  // and non-ASCII bytes.
  for (std::string bad : {std::string(""), std::string(".hidden"), std::string(".."), std::string("-now"),
                          std::string("a/b"), std::string("../etc"), std::string("a b"), std::string("tv@1"),
                          std::string("tv\n1"), std::string("t\xc3\xbc"), too_long}) {
    EXPECT_FALSE(CheckServiceName(bad).ok()) << bad;
  }
}

// Each row is C++ source text: the input /a"b\c comes out inside quotes with the quote escaped and
// the backslash doubled.
TEST(ExecWord, QuotedAsSystemdReadsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/etc/vexa/tv1.conf", "\"/etc/vexa/tv1.conf\""},
      {"/srv/my conf/tv.conf", "\"/srv/my conf/tv.conf\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/50%/$HOME", "\"/50%%/$$HOME\""},
  };
  for (const auto& c : cases) {
    auto q = QuoteExecWord(c.in);
    ASSERT_TRUE(q.ok()) << c.in;
    EXPECT_EQ(*q, c.out);
  }
  // Newline and tab are both control characters below 0x20.
  EXPECT_FALSE(QuoteExecWord("/a\nb").ok());
  EXPECT_FALSE(QuoteExecWord("/a\tb").ok());
}

TEST(CleanPath, FoldsElementsAndAnchorsRelativePaths) {
  EXPECT_EQ(CleanPath("/etc//vexa/./x/../tv1.conf"), "/etc/vexa/tv1.conf");
  EXPECT_EQ(CleanPath("/etc/vexa/"), "/etc/vexa");
  EXPECT_EQ(CleanPath(""), "");
  // This matches only because nothing in the test changes the working directory between the two
  // calls.
  EXPECT_EQ(CleanPath("conf/tv1.conf"), (fs::current_path() / "conf/tv1.conf").string());
}

TEST(InitFile, CreatesMissingDirectoriesAndDiscardsExactlyThose) {
  TempDir tmp;
  const fs::path path = tmp.path() / "a" / "b" / "tv1.conf";
  InitFile f(path.string());
  // makeDir gets the file path and creates only the directories above it, a and a/b, not tv1.conf
  // itself.
  ASSERT_TRUE(f.makeDir(path.string()).ok());
  EXPECT_EQ(f.dirList(),
            (std::vector<std::string>{(tmp.path() / "a").string(), (tmp.path() / "a" / "b").string()}));
  EXPECT_EQ(modeOf(tmp.path() / "a") & 0777, 0755u);
  ASSERT_TRUE(f.MakeFile(false).ok());
  EXPECT_EQ(f.filePath(), path.string());
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(f.Save("{}\n").ok());
  EXPECT_EQ(readFile(path), "{}\n");
  f.Discard();
  // Discard removed a together with b and the file; the temporary directory existed before and
  // stays.
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(InitFile, ExistingFileIsAskedAboutAndNeverRemoved) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tv1.conf";
  writeFile(path, "old", fs::perms(0644));
  InitFile f(path.string());
  ASSERT_TRUE(f.makeDir(path.string()).ok());
  // The file's parent directory already exists, so nothing is created or recorded.
  EXPECT_TRUE(f.dirList().empty());
  Status s = f.MakeFile(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "file already exists");
  EXPECT_EQ(s.error().Kind(), ErrorKind::kExists);
  // With overwrite, an existing file is accepted but not recorded in filePath_, so Discard leaves
  // it in place.
  ASSERT_TRUE(f.MakeFile(true).ok());
  EXPECT_EQ(readFile(path), "old");  // not touched until saved
  EXPECT_TRUE(f.filePath().empty());
  ASSERT_TRUE(f.Save("new\n").ok());
  EXPECT_EQ(modeOf(path), 0600u);  // it holds password hashes now
  f.Discard();
  EXPECT_EQ(readFile(path), "new\n");
}

TEST(InitFile, DirectoriesAndFilesInTheWay) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  InitFile d((tmp.path() / "dir").string());
  // A directory at the path is refused even with overwrite.
  Status s = d.MakeFile(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "path is a directory");

  writeFile(tmp.path() / "file", "x");
  const std::string under = (tmp.path() / "file" / "sub" / "tv1.conf").string();
  InitFile f(under);
  // For tmp/file/sub, stat fails with ENOTDIR, so the recursion reaches tmp/file, which exists but
  // is not a directory, and reports that.
  s = f.makeDir(under);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "path is not a directory");
  f.Discard();
  // Nothing was created, so Discard had nothing to remove and the file in the way is intact.
  EXPECT_EQ(readFile(tmp.path() / "file"), "x");
}

// A systemctl stand-in: appends its arguments as one line to $dir/calls, and fails with status 3
// when its first argument is listed in $dir/fail.
class SystemdFixture : public ::testing::Test {
 protected:
  // grep -x needs a whole-line match, so listing "enable" does not catch "enable-foo". A missing
  // fail file only makes grep fail, which leads to exit 0.
  void SetUp() override {
    units_ = tmp_.path() / "units";
    fs::create_directory(units_);
    ctl_ = tmp_.path() / "systemctl";
    writeFile(ctl_,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  (tmp_.path() / "calls").string() +
                  "'\n"
                  "grep -qx \"$1\" '" +
                  (tmp_.path() / "fail").string() +
                  "' 2>/dev/null && exit 3\n"
                  "exit 0\n",
              fs::perms(0755));
  }
  std::unique_ptr<InitSystemd> unit(const std::string& name = "tv1") {
    // The settings are passed explicitly, so the VEXA_ environment variables play no part.
    auto u = std::make_unique<InitSystemd>(SystemdSettings{units_.string(), ctl_.string()});
    u->ServiceName = name;
    u->ExecStart = "\"/usr/bin/vexa\" \"/etc/vexa/tv1.conf\"";
    return u;
  }
  std::string calls() const { return readFile(tmp_.path() / "calls"); }
  // writeFile truncates, so each call replaces the whole fail list and only one command fails at a
  // time.
  void failOn(const std::string& command) { writeFile(tmp_.path() / "fail", command + "\n"); }

  TempDir tmp_;
  fs::path units_, ctl_;
};

TEST_F(SystemdFixture, UnitText) {
  // There are no ExecStartPre, ExecStop or ExecReload lines, since unit() leaves them empty.
  EXPECT_EQ(unit()->Render(),
            "[Unit]\n"
            "Description=Vexa service (%N)\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "[Service]\n"
            "Type=simple\n"
            "TimeoutStartSec=10\n"
            "LimitNOFILE=65536\n"
            "ExecStart=\"/usr/bin/vexa\" \"/etc/vexa/tv1.conf\"\n"
            "KillMode=process\n"
            "Restart=on-failure\n"
            "RestartSec=1\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(SystemdFixture, AvailableOnlyWithAUnitDirectory) {
  EXPECT_TRUE(unit()->IsAvail());
  InitSystemd none(SystemdSettings{(tmp_.path() / "missing").string(), ctl_.string()});
  EXPECT_FALSE(none.IsAvail());
  writeFile(tmp_.path() / "plain", "");
  InitSystemd file(SystemdSettings{(tmp_.path() / "plain").string(), ctl_.string()});
  EXPECT_FALSE(file.IsAvail());
}

TEST_F(SystemdFixture, InstallEnableStartAndDiscardTakesAllBack) {
  auto u = unit();
  ASSERT_TRUE(u->InitService().ok());
  EXPECT_EQ(readFile(units_ / "tv1.service"), u->Render());
  EXPECT_EQ(modeOf(units_ / "tv1.service"), 0644u);
  ASSERT_TRUE(u->EnableAutorun().ok());
  ASSERT_TRUE(u->Start().ok());
  EXPECT_EQ(calls(), "daemon-reload\nenable tv1\nstart tv1\n");
  u->Discard();
  EXPECT_FALSE(fs::exists(units_ / "tv1.service"));
  // Discard runs stop before disable, then reloads once more after removing the file.
  EXPECT_EQ(calls(), "daemon-reload\nenable tv1\nstart tv1\nstop tv1\ndisable tv1\ndaemon-reload\n");
}

TEST_F(SystemdFixture, DiscardUndoesOnlyWhatWasDone) {
  auto u = unit();
  ASSERT_TRUE(u->InitService().ok());
  ASSERT_TRUE(u->EnableAutorun().ok());
  u->Discard();
  // The service was never started, so there is no "stop".
  EXPECT_EQ(calls(), "daemon-reload\nenable tv1\ndisable tv1\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(units_ / "tv1.service"));
}

TEST_F(SystemdFixture, AUnitThatExistedBeforeIsRestoredNeverDisabled) {
  writeFile(units_ / "tv1.service", "[Unit]\nDescription=the operator's own\n");
  auto u = unit();
  EXPECT_TRUE(u->UnitExists());
  ASSERT_TRUE(u->InitService().ok());
  EXPECT_EQ(readFile(units_ / "tv1.service"), u->Render());
  ASSERT_TRUE(u->EnableAutorun().ok());
  u->Discard();
  EXPECT_EQ(readFile(units_ / "tv1.service"), "[Unit]\nDescription=the operator's own\n");
  // The enable is not undone and the file is restored; only the reload follows.
  EXPECT_EQ(calls(), "daemon-reload\nenable tv1\ndaemon-reload\n");
}

TEST_F(SystemdFixture, FailuresOfSystemctlAreErrors) {
  failOn("daemon-reload");
  auto u = unit();
  Status s = u->InitService();
  ASSERT_FALSE(s.ok());
  // InitService's prefix is wrapped around RunProgram's text for the script's exit status 3.
  EXPECT_EQ(s.error().Text(), "systemd reload: exit status 3");
  u->Discard();
  // unitPath_ was set before the failing reload, so Discard still deletes the file.
  EXPECT_FALSE(fs::exists(units_ / "tv1.service"));

  // This replaces the fail list, so daemon-reload now succeeds and only enable fails.
  failOn("enable");
  auto v = unit("tv2");
  ASSERT_TRUE(v->InitService().ok());
  s = v->EnableAutorun();
  ASSERT_FALSE(s.ok());
  // There is no prefix here: EnableAutorun returns systemctl's status unchanged.
  EXPECT_EQ(s.error().Text(), "exit status 3");
  v->Discard();
  // Not enabled, so not disabled.
  EXPECT_EQ(calls().find("disable"), std::string::npos);
}

TEST_F(SystemdFixture, AMissingSystemctlIsAnError) {
  auto u =
      std::make_unique<InitSystemd>(SystemdSettings{units_.string(), (tmp_.path() / "nothing").string()});
  u->ServiceName = "tv1";
  Status s = u->InitService();
  ASSERT_FALSE(s.ok());
  // The path contains a "/", so there is no PATH search. posix_spawnp itself fails and its "exec"
  // error comes back wrapped, after the unit file has already been written.
  EXPECT_NE(s.error().Text().find("systemd reload: exec "), std::string::npos) << s.error().Text();
}

TEST_F(SystemdFixture, HelpLines) {
  std::vector<std::string> lines;
  unit()->PrintHelp([&](std::string_view l) { lines.emplace_back(l); });
  // The count is the header plus one line per label.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "You can manage service with next commands:");
  EXPECT_EQ(lines[1], "            Start service: systemctl start tv1");
  EXPECT_EQ(lines[4], "     Check service status: systemctl status tv1");
  EXPECT_EQ(lines[7], "       Check service logs: journalctl -fu tv1");
  // Each label is padded to 25 characters before its colon.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find(':'), 25u) << lines[i];
}

// systemd itself reads the unit: quoting of awkward configuration paths included.
TEST_F(SystemdFixture, SystemdAcceptsTheUnit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze not installed";
  // The path holds a space, "%", double quotes, "$" and a backslash, which exercises each of
  // QuoteExecWord's escapes.
  const fs::path odd = tmp_.path() / "my conf" / "50% \"tv\" $x\\y.conf";
  auto u = unit();
  // The binary of ExecStart must exist for the check: this test program will do.
  auto bin = QuoteExecWord(fs::read_symlink("/proc/self/exe").string());
  auto conf = QuoteExecWord(odd.string());
  ASSERT_TRUE(bin.ok() && conf.ok());
  u->ExecStart = *bin + " " + *conf;
  ASSERT_TRUE(u->InitService().ok());
  const fs::path out = tmp_.path() / "verify.out";
  std::string cmd = "/usr/bin/systemd-analyze verify '" + (units_ / "tv1.service").string() + "' > '" +
                    out.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(out);
  // An exit status of 0 is not enough: any warning printed also fails the test.
  EXPECT_EQ(readFile(out), "");
}

TEST(Process, ExitStatusAndMissingProgram) {
  // "true" has no "/", so it is found through PATH.
  EXPECT_TRUE(RunProgram({"true"}).ok());
  Status s = RunProgram({"sh", "-c", "exit 7"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "exit status 7");
  s = RunProgram({"/nonexistent/program"});
  ASSERT_FALSE(s.ok());
  // The spawn error carries "exec ", the program name and the errno text.
  EXPECT_EQ(s.error().Text(), "exec /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace vexa::cli::initializer
