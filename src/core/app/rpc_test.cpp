/*
 * Tests the Unix-socket RPC layer: how the socket path follows TMPDIR, how a server builds its
 * private directory and socket and refuses unsafe layouts, how frames, replies and errors travel,
 * how Stop ends connections, and how uid checks shut out another user in both directions. The
 * RpcTest fixture points TMPDIR at a fresh temporary directory for each test, so
 * RpcSocketPath("svc") resolves to dir_/svc.rpc/svc.sock (path_). Serve registers an echo method
 * that counts calls and a method that fails. Cases that chown files or run a child as another user
 * run only as root. AppRpcTest then drives a whole App: a password reset over the socket, and the
 * socket's life across Start, Stop and a reload.
 */
#include "core/app/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/testing/testing.h"
#include "core/app/app.h"
#include "core/user/crypto.h"
#include "core/user/user.h"

namespace vexa::core::app {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;

// Uid and gid given to chown and to setpriv for the child peer; the expected error and log texts
// below contain this same number.
constexpr uid_t kNobody = 65534;

std::string ReadFile(const fs::path& path) {
  // Reads the whole file in one pass through the stream buffer; tests use it to prove a file they
  // planted is unchanged byte for byte.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct stat LStat(const fs::path& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a link is reported as a link. A failure is recorded without
  // aborting, and the zero-initialised stat is returned, so later checks fail on zeros rather than
  // on garbage.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  // The previous value is saved before any change so the destructor can restore it. A null value
  // unsets the variable. name_ keeps only the pointer, so the caller's string must outlive this
  // object; every call here passes a literal or a fixture member.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores the saved value, or unsets the variable if it was unset when this object was built.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset before construction, which tells the destructor to unset
  // rather than set.
  std::optional<std::string> old_;
};

// Binds a Unix socket at `path` and closes it: the file stays, as after a killed process.
void LeaveStaleSocket(const std::string& path) {
  // bind creates the socket file. Closing without unlink leaves the file with no listener behind
  // it, so a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies no terminator: the zero-initialised addr supplies the NUL, so path must be shorter than
  // sun_path.
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A raw connection to the socket, without the client's checks.
int RawConnect(const std::string& path) {
  // Bypasses ConnectRPC's checks so tests can write arbitrary bytes. A failed connect is recorded,
  // but the descriptor is still returned.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Everything the peer sends until it closes (bounded, so a broken build cannot hang).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is capped at 10 s. On a timeout or poll error, "<no close>" is appended, so a test
    // that expects an empty reply fails visibly instead of hanging.
    if (::poll(&p, 1, 10000) <= 0) return out + "<no close>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file (0) or a read error ends the loop with whatever arrived, e.g. a server's error
    // frame followed by its close.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A child process running the test peer as user nobody, through setpriv; its standard input and
// output are pipes.
class NobodyPeer {
 public:
  // The child reads in[0] as its stdin and writes out[1] as its stdout. O_CLOEXEC keeps every
  // other pipe end out of the exec'd program, while dup2 gives descriptors 0 and 1 without that
  // flag. The parent closes the child's ends so that end of file arrives when the child exits.
  NobodyPeer(const std::string& mode, const std::string& path) {
    // Copied first: nobody may not be able to reach the build tree.
    const std::string peer = base::testing::CopyForAnyUser(VEXA_RPC_PEER);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // setpriv sets the real and effective uid and gid to 65534 and drops supplementary groups,
      // then runs the copied peer with the mode ("connect" or "listen") and the socket path. If
      // exec fails, _exit(127) ends the child without output, and Line then returns "".
      const char* argv[] = {"setpriv",    "--reuid=65534", "--regid=65534", "--clear-groups",
                            peer.c_str(), mode.c_str(),    path.c_str(),    nullptr};
      ::execvp("setpriv", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~NobodyPeer() {
    // Closing stdin first lets the peer see end of input. The child is then killed unconditionally
    // and reaped, so no zombie outlives the test.
    CloseInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The next line it prints, "" when it ends first.
  std::string Line() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      // One byte per read, so nothing past the newline is consumed. Each byte waits at most 20 s.
      // A timeout, end of file or error returns what was collected so far, which is "" if the
      // child printed nothing.
      if (::poll(&p, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  void CloseInput() {
    // Idempotent: in_ becomes -1, so the destructor does not close the descriptor again. In the
    // squatter tests, closing input is what makes the listener report what it received.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Unset and empty TMPDIR both fall back to /tmp. A trailing slash is not doubled. A relative
// directory stays as given. Each loop iteration's ScopedEnv restores TMPDIR at the end of that
// iteration.
TEST(RpcSocketPath, IsInAPrivateDirectoryUnderTmpdir) {
  struct Case {
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {nullptr, "/tmp/tv1.rpc/tv1.sock"},
      {"", "/tmp/tv1.rpc/tv1.sock"},
      {"/var/run/", "/var/run/tv1.rpc/tv1.sock"},
      {"rel/dir", "rel/dir/tv1.rpc/tv1.sock"},  // relative stays relative
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(RpcSocketPath("tv1"), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place, so tmpl's own buffer ends up holding the created name.
    std::string tmpl = (fs::temp_directory_path() / "vexa-rpc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Other users may pass through, as through /tmp, but see nothing the tests do not open.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    // Held in an optional so it can be set once dir_ exists and reset in TearDown before the tree
    // is removed.
    env_.emplace("TMPDIR", dir_.c_str());
    rpcDir_ = dir_ / "svc.rpc";
    path_ = (rpcDir_ / "svc.sock").string();
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }

  // A server of "svc" with a method that echoes its arguments and one that fails.
  std::unique_ptr<RpcServer> Serve(RpcServer::Options options = {}) {
    // Methods are registered between Listen and Start. Returns null on a failed Listen, so callers
    // check it with ASSERT_TRUE.
    auto server = RpcServer::Listen("svc", options);
    EXPECT_TRUE(server.ok()) << server.error().Text();
    if (!server.ok()) return nullptr;
    (*server)->Register("Test.Echo", [this](const json::Value& params) -> Result<json::Value> {
      // Only the echo handler counts, so a test can prove that refused or malformed requests never
      // reached any handler.
      ++calls_;
      return params;
    });
    (*server)->Register("Test.Fail",
                        [](const json::Value&) -> Result<json::Value> { return Error("went wrong"); });
    (*server)->Start();
    return std::move(*server);
  }

  // Effective uid 0 is needed for chown and for running setpriv as another user.
  static bool Root() { return ::geteuid() == 0; }

  fs::path dir_, rpcDir_;
  std::string path_;
  std::optional<ScopedEnv> env_;
  std::atomic<int> calls_{0};
};

TEST_F(RpcTest, ListensInAPrivateDirectoryAndRemovesTheSocketOnStop) {
  {
    auto server = Serve();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Path(), path_);
    struct stat d = LStat(rpcDir_);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    // The directory is private to the server's user: mode 0700, owned by the effective uid. The
    // socket inside it is 0600.
    EXPECT_EQ(d.st_mode & 07777, 0700u);
    EXPECT_EQ(d.st_uid, ::geteuid());
    struct stat s = LStat(path_);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    server->Stop();
    // symlink_status is used so that even a dangling link at the path would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the socket is gone after stop";
    EXPECT_TRUE(fs::is_directory(rpcDir_)) << "the directory may stay";
  }
  // The directory of an earlier run is taken again, and made private again.
  ASSERT_EQ(::chmod(rpcDir_.c_str(), 0755), 0);
  auto again = Serve();
  ASSERT_TRUE(again);
  EXPECT_EQ(LStat(rpcDir_).st_mode & 07777, 0700u);
}

// Each case puts an obstacle in place. Listen must then fail with an "rpc socket: " error and
// leave the obstacle exactly as made: no chmod, no new file, nothing removed.
TEST_F(RpcTest, RefusesAnUnsafePlaceAndTouchesNothing) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> make;   // puts something in the way
    std::function<void()> check;  // it is still as it was
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  Case cases[] = {
      {"the directory is a link", false,
       [&] {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         // The link's target is 0755 and empty; the check proves the server neither chmodded it
         // nor created a socket in it through the link.
         fs::create_directory_symlink(elsewhere, rpcDir_);
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(rpcDir_));
         EXPECT_EQ(LStat(elsewhere).st_mode & 07777, 0755u);
         EXPECT_TRUE(fs::is_empty(elsewhere));
       }},
      {"the directory is a file", false, [&] { std::ofstream(rpcDir_) << "keep"; },
       [&] { EXPECT_EQ(ReadFile(rpcDir_), "keep"); }},
      {"the directory belongs to another user", true,
       [&] {
         fs::create_directory(rpcDir_);
         ::chmod(rpcDir_.c_str(), 0777);
         // Only root can chown to another user, hence needs_root for this case.
         ASSERT_EQ(::chown(rpcDir_.c_str(), kNobody, kNobody), 0);
       },
       [&] {
         EXPECT_EQ(LStat(rpcDir_).st_mode & 07777, 0777u);
         EXPECT_EQ(LStat(rpcDir_).st_uid, kNobody);
         EXPECT_TRUE(fs::is_empty(rpcDir_));
       }},
      {"a file at the socket's name", false,
       [&] {
         fs::create_directory(rpcDir_);
         std::ofstream(path_) << "keep";
       },
       [&] { EXPECT_EQ(ReadFile(path_), "keep"); }},
      {"a directory at the socket's name", false,
       [&] {
         fs::create_directories(path_);
         std::ofstream(fs::path(path_) / "inner") << "keep";
       },
       [&] { EXPECT_EQ(ReadFile(fs::path(path_) / "inner"), "keep"); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root-only cases are skipped silently when not running as root; the other cases still run.
    if (c.needs_root && !Root()) continue;
    fs::remove_all(rpcDir_);
    // elsewhere is also cleared, since only the first case creates it and a leftover would disturb
    // later ones.
    fs::remove_all(elsewhere);
    c.make();
    auto server = RpcServer::Listen("svc");
    ASSERT_FALSE(server.ok());
    // rfind(prefix, 0) == 0 is a starts-with test on the error text.
    EXPECT_EQ(server.error().Text().rfind("rpc socket: ", 0), 0u) << server.error().Text();
    c.check();
  }
}

TEST_F(RpcTest, AStaleSocketIsReplaced) {
  fs::create_directory(rpcDir_);
  LeaveStaleSocket(path_);
  ASSERT_TRUE(S_ISSOCK(LStat(path_).st_mode));
  // The file from LeaveStaleSocket has no listener, so Listen replaces it. The echo reply proves
  // the client reaches the new server and not a dead file.
  auto server = Serve();
  ASSERT_TRUE(server);
  auto client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto reply = (*client)->Call("Test.Echo", json::Value("hello"));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, json::Value("hello"));
}

TEST_F(RpcTest, CallsCarryRepliesAndErrors) {
  auto server = Serve();
  ASSERT_TRUE(server);
  auto client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Echo must return the parameters unchanged, including characters such as < > & in strings.
  json::Value params = {{"Id", "a<b>&c"}, {"n", 3}};
  auto echo = (*client)->Call("Test.Echo", params);
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo, params);

  auto failed = (*client)->Call("Test.Fail", json::Value::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "went wrong");

  auto unknown = (*client)->Call("Test.Nope", json::Value::object());
  ASSERT_FALSE(unknown.ok());
  // An unregistered method yields this fixed error text. A handler's own error, as in "went wrong"
  // above, arrives verbatim.
  EXPECT_EQ(unknown.error().Text(), "rpc: can't find method Test.Nope");

  // The client will not send what the server would refuse.
  auto big = (*client)->Call("Test.Echo", json::Value(std::string(kRpcMaxFrame, 'x')));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrorKind::kInvalid)) << big.error().Text();
  EXPECT_EQ(calls_, 1);
}

TEST_F(RpcTest, BadFramesAreRefusedWithoutHarm) {
  // The short read timeout ends the truncated-frame cases quickly. One worker with a small queue
  // means that a worker stuck on bad input would block the final call at the end of the test.
  auto server = Serve({.read_timeout = std::chrono::milliseconds(200),
                       .write_timeout = std::chrono::seconds(1),
                       .workers = 1,
                       .queue = 4});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply;  // a part of the reply; "" when the connection is just closed
  } cases[] = {
      {"over the size limit", std::string("\x00\x01\x00\x01", 4) + std::string(1000, '{'),
       "exceeds the limit of 65536"},
      {"the largest length there is", std::string("\xff\xff\xff\xff", 4), "exceeds the limit of 65536"},
      {"not JSON", std::string("\x00\x00\x00\x03", 4) + "{{{", "rpc: bad request: syntax error"},
      {"no method", std::string("\x00\x00\x00\x02", 4) + "{}", "rpc: bad request: no method"},
      {"nothing at all (cut off at the read limit)", "", ""},
      {"half a length", std::string("\x00\x00", 2), ""},
      {"a body shorter than its length", std::string("\x00\x00\x00\x20", 4) + "{\"method\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(path_);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    std::string reply = ReadToClose(fd);
    ::close(fd);
    // An empty expectation means the server must close without writing anything once the read
    // timeout passes.
    if (*c.reply == '\0') {
      EXPECT_EQ(reply, "");
    } else {
      // A reply must be longer than 4 bytes, so a body follows the length prefix, and that body
      // must contain the expected text.
      ASSERT_GT(reply.size(), 4u);
      EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    }
  }
  // None of the bad frames reached a handler.
  EXPECT_EQ(calls_, 0);
  // The one worker is free again, and serves.
  auto client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto echo = (*client)->Call("Test.Echo", json::Value(1));
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo, json::Value(1));
}

TEST_F(RpcTest, StopEndsAConnectionInProgress) {
  // With an hour-long read timeout, only Stop can end the worker blocked on the half-sent length.
  // ReadToClose then sees a close with no reply, well within its 10 s bound.
  auto server = Serve({.read_timeout = std::chrono::hours(1),
                       .write_timeout = std::chrono::seconds(1),
                       .workers = 1,
                       .queue = 4});
  ASSERT_TRUE(server);
  int fd = RawConnect(path_);
  ASSERT_EQ(::send(fd, "\x00\x00", 2, MSG_NOSIGNAL), 2);
  server->Stop();  // would wait an hour if the worker did not wake
  EXPECT_EQ(ReadToClose(fd), "");
  ::close(fd);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(RpcTest, NoServiceIsNotFound) {
  auto client = ConnectRPC("absent");
  ASSERT_FALSE(client.ok());
  // A missing socket reports kNotFound with the errno text. After Stop the socket has been
  // unlinked, so a stopped service gives the same result.
  EXPECT_TRUE(client.error().Is(ErrorKind::kNotFound)) << client.error().Text();
  EXPECT_NE(client.error().Text().find("no such file or directory"), std::string::npos)
      << client.error().Text();

  // A service that stopped leaves nothing to connect to either.
  auto server = Serve();
  ASSERT_TRUE(server);
  server->Stop();
  client = ConnectRPC("svc");
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrorKind::kNotFound)) << client.error().Text();
}

// Two layers are tested. First, the 0700 directory denies nobody at connect time, so the server
// never sees the attempt and logs no refusal. Second, with both modes opened, the connect
// succeeds, but the server checks the peer's uid, logs exactly one refusal, and closes without a
// reply. Root is still served afterwards.
TEST_F(RpcTest, AnotherUserIsKeptOut) {
  if (!Root()) GTEST_SKIP() << "needs root to run a child as another user";
  LogCapture logs;
  auto server = Serve();
  ASSERT_TRUE(server);
  {
    NobodyPeer peer("connect", path_);
    // The peer prints the connect error it got; the kernel rejected the path before any server
    // code ran.
    EXPECT_EQ(peer.Line(), "error Permission denied") << "the private directory shuts it out";
  }
  EXPECT_FALSE(logs.Has("refused"));

  // Were the directory and the socket open to all, the uid check still refuses the caller.
  ASSERT_EQ(::chmod(rpcDir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  {
    NobodyPeer peer("connect", path_);
    EXPECT_EQ(peer.Line(), "closed") << "no reply, the connection is closed";
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(logs.Count("rpc server: refused a connection from uid 65534"), 1u) << logs.All();

  // Root and the service's own user are served.
  auto client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_TRUE((*client)->Call("Test.Echo", json::Value(1)).ok());
}

// A nobody-owned directory with a nobody listener stands in the service's place. ConnectRPC
// refuses with kPermission naming the owner before it connects, so the squatter reports no
// connection. Listen likewise refuses a directory owned by another uid.
TEST_F(RpcTest, ASquattedPathGetsNothing) {
  if (!Root()) GTEST_SKIP() << "needs root to run a child as another user";
  // While the service is down, another user took the place of its directory and listens there.
  fs::create_directory(rpcDir_);
  ASSERT_EQ(::chown(rpcDir_.c_str(), kNobody, kNobody), 0);
  {
    NobodyPeer squatter("listen", path_);
    ASSERT_EQ(squatter.Line(), "ready");
    EXPECT_EQ(LStat(path_).st_uid, kNobody);
    auto client = ConnectRPC("svc");
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().Is(ErrorKind::kPermission)) << client.error().Text();
    EXPECT_NE(client.error().Text().find("uid 65534"), std::string::npos) << client.error().Text();
    // Constructing an RpcClient directly on the path also gets no successful reset, as the
    // squatter's "no connection" line confirms.
    RpcClient direct(path_);
    EXPECT_FALSE(direct.ResetPassword("admin", "secret").ok());
    squatter.CloseInput();
    EXPECT_EQ(squatter.Line(), "no connection") << "the client did not even connect";

    // The service does not start in a place another user controls.
    auto server = RpcServer::Listen("svc");
    ASSERT_FALSE(server.ok());
    EXPECT_NE(server.error().Text().find("owned by uid 65534"), std::string::npos) << server.error().Text();
  }
  {
    // A socket file that looks right but a listener that is not: the peer check catches it.
    NobodyPeer squatter("listen", path_);
    ASSERT_EQ(squatter.Line(), "ready");
    // lchown acts on the socket file itself, making it look root-owned. The client must therefore
    // detect the squatter from the listener's peer credentials, not from file ownership.
    ASSERT_EQ(::lchown(path_.c_str(), 0, 0), 0);
    RpcClient direct(path_);
    auto reply = direct.ResetPassword("admin", "secret");
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().Is(ErrorKind::kPermission)) << reply.error().Text();
    EXPECT_NE(reply.error().Text().find("runs as uid 65534"), std::string::npos) << reply.error().Text();
    // The client connected and then refused before writing, so the password never reached the
    // squatter.
    EXPECT_EQ(squatter.Line(), "received 0") << "connected, but nothing was sent";
  }
}

// The control socket of a whole application: its password reset, and its life with Start and
// Stop.
class AppRpcTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    config_ = (dir_ / "svc.conf").string();
    user::User admin;
    admin.enable = true;
    admin.role = user::Role::admin;
    // SetPassword("old") fills admin.token, and only that token is written into the configuration.
    admin.SetPassword("old");
    Write("svc", admin.token);
  }
  void Write(const std::string& service, const std::string& token) {
    // Strings are streamed in without JSON escaping, so service and token must not contain quotes
    // or backslashes. Both servers listen on port 0, so the system picks a free port.
    std::ofstream(config_) << "{\"service_name\": \"" << service
                           << "\", \"servers\": {"
                              "\"api\": {\"serve\": \"api\", \"listen\": \"127.0.0.1:0\"}, "
                              "\"ott\": {\"serve\": \"ott\", \"listen\": \"127.0.0.1:0\"}}, "
                              "\"users\": {\"admin\": {\"enable\": true, \"role\": \"admin\", \"token\": \""
                           << token << "\"}}}";
  }
  std::unique_ptr<App> Load() {
    // A no-op restart callback. Returns null when loading fails, after recording the error.
    auto app = App::NewApp(config_, [] {});
    EXPECT_TRUE(app.ok()) << app.error().Text();
    return app.ok() ? std::move(*app) : nullptr;
  }
  // The status of GET /api/about on the api server with Basic credentials.
  static int About(App& app, const std::string& credentials) {
    std::string addr = app.servers->Api()->Addr();
    // Addr ends in ":port"; the number after the last colon is the port to connect to.
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Connection: close makes the server close after the response, which lets ReadToClose finish.
    std::string req = "GET /api/about HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                      user::Base64Encode(credentials) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string resp = ReadToClose(fd);
    ::close(fd);
    // Returns 0 when no status line arrives; otherwise returns the three digits after "HTTP/1.1 ",
    // at offset 9.
    if (resp.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(resp.substr(9, 3));
  }
  // The admin's stored token in the file.
  std::string FileToken() {
    auto doc = json::Parse(ReadFile(config_));
    EXPECT_TRUE(doc.ok());
    // Read back from disk to prove the reset was persisted; returns "" if the file does not parse.
    return doc.ok() ? (*doc)["users"]["admin"]["token"].get<std::string>() : "";
  }

  std::string config_;
};

TEST_F(AppRpcTest, ResetPasswordThroughTheSocket) {
  auto app = Load();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Start().ok());
  ASSERT_TRUE(S_ISSOCK(LStat(path_).st_mode));
  auto client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();

  const std::string before = ReadFile(config_);
  // An unknown user is a successful call whose result is the text "user not found", and the file
  // stays byte for byte the same.
  auto missing = (*client)->ResetPassword("ghost", "x");
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(*missing, "user not found");
  EXPECT_EQ(ReadFile(config_), before) << "nothing changed";

  auto reset = (*client)->ResetPassword("admin", "fresh");
  ASSERT_TRUE(reset.ok()) << reset.error().Text();
  EXPECT_EQ(*reset, "ok");
  // The live server accepts the new password at once and rejects the old one.
  EXPECT_EQ(About(*app, "admin:fresh"), 200);
  EXPECT_EQ(About(*app, "admin:old"), 401);
  user::User stored;
  // A User holding only the token read from the file is enough to check which password that token
  // matches.
  stored.token = FileToken();
  EXPECT_TRUE(stored.CheckPassword("fresh")) << "the new password is in the file";
  EXPECT_FALSE(stored.CheckPassword("old"));

  app->Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the socket is gone after stop";
  EXPECT_FALSE(ConnectRPC("svc").ok());

  // The application built from the file again (a configuration restart) opens it again.
  app = Load();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Start().ok());
  client = ConnectRPC("svc");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto again = (*client)->ResetPassword("admin", "third");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, "ok");
  EXPECT_EQ(About(*app, "admin:third"), 200);
  app->Stop();
}

TEST_F(AppRpcTest, NoServiceNameNoSocket) {
  user::User admin;
  admin.SetPassword("old");
  Write("", admin.token);
  auto app = Load();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Start().ok());
  // With an empty service name, no svc.rpc directory appears; only the configuration and its
  // backup are in dir_.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "svc.conf" || name == "svc.conf.backup") << name;
  }
  app->Stop();
}

TEST_F(AppRpcTest, StartFailsWhenTheSocketCannotBeOpened) {
  fs::create_directory(rpcDir_);
  std::ofstream(path_) << "keep";
  auto app = Load();
  ASSERT_TRUE(app);
  Status s = app->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("rpc socket: ", 0), 0u) << s.error().Text();
  // Start fails before the api server gets an address, and the planted file is kept.
  EXPECT_EQ(app->servers->Api()->Addr(), "") << "nothing else started";
  EXPECT_EQ(ReadFile(path_), "keep");
}

}  // namespace
}  // namespace vexa::core::app
