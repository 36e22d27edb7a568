/*
 * Tests the HLS pull client in two layers. The first checks the helpers with table-driven cases:
 * the IV taken from a sequence number, AES-128-CBC decryption against ciphertext made by the
 * openssl tool, playlist examination, variant choice, poll intervals, address resolution and where
 * a new attempt continues. The second runs whole attempts through RunAttempt against a loopback
 * HTTP server whose handler scripts each answer by request target. Each client test then checks
 * the error text Start returns against three records: the KeepingDemuxer's chunks, the server's
 * per-target request counts and, where used, the byte counter that WatchedCounter hands to
 * receiver "r1". Two global gtest environments clear the proxy variables before the tests and
 * remove the fixture directory after them.
 */
#include "receiver/http/hls/hls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "m3u8/m3u8.h"
#include "receiver/http/hls/playlist.h"
#include "receiver/http/hls/segment.h"
#include "receiver/http/pool/pool.h"
#include "receiver/testing/fakes.h"
#include "transport/timing/pacer.h"

namespace vexa::receiver::http::hls {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Proxy variables could send the client's requests to a proxy instead of the loopback server, so
// they are cleared once before any test runs.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
  }
};
// The namespace-scope initializer is what registers the environment before main runs the tests.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Deterministic: the same size and seed always give the same bytes, so a test can rebuild a body
// the server sent (see Body) and compare it byte for byte.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xFF);
  return s;
}

// Two lowercase hex digits per byte, the form openssl's -K and -iv options take, so a 16-byte key
// becomes 32 characters.
std::string Hex(const Key& k) {
  std::string out;
  char b[3];
  for (uint8_t c : k) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// A directory for the openssl fixtures, removed at the end of the test program.
const fs::path& FixtureDir() {
  // Made once, on first use; if mkdtemp fails the fixtures go straight into /tmp.
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/vexa-hls-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return fs::path(d ? d : "/tmp");
  }();
  return dir;
}
class FixtureCleanup : public ::testing::Environment {
 public:
  // Runs once after all tests, so every OpensslEncrypt file of the program goes with the
  // directory.
  void TearDown() override { fs::remove_all(FixtureDir()); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new FixtureCleanup);

// `plain` encrypted by the openssl command-line tool with AES-128-CBC; `pad` false leaves the
// padding to the caller (the plaintext must then be a multiple of 16).
std::string OpensslEncrypt(const std::string& plain, const Key& key, const Key& iv, bool pad = true) {
  // Each call takes its own number, so the input and output files of different calls never share a
  // name.
  static std::atomic<int> n{0};
  const fs::path in = FixtureDir() / ("p" + std::to_string(++n));
  const fs::path out = FixtureDir() / ("c" + std::to_string(n));
  std::ofstream(in, std::ios::binary) << plain;
  // -K and -iv pass a raw key and IV, so no password derivation takes place; without -nopad
  // openssl adds PKCS#7 padding of 1 to 16 bytes.
  const std::string cmd = "openssl enc -aes-128-cbc -K " + Hex(key) + " -iv " + Hex(iv) +
                          (pad ? "" : " -nopad") + " -in " + in.string() + " -out " + out.string();
  // EXPECT rather than ASSERT because the function returns a value; a failed command shows up
  // here, and the case using the cipher then fails too.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A segment holding `body` the way ReadFrom leaves it: full blocks, then the rest.
std::unique_ptr<Segment> SegmentOf(const std::string& body) {
  auto s = std::make_unique<Segment>();
  // Blocks are filled in order, e.g. kBlockSize + 12345 bytes give one full block and then one of
  // 12345 bytes.
  for (size_t off = 0; off < body.size(); off += pool::kBlockSize) {
    auto b = pool::Get();
    b->Size = std::min(pool::kBlockSize, body.size() - off);
    std::memcpy(b->Buffer.data(), body.data() + off, b->Size);
    s->blocks.push_back(std::move(b));
  }
  s->size = body.size();
  return s;
}

// The inverse of SegmentOf: the first Size bytes of each block, in block order.
std::string Bytes(const Segment& s) {
  std::string out;
  for (const auto& b : s.blocks) out.append(reinterpret_cast<const char*>(b->Buffer.data()), b->Size);
  return out;
}

// The key most fixtures are encrypted with; kOtherKey serves both as the wrong key and as the IV a
// key tag names.
const Key kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const Key kOtherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- decryption ----

TEST(SequenceIV, BigEndianSequenceNumber) {
  EXPECT_EQ(Hex(SequenceIV(0)), std::string(32, '0'));
  EXPECT_EQ(Hex(SequenceIV(7)), "00000000000000000000000000000007");
  EXPECT_EQ(Hex(SequenceIV(0x0102030405)), "00000000000000000000000102030405");
}

TEST(Decrypt, PaddingSizeAndIvDecideTheResult) {
  const std::string small = RandomBytes(1000, 1);
  const std::string twoBlocks = RandomBytes(2 * pool::kBlockSize, 2);  // padding is a block of its own
  const std::string oneShort = RandomBytes(pool::kBlockSize - 5, 3);   // padded to exactly one block
  const std::string big = RandomBytes(pool::kBlockSize + 12345, 4);
  // 64 random bytes and then a hand-made last 16-byte block; encrypted with pad=false, that block
  // reaches the decryptor as its padding exactly as written.
  auto withTail = [](std::string tail) { return RandomBytes(64, 5) + tail; };
  const Key iv7 = SequenceIV(7);
  struct Case {
    std::string name;
    std::string cipher;
    Key key, iv;
    std::string want;       // the plaintext, when it succeeds
    std::string wantError;  // otherwise a part of the error
    // Left at kOther only by the "not a multiple of 16" case, whose error is not about padding or
    // EOF.
    ErrorKind kind = ErrorKind::kOther;
  };
  // The padding rule as traced by the cases: the last byte must be 1..16 and the bytes it covers
  // must all equal it. So 0 and 17 fail, and a tail ending 02 03 03 fails because its last byte 3
  // claims three bytes of 3. An empty cipher and a cipher of pure padding both end in unexpected
  // EOF, and a wrong key decrypts to bytes whose padding fails the check.
  const std::vector<Case> cases = {
      {"small", OpensslEncrypt(small, kKey, iv7), kKey, iv7, small, ""},
      {"chain across blocks", OpensslEncrypt(big, kKey, iv7), kKey, iv7, big, ""},
      {"padding block dropped", OpensslEncrypt(twoBlocks, kKey, iv7), kKey, iv7, twoBlocks, ""},
      {"padded to a full block", OpensslEncrypt(oneShort, kKey, iv7), kKey, iv7, oneShort, ""},
      {"tag IV", OpensslEncrypt(small, kKey, kOtherKey), kKey, kOtherKey, small, ""},
      {"empty", "", kKey, iv7, "", "unexpected EOF", ErrorKind::kEof},
      {"not a multiple of 16", OpensslEncrypt(small, kKey, iv7).substr(0, 1000), kKey, iv7, "",
       "short buffer"},
      {"only padding", OpensslEncrypt("", kKey, iv7), kKey, iv7, "", "unexpected EOF", ErrorKind::kEof},
      {"last byte 0", OpensslEncrypt(withTail(std::string(16, '\0')), kKey, iv7, false), kKey, iv7, "",
       "invalid padding", ErrorKind::kInvalid},
      {"last byte 17", OpensslEncrypt(withTail(std::string(16, '\x11')), kKey, iv7, false), kKey, iv7, "",
       "invalid padding", ErrorKind::kInvalid},
      {"padding bytes differ",
       OpensslEncrypt(withTail(std::string(13, 'a') + "\x02\x03\x03"), kKey, iv7, false), kKey, iv7, "",
       "invalid padding", ErrorKind::kInvalid},
      {"wrong key", OpensslEncrypt(small, kKey, iv7), kOtherKey, iv7, "", "invalid padding",
       ErrorKind::kInvalid},
  };
  // One Decryptor serves every case, so each case also runs after all earlier ones, the failing
  // ones included.
  Decryptor d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seg = SegmentOf(c.cipher);
    Status st = d.Decrypt(*seg, c.key, c.iv);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(seg->size, c.want.size());
      EXPECT_TRUE(Bytes(*seg) == c.want);
      // Stripping padding must not leave an empty block behind. In "padding block dropped" the
      // cipher is 2×kBlockSize+16 bytes, and its third block holds nothing but padding.
      for (const auto& b : seg->blocks) EXPECT_GT(b->Size, 0u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().Text().find(c.wantError), std::string::npos) << st.error().Text();
      EXPECT_EQ(st.error().Kind(), c.kind) << st.error().Text();
    }
  }
}

// In CBC each plaintext block is its decrypted cipher block XORed with the previous cipher block,
// and only the first one uses the IV. So a wrong IV changes only bytes 0..15, and the padding in
// the last block still checks out.
TEST(Decrypt, WrongIvSpoilsOnlyTheFirstBlock) {
  const std::string plain = RandomBytes(4000, 9);
  auto seg = SegmentOf(OpensslEncrypt(plain, kKey, SequenceIV(7)));
  Decryptor d;
  ASSERT_TRUE(d.Decrypt(*seg, kKey, SequenceIV(8)).ok());
  const std::string got = Bytes(*seg);
  ASSERT_EQ(got.size(), plain.size());
  EXPECT_NE(got.substr(0, 16), plain.substr(0, 16));
  EXPECT_EQ(got.substr(16), plain.substr(16));
}

// ---- playlist decisions ----

m3u8::Playlist Decode(const std::string& text) {
  // On a parse error the test fails and an empty Playlist comes back, so a bad fixture is reported
  // rather than dereferenced.
  auto p = m3u8::Decode(text);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? std::move(*p) : m3u8::Playlist{};
}

// A live media playlist with segments first..last named s<n>.ts.
std::string Media(int64_t first, int64_t last, int target = 1, const std::string& extra = "",
                  const std::string& prefix = "s") {
  // `extra` goes after the media-sequence tag and before the first segment, where key tags belong.
  // Media(10, 12) lists s10.ts..s12.ts at one second each, with sequence numbers 10..12.
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                  "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n" + extra;
  for (int64_t i = first; i <= last; ++i) t += "#EXTINF:1.000,\n" + prefix + std::to_string(i) + ".ts\n";
  return t;
}

// `fresh` points into the decoded playlist, so the numbers are read while `p` is still alive.
std::vector<int64_t> Sequences(const Examination& ex) {
  std::vector<int64_t> out;
  for (const auto* inf : ex.fresh) out.push_back(inf->Sequence);
  return out;
}

// As the cases trace it, Examine queues what lies above `last` but at most the newest three.
// Joining with -1 takes 107..109 of 100..109, and after 106 the new 107..110 lose 107. `last`
// moves to the newest number seen and stays put on an empty playlist.
TEST(Examine, LastSequenceAndPlaylistGiveQueuedSegments) {
  struct Case {
    std::string name;
    std::string playlist;
    int64_t last;
    std::vector<int64_t> queued;
    int64_t newLast;
    bool endList;
  };
  const std::vector<Case> cases = {
      {"join: last three of ten", Media(100, 109), -1, {107, 108, 109}, 109, false},
      {"next poll: only what is new", Media(101, 110), 109, {110}, 110, false},
      {"nothing new", Media(101, 110), 110, {}, 110, false},
      {"four new: oldest dropped", Media(101, 110), 106, {108, 109, 110}, 110, false},
      {"no media sequence tag counts from 0",
       Media(0, 4).replace(Media(0, 4).find("#EXT-X-MEDIA-SEQUENCE:0\n"), 24, ""),
       2,
       {3, 4},
       4,
       false},
      {"end list", Media(5, 6) + "#EXT-X-ENDLIST\n", -1, {5, 6}, 6, true},
      {"empty", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 4, {}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = Decode(c.playlist);
    const Examination ex = Examine(p, c.last);
    EXPECT_EQ(Sequences(ex), c.queued);
    EXPECT_EQ(ex.last, c.newLast);
    EXPECT_EQ(ex.endList, c.endList);
  }
  // mediaSequence is taken from the tag even when the playlist lists no segment.
  EXPECT_EQ(Examine(Decode(Media(100, 109)), -1).mediaSequence, 100);
  EXPECT_EQ(Examine(Decode("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:42\n"), -1).mediaSequence, 42);
}

// The highest BANDWIDTH wins, and on a tie the first listed wins. A lone variant with bandwidth 0
// is still picked, and a master without variants gives null, which the lambda below turns into "".
TEST(PickVariant, HighestBandwidthFirstOnTies) {
  auto master = [](std::vector<std::pair<int64_t, std::string>> vs) {
    std::string t = "#EXTM3U\n";
    for (const auto& [bw, uri] : vs)
      t += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bw) + "\n" + uri + "\n";
    return Decode(t);
  };
  struct Case {
    std::vector<std::pair<int64_t, std::string>> variants;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{800000, "low.m3u8"}, {2500000, "a.m3u8"}, {2500000, "b.m3u8"}}, "a.m3u8"},
      {{{2500000, "a.m3u8"}, {800000, "low.m3u8"}, {5000000, "top.m3u8"}}, "top.m3u8"},
      {{{0, "only.m3u8"}}, "only.m3u8"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto p = master(c.variants);
    const m3u8::ExtStreamInf* v = PickVariant(p);
    EXPECT_EQ(v ? v->Address : "", c.want);
  }
}

// A missing, zero or negative target duration polls once a second, so a broken playlist cannot
// drive the poll loop at full speed. Values of a second or more pass unchanged, e.g. 1500 ms.
TEST(Durations, ZeroOrLessCountsAsOneSecond) {
  EXPECT_EQ(PollInterval(Decode("#EXTM3U\n#EXTINF:2,\na.ts\n")), 1s);
  EXPECT_EQ(PollInterval(Decode("#EXTM3U\n#EXT-X-TARGETDURATION:0\n")), 1s);
  EXPECT_EQ(PollInterval(Decode("#EXTM3U\n#EXT-X-TARGETDURATION:-4\n")), 1s);
  EXPECT_EQ(PollInterval(Decode("#EXTM3U\n#EXT-X-TARGETDURATION:6\n")), 6s);
  EXPECT_EQ(AtLeastOneSecond(0ns), 1s);
  EXPECT_EQ(AtLeastOneSecond(-1s), 1s);
  EXPECT_EQ(AtLeastOneSecond(1500ms), 1500ms);
}

// Standard relative-reference resolution against the address that answered. A plain name replaces
// the last path segment and drops the base query. ".." climbs one directory. A leading "/" keeps
// scheme, host and port, and "//" keeps only the scheme. Fragments are removed, and a reference
// with spaces is refused.
TEST(ResolveURL, AgainstTheAnsweringAddress) {
  const std::string base = "http://cdn.example:8080/live/ch1/index.m3u8?token=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"seg1.ts", "http://cdn.example:8080/live/ch1/seg1.ts"},
      {"../key.bin", "http://cdn.example:8080/live/key.bin"},
      {"/abs/seg.ts?x=2", "http://cdn.example:8080/abs/seg.ts?x=2"},
      {"//other.example/s.ts", "http://other.example/s.ts"},
      {"https://k.example/k", "https://k.example/k"},
      {"hi/index.m3u8#frag", "http://cdn.example:8080/live/ch1/hi/index.m3u8"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = ResolveURL(base, ref);
    ASSERT_TRUE(got.ok()) << ref << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << ref;
  }
  EXPECT_FALSE(ResolveURL(base, "bad ref with spaces").ok());
}

// ContinueAfter returns the number a new attempt continues after, or -1 to start at the live edge
// as on a first join. Each case traces one rule. The same playlist keeps 20 whether its window is
// ahead, far past or lagging. Another playlist address, or one of 18..20 listed under another
// name, restarts. A query change alone does not. Numbers far below what was delivered restart even
// under the same names, while 7..11 against 12 stays within the margin.
TEST(ContinueAfter, SameNumberingContinuesARestartedOneStartsAfresh) {
  const std::string pl = "http://h/live/index.m3u8";
  RunState st;
  st.lastDelivered = 20;
  st.playlistURL = pl;
  for (int64_t i = 18; i <= 20; ++i) st.recent.emplace_back(i, "http://h/live/s" + std::to_string(i) + ".ts");
  struct Case {
    std::string name;
    RunState state;
    std::string url;
    std::string playlist;
    int64_t want;
  };
  RunState fresh;
  // Segments named by number, delivered from 0 on: a restart reuses the very same addresses.
  RunState byNumber;
  byNumber.lastDelivered = 12;
  byNumber.playlistURL = pl;
  for (int64_t i = 0; i <= 12; ++i)
    byNumber.recent.emplace_back(i, "http://h/live/s" + std::to_string(i) + ".ts");
  const std::vector<Case> cases = {
      {"nothing delivered yet", fresh, pl, Media(15, 24), -1},
      {"same playlist moved on", st, pl, Media(19, 24), 20},
      {"window already past", st, pl, Media(30, 34), 20},
      {"lagging server", st, pl, Media(14, 18), 20},
      {"another media playlist", st, "http://h/other.m3u8", Media(19, 24), -1},
      {"same number, other address", st, pl, Media(17, 21, 1, "", "new"), -1},
      {"query changes do not count", st, pl,
       Media(19, 24, 1, "", "s").replace(Media(19, 24).find("s19.ts"), 6, "s19.ts?t=9"), 20},
      {"numbering far below", st, pl, Media(0, 4), -1},
      {"restarted with the same names", byNumber, pl, Media(0, 1), -1},
      {"same names, within the margin", byNumber, pl, Media(7, 11), 12},
      {"playlist without segments", st, pl, "#EXTM3U\n", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `recent` holds absolute addresses and the playlists list bare names, so the two can only
    // match after resolving against this address.
    EXPECT_EQ(ContinueAfter(c.state, c.url, Decode(c.playlist), "http://h/live/index.m3u8"), c.want);
  }
}

// ---- the client against a loopback server ----

struct Reply {
  // A constructor, so that handlers can answer with a brace pair such as {404, "no"}.
  Reply(int s, std::string b, std::string h = "") : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::string headers;    // extra header lines, each ended by CRLF
  bool stall = false;     // the head, then nothing until the server goes
  bool endless = false;   // `body` again and again until the peer goes
  int64_t declared = -1;  // Content-Length to declare instead of the body's
};

// Loops over partial sends. MSG_NOSIGNAL makes a send to a closed peer fail instead of raising
// SIGPIPE, which would end the test program. False tells the caller the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An HTTP/1.1 server on 127.0.0.1: one thread per connection, keep-alive, GET only; the
// handler answers by path (query included) and every request is counted.
class Server {
 public:
  using Handler = std::function<Reply(const std::string& target)>;
  // Port 0, left by the zeroed sockaddr, lets the kernel pick a free port, which getsockname then
  // reads back for url().
  explicit Server(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { accept(st); });
  }
  // The acceptor is joined first so that no connection is added while conns_ is moved out. The
  // moved-out threads are joined outside mu_ because serve itself locks mu_ to count requests.
  // Clearing the vector joins each jthread, and the 20 ms polls in serve let each one notice its
  // stop in time.
  ~Server() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> conns;
    {
      std::lock_guard l(mu_);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.request_stop();
    conns.clear();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // operator[] inserts a zero for a target never asked for, so unrequested paths count 0 instead
  // of failing.
  int count(const std::string& target) {
    std::lock_guard l(mu_);
    return counts_[target];
  }

 private:
  // Polling in 20 ms slices instead of blocking in accept lets the destructor's stop be seen
  // within one slice.
  void accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c](std::stop_token cst) {
        serve(c, cst);
        close(c);
      });
    }
  }
  // Reads until a blank line ends a request head. GET requests carry no body, so whatever follows
  // the head is the next keep-alive request. The target lies between the first and last space:
  // "GET /s1.ts?x=2 HTTP/1.1" gives "/s1.ts?x=2".
  void serve(int c, std::stop_token st) {
    std::string buf;
    while (!st.stop_requested()) {
      const size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char tmp[8192];
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, end + 4);
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard l(mu_);
        ++counts_[target];
      }
      const Reply r = handler_(target);
      // Every status other than 200 gets the reason "Failed", which is why client errors read e.g.
      // "503 Failed".
      std::string head =
          "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Failed") + "\r\n" + r.headers;
      // An endless reply has no Content-Length and closes afterwards, so only a cap in the client
      // ends the read.
      if (r.endless) {
        head += "Connection: close\r\n\r\n";
        if (!SendAll(c, head)) return;
        while (!st.stop_requested() && SendAll(c, r.body)) {
        }
        return;
      }
      head += "Content-Length: " +
              std::to_string(r.declared >= 0 ? r.declared : static_cast<int64_t>(r.body.size())) + "\r\n\r\n";
      if (!SendAll(c, head)) return;
      // A stalled reply sends its head and then holds the connection open with no body, which
      // makes the client's read deadlines fire.
      if (r.stall) {
        while (!st.stop_requested()) std::this_thread::sleep_for(10ms);
        return;
      }
      if (!SendAll(c, r.body)) return;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
  std::mutex mu_;
  std::vector<std::jthread> conns_;    // guarded by mu_
  std::map<std::string, int> counts_;  // guarded by mu_
};

// Keeps every byte it is fed, segment by segment as chunks.
class KeepingDemuxer final : public input::Demuxer {
 public:
  // Each Demux call is kept as one chunk. With failAfter n > 0, the n-th call keeps its chunk and
  // then reports an error, and so does every call after it.
  Status Demux(std::stop_token, std::span<const uint8_t> chunk) override {
    std::lock_guard l(mu);
    chunks.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (failAfter > 0 && static_cast<int>(chunks.size()) >= failAfter) return Error("demuxer gave up");
    return Ok();
  }
  // These overrides only record what the attempt asks for, so tests can see that it switched
  // pacing on and stopped the play buffer.
  void SetUseDelay(bool on) override { useDelay = on; }
  void PlayBuffer(std::stop_token) override { playing = true; }
  void StopPlayBuffer() override {
    playing = false;
    ++stops;
  }
  bool IsPlayBuffer() const override { return playing; }

  std::string All() {
    std::lock_guard l(mu);
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return chunks.size();
  }

  std::mutex mu;
  std::vector<std::string> chunks;  // guarded by mu
  int failAfter = 0;
  std::atomic<bool> useDelay{false};
  std::atomic<bool> playing{false};
  std::atomic<int> stops{0};
};

// Only the retry pause is cut, to 100 ms; the playlist deadline stays at its default of 2 s.
Timing Fast() {
  Timing t;
  t.retry_pause = 100ms;
  return t;
}

// One attempt on `url`, the first answer fetched the way the HTTP client does.
Status RunAttempt(std::stop_token ctx, const std::string& url, input::Demuxer& demuxer, RunState& state,
                  std::shared_ptr<stream::OutputWriter> output = std::make_shared<stream::OutputWriter>()) {
  // pool::Get fetches the first answer the way the HTTP receiver does, following redirects, so
  // Attempt.first carries the address that finally answered. firstBytes stays empty and `source`
  // stays null, so Start reads the whole body itself and tells no source state.
  auto first = pool::Get(ctx, url);
  if (!first.ok()) return first.error();
  Attempt a;
  a.receiverId = "r1";
  a.sourceUrl = url;
  a.first = std::move(*first);
  a.demuxer = &demuxer;
  a.output = std::move(output);
  a.state = &state;
  a.timing = Fast();
  return Start(ctx, std::move(a));
}

// The byte counter the attempts of receiver "r1" take, for as long as it lives.
struct WatchedCounter {
  std::shared_ptr<input::ByteCounter> counter = std::make_shared<input::ByteCounter>();
  WatchedCounter() {
    input::SetCounterSource([c = counter](const std::string& id) {
      return id == "r1" ? c : std::make_shared<input::ByteCounter>();
    });
  }
  ~WatchedCounter() { input::SetCounterSource(nullptr); }
};

std::string Text(const Status& st) {
  return st.ok() ? "<nil>" : st.error().Text();
}

// Segment bodies by name: "s<n>.ts" holds 3000 bytes made from n.
std::string Body(int64_t n, size_t size = 3000) {
  return RandomBytes(size, static_cast<uint32_t>(n) + 100);
}

TEST(Client, MediaPlaylistFirstAnswerDeliversLastThreeThenEnds) {
  Server srv([](const std::string& t) -> Reply {
    if (t == "/live/index.m3u8") return {200, Media(10, 14) + "#EXT-X-ENDLIST\n"};
    // "/live/s12.ts".substr(7) is "12.ts", and stoll stops at the dot, giving 12.
    if (t.starts_with("/live/s")) return {200, Body(std::stoll(t.substr(7)))};
    return {404, "no"};
  });
  KeepingDemuxer d;
  d.playing = true;  // the play buffer bridged the gap before this attempt
  RunState state;
  auto out = std::make_shared<stream::OutputWriter>();
  WatchedCounter watched;
  const auto before = std::chrono::steady_clock::now();
  // Joining 10..14 takes only 12..14, so s11.ts is never asked for. ENDLIST ends the attempt once
  // those three are delivered, so the playlist is fetched just once.
  const Status st = RunAttempt({}, srv.url("/live/index.m3u8"), d, state, out);
  // Each fetched segment is counted with its duration, stamped when it was fetched.
  EXPECT_EQ(watched.counter->bytes.load(), 9000);
  // One second, not three: the duration holds the latest segment's EXTINF instead of a sum.
  EXPECT_EQ(watched.counter->duration_ns.load(), std::chrono::nanoseconds(1s).count());
  EXPECT_GE(watched.counter->updated_ns.load(), before.time_since_epoch().count());
  EXPECT_EQ(Text(st), "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  EXPECT_EQ(d.All(), Body(12) + Body(13) + Body(14));
  EXPECT_EQ(d.Count(), 3u);  // one call per block
  EXPECT_TRUE(d.useDelay);
  // The attempt stops the play buffer that bridged the gap, once, as real segments start to flow.
  EXPECT_EQ(d.stops, 1);
  EXPECT_FALSE(d.playing);
  EXPECT_EQ(out->ReadTotalBytes.load(), 9000u);
  EXPECT_EQ(state.lastDelivered, 14);
  EXPECT_EQ(srv.count("/live/s11.ts"), 0);
  EXPECT_EQ(srv.count("/live/index.m3u8"), 1);
}

TEST(Client, MasterPicksVariantAndResolvesAgainstTheRedirectTarget) {
  Server srv([](const std::string& t) -> Reply {
    if (t == "/old/master.m3u8") return {302, "", "Location: /new/master.m3u8\r\n"};
    if (t == "/new/master.m3u8") {
      return {200,
              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nhigh/index.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nhigh2/index.m3u8\n"};
    }
    if (t == "/new/high/index.m3u8") return {200, Media(1, 2) + "#EXT-X-ENDLIST\n"};
    if (t.starts_with("/new/high/s")) return {200, Body(std::stoll(t.substr(11)))};
    return {404, "no"};
  });
  KeepingDemuxer d;
  RunState state;
  // The 302 is followed, so high/index.m3u8 resolves under /new/ and not /old/. Of the two
  // variants tied at 2500000 the first listed wins, and state records the chosen media playlist's
  // address.
  const Status st = RunAttempt({}, srv.url("/old/master.m3u8"), d, state);
  EXPECT_EQ(Text(st), "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  EXPECT_EQ(d.All(), Body(1) + Body(2));
  EXPECT_EQ(srv.count("/new/low/index.m3u8") + srv.count("/new/high2/index.m3u8"), 0);
  EXPECT_EQ(state.playlistURL, srv.url("/new/high/index.m3u8"));
}

TEST(Client, LivePlaylistIsPolledAndEachSegmentDeliveredOnce) {
  // The window slides by one segment per poll; after segment 8 the playlist stops changing.
  std::atomic<int> polls{0};
  Server srv([&](const std::string& t) -> Reply {
    if (t == "/index.m3u8") {
      // Poll k (counting from 0) lists up to min(3+k, 8), at most five segments. The first poll
      // lists 0..3, so the join takes 1..3 and s0.ts is never fetched; later polls add one segment
      // each until 8.
      const int64_t last = std::min<int64_t>(3 + polls++, 8);
      return {200, Media(std::max<int64_t>(0, last - 4), last)};
    }
    if (t.starts_with("/s")) return {200, Body(std::stoll(t.substr(2)))};
    return {404, "no"};
  });
  KeepingDemuxer d;
  RunState state;
  const auto start = Clock::now();
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_EQ(Text(st).rfind("hls media playlist: no new segment for ", 0), 0u) << Text(st);
  std::string want;
  for (int i = 1; i <= 8; ++i) want += Body(i);
  EXPECT_TRUE(d.All() == want);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(srv.count("/s" + std::to_string(i) + ".ts"), 1) << i;
  // Polled once per target duration: at least 3 s of silence before the end, and no busy loop.
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_LE(polls.load(), 16);
}

TEST(Client, TargetDurationZeroStillPollsOncePerSecond) {
  Server srv([](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, "#EXTM3U\n#EXT-X-TARGETDURATION:0\n#EXTINF:0,\ns1.ts\n"};
    return {200, Body(1)};
  });
  KeepingDemuxer d;
  RunState state;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_EQ(Text(st).rfind("hls media playlist: no new segment for ", 0), 0u) << Text(st);
  EXPECT_EQ(d.All(), Body(1));
  // Three seconds of nothing new at one poll a second: a handful of requests, not thousands.
  EXPECT_GE(srv.count("/index.m3u8"), 3);
  // The target of 0 counts as one second, so three seconds with nothing new take a few requests.
  EXPECT_LE(srv.count("/index.m3u8"), 6);
}

TEST(Client, MediaSequenceGoingBackEndsTheAttempt) {
  std::atomic<int> polls{0};
  Server srv([&](const std::string& t) -> Reply {
    // The first poll lists 50..52. Every later poll lists 0..2, below what was already delivered.
    if (t == "/index.m3u8") return {200, polls++ == 0 ? Media(50, 52) : Media(0, 2)};
    return {200, Body(7)};
  });
  KeepingDemuxer d;
  RunState state;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_EQ(Text(st), "hls media playlist: media sequence went back from 50 to 0");
  // The attempt ends at once without fetching the lower numbers; lastDelivered stays 52, and
  // continuing is left to the next attempt.
  EXPECT_EQ(state.lastDelivered, 52);
  EXPECT_EQ(srv.count("/s0.ts"), 0);
}

TEST(Client, SegmentRetriesThenFailsWithItsNumber) {
  std::atomic<int> tries{0};
  Server srv([&](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, Media(1, 2) + "#EXT-X-ENDLIST\n"};
    // s1.ts fails twice with 500 and succeeds on its third try. s2.ts always fails, so three tries
    // are the limit per segment.
    if (t == "/s1.ts") return ++tries < 3 ? Reply{500, "busy"} : Reply{200, Body(1)};
    return {503, "down"};
  });
  base::testing::LogCapture logs;
  KeepingDemuxer d;
  RunState state;
  WatchedCounter watched;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_EQ(Text(st), "hls segment 2: response: 503 Failed");
  // Failed requests count nothing, only their time: the bytes are those of the one good answer.
  EXPECT_EQ(watched.counter->bytes.load(), 3000);
  EXPECT_GT(watched.counter->updated_ns.load(), 0);
  EXPECT_EQ(d.All(), Body(1));  // delivered on its third try, before the failure ended the attempt
  EXPECT_EQ(srv.count("/s1.ts"), 3);
  EXPECT_EQ(srv.count("/s2.ts"), 3);
  // The failed tries of s1.ts are logged, while only s2.ts's last failure becomes the attempt's
  // error.
  EXPECT_TRUE(logs.Has("HLS getSegment: return error response: 500 Failed"));
}

TEST(Client, SegmentDeadlineIsTwiceItsDurationThenOnce) {
  Server srv([](const std::string& t) -> Reply {
    // Without a media-sequence tag, s1.ts is sequence 0, which is why the expected error reads
    // "segment 0".
    if (t == "/index.m3u8") return {200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns1.ts\n"};
    Reply r{200, Body(1)};
    r.stall = true;
    return r;
  });
  KeepingDemuxer d;
  RunState state;
  const auto start = Clock::now();
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  const auto took = Clock::now() - start;
  EXPECT_EQ(Text(st).rfind("hls segment 0: deadline exceeded", 0), 0u) << Text(st);
  EXPECT_NE(Text(st).find("within 1s"), std::string::npos) << Text(st);
  // Three tries of a stalled body: the first deadline is twice the 1 s duration and the next two
  // are 1 s each, so at least 4 s in all.
  EXPECT_EQ(srv.count("/s1.ts"), 3);
  EXPECT_GE(took, 2s + 1s + 1s);
}

// An encrypted live stream: segments 1..n under the key tag `keyTag`.
struct Encrypted {
  std::string keyTag;
  Key ivOf(int64_t n) const { return keyTag.find("IV=") != std::string::npos ? kOtherKey : SequenceIV(n); }
};

TEST(Client, KeyIsFetchedOncePerUriAndSegmentsDecrypt) {
  // With no IV attribute each segment's IV is its sequence number. With one, every segment uses
  // the tag's IV, written here as the same bytes as kOtherKey.
  for (const std::string iv : {"", ",IV=0x0102030405060708090a0b0c0d0e0f10"}) {
    SCOPED_TRACE(iv.empty() ? "sequence IV" : "tag IV");
    std::map<int64_t, std::string> cipher;
    const Key useIv = kOtherKey;
    for (int64_t n = 4; n <= 6; ++n)
      cipher[n] = OpensslEncrypt(Body(n, 5000), kKey, iv.empty() ? SequenceIV(n) : useIv);
    std::atomic<int> keyTries{0};
    Server srv([&](const std::string& t) -> Reply {
      if (t == "/index.m3u8") {
        return {200,
                Media(4, 6, 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1\"" + iv + "\n") + "#EXT-X-ENDLIST\n"};
      }
      if (t == "/keys/k1") {
        // The first key request fails: the segment's next try fetches it again.
        if (keyTries++ == 0) return {404, "no"};
        return {200, std::string(reinterpret_cast<const char*>(kKey.data()), 16)};
      }
      if (t.starts_with("/s")) return {200, cipher[std::stoll(t.substr(2))]};
      return {404, "no"};
    });
    KeepingDemuxer d;
    RunState state;
    const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
    EXPECT_EQ(Text(st), "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
    EXPECT_TRUE(d.All() == Body(4, 5000) + Body(5, 5000) + Body(6, 5000));
    EXPECT_EQ(srv.count("/keys/k1"), 2);
    EXPECT_EQ(srv.count("/s4.ts"), 2);
  }
}

TEST(Client, BadPaddingDropsTheKeyAndFailsTheSegment) {
  // The segment is encrypted with kKey while the server hands out kOtherKey, so decryption always
  // ends in invalid padding.
  const std::string cipher = OpensslEncrypt(Body(1, 4096), kKey, SequenceIV(1));
  Server srv([&](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, Media(1, 1, 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n")};
    if (t == "/k") return {200, std::string(reinterpret_cast<const char*>(kOtherKey.data()), 16)};
    return {200, cipher};
  });
  KeepingDemuxer d;
  RunState state;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_EQ(Text(st).rfind("hls segment 1: invalid padding", 0), 0u) << Text(st);
  // Bad padding drops the key, so each of the three tries fetches it anew; nothing reaches the
  // demuxer.
  EXPECT_EQ(srv.count("/k"), 3);  // fetched again for every try
  EXPECT_EQ(d.Count(), 0u);
}

TEST(Client, KeyErrorsAndMethods) {
  struct Case {
    std::string name;
    std::string keyTag;
    Reply key;
    std::string want;  // the start of the attempt's error
  };
  // SAMPLE-AES is refused before the segment is even requested. A key must be exactly 16 bytes,
  // and a failed key download or a tag without URI fails the segment. Every message names segment
  // 1.
  const std::vector<Case> cases = {
      {"sample-aes",
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/k\"\n",
       {200, std::string(16, 'k')},
       "hls segment 1: unsupported key method: SAMPLE-AES"},
      {"short key",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n",
       {200, std::string(15, 'k')},
       "hls segment 1: read encryption key: the key is 15 bytes, not 16"},
      {"long key",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n",
       {200, std::string(17, 'k')},
       "hls segment 1: read encryption key: the key is 17 bytes, not 16"},
      {"key missing",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n",
       {404, "no"},
       "hls segment 1: download encryption key: response: 404 Failed"},
      {"no uri",
       "#EXT-X-KEY:METHOD=AES-128\n",
       {200, std::string(16, 'k')},
       "hls segment 1: encryption url: key tag without URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](const std::string& t) -> Reply {
      if (t == "/index.m3u8") return {200, Media(1, 1, 1, c.keyTag)};
      if (t == "/k") return c.key;
      return {200, std::string(4096, 'x')};
    });
    KeepingDemuxer d;
    RunState state;
    const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
    EXPECT_EQ(Text(st).rfind(c.want, 0), 0u) << Text(st);
    EXPECT_EQ(d.Count(), 0u);
    if (c.name == "sample-aes") {
      EXPECT_EQ(srv.count("/s1.ts"), 0);
    }
  }
}

TEST(Client, BoundedBodies) {
  // The first answer of the first case below: these bytes sent over and over, with no #EXTM3U
  // among them.
  const std::string ts = std::string("\x47\x40\x00\x10", 4) + std::string(184, '\xff');
  struct Case {
    std::string name;
    Reply first;
    std::string want;
  };
  Reply endlessTs{200, ts};
  endlessTs.endless = true;
  Reply endlessText{200, "#EXTM3U\n" + std::string(4096, '#') + "\n"};
  endlessText.endless = true;
  // Both first answers are endless, so only checks in the client end the read: the missing #EXTM3U
  // tag in the first, the 1048576-byte playlist cap in the second.
  const std::vector<Case> cases = {
      {"transport stream marked as a playlist", endlessTs, "hls master playlist: extm3u tag not found"},
      {"endless text", endlessText, "hls master playlist: playlist longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv([&](const std::string&) { return c.first; });
    KeepingDemuxer d;
    RunState state;
    const Status st = RunAttempt({}, srv.url("/live#hls"), d, state);
    EXPECT_EQ(Text(st), c.want);
  }
  // A segment that declares more than the cap is refused before a byte of it is read.
  Server srv([](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, Media(1, 1)};
    Reply r{200, ""};
    // One byte over the cap is declared and then the body stalls. A client that waited for the
    // body would end on a deadline, so the "too large" error shows the refusal came from the head.
    r.declared = static_cast<int64_t>(pool::kMaxSegmentBytes) + 1;
    r.stall = true;
    return r;
  });
  KeepingDemuxer d;
  RunState state;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
  EXPECT_NE(Text(st).find("hls segment 1: response body too large"), std::string::npos) << Text(st);
}

// Five attempts share one RunState and one demuxer. The join takes 10..12, the next attempt only
// 13, and a third with nothing new delivers nothing. Renamed segments r10..r13 reuse delivered
// numbers, so the newest three, r11..r13, are taken. Numbering back at 0..2 restarts again, and
// all three are delivered.
TEST(Client, NewAttemptNeverDeliversASegmentTwiceButFollowsARestart) {
  std::atomic<int64_t> first{10}, last{12};
  std::atomic<bool> renamed{false};
  Server srv([&](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, Media(first, last, 1, "", renamed ? "r" : "s") + "#EXT-X-ENDLIST\n"};
    return {200, "body of " + t};
  });
  KeepingDemuxer d;
  RunState state;
  EXPECT_EQ(Text(RunAttempt({}, srv.url("/index.m3u8"), d, state)),
            "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  EXPECT_EQ(d.Count(), 3u);
  // The same playlist again, one segment further: only the new one.
  last = 13;
  EXPECT_EQ(Text(RunAttempt({}, srv.url("/index.m3u8"), d, state)),
            "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  ASSERT_EQ(d.Count(), 4u);
  EXPECT_EQ(d.chunks.back(), "body of /s13.ts");
  // Nothing new at all: nothing delivered.
  EXPECT_EQ(Text(RunAttempt({}, srv.url("/index.m3u8"), d, state)),
            "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  EXPECT_EQ(d.Count(), 4u);
  // The source restarted with fresh names for the same numbers: taken from its live edge.
  renamed = true;
  EXPECT_EQ(Text(RunAttempt({}, srv.url("/index.m3u8"), d, state)),
            "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  ASSERT_EQ(d.Count(), 7u);
  EXPECT_EQ(d.chunks.back(), "body of /r13.ts");
  // It restarted its numbering from 0: followed too.
  first = 0;
  last = 2;
  EXPECT_EQ(Text(RunAttempt({}, srv.url("/index.m3u8"), d, state)),
            "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  ASSERT_EQ(d.Count(), 10u);
  EXPECT_EQ(d.chunks.back(), "body of /r2.ts");
  EXPECT_EQ(state.lastDelivered, 2);
}

TEST(Client, AttemptEndStopsTheDownloadTask) {
  // The demuxer fails while the download task waits on a full queue or a stalled request.
  Server srv([](const std::string& t) -> Reply {
    if (t == "/index.m3u8") return {200, Media(1, 20)};
    if (t == "/s20.ts") {
      Reply r{200, "x"};
      r.stall = true;
      return r;
    }
    return {200, Body(1)};
  });
  {
    KeepingDemuxer d;
    // The first Demux call fails while the download task may be blocked on a full queue. Start
    // must still end that task before it returns.
    d.failAfter = 1;
    RunState state;
    const Status st = RunAttempt({}, srv.url("/index.m3u8"), d, state);
    EXPECT_EQ(Text(st), "hls input: mpegts demux: demuxer gave up");
  }
  // Cancelled while the last segment's request hangs: Start returns at once, the task gone.
  KeepingDemuxer d;
  RunState state;
  std::stop_source run;
  Status st;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    st = RunAttempt(run.get_token(), srv.url("/index.m3u8"), d, state);
    done = true;
  });
  // Joining 1..20 takes 18..20. 18 and 19 reach the demuxer and s20.ts hangs after its head, so
  // the stop comes mid-request.
  ASSERT_TRUE(base::testing::WaitFor([&] { return srv.count("/s20.ts") == 1 && d.Count() == 2; }));
  run.request_stop();
  ASSERT_TRUE(base::testing::WaitFor([&] { return done.load(); }, 5s));
  t.join();
  // A stop ends the attempt with a Cancelled error, not the error of the interrupted request.
  EXPECT_TRUE(!st.ok() && st.error().Is(ErrorKind::kCancelled)) << Text(st);
}

// A pacing clock that never waits, so the real demuxer runs at full speed.
class NoWait final : public transport::timing::PacingClock {
 public:
  // Sleep returns at once and reports false only once stopped, so the real demuxer's pacing never
  // waits for real time.
  TimePoint Now() override { return Clock::now(); }
  bool Sleep(std::chrono::nanoseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

TEST(Client, RealDemuxerGetsFramesFromEncryptedSegments) {
  std::ifstream f(std::string(VEXA_SOURCE_DIR) + "/testdata/h264_aac.ts", std::ios::binary);
  const std::string media{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_GT(media.size(), 188u * 100) << "fixture missing: run scripts/make-fixtures.sh";
  // Three segments cut on packet boundaries.
  const size_t third = media.size() / 188 / 3 * 188;
  std::vector<std::string> cipher;
  for (int i = 0; i < 3; ++i) {
    const std::string part = i < 2 ? media.substr(i * third, third) : media.substr(2 * third);
    // Media(0, 2) starts the numbering at 0, so each part's IV is its index.
    cipher.push_back(OpensslEncrypt(part, kKey, SequenceIV(i)));
  }
  Server srv([&](const std::string& t) -> Reply {
    if (t == "/index.m3u8") {
      return {200, Media(0, 2, 2, "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n") + "#EXT-X-ENDLIST\n"};
    }
    if (t == "/k.key") return {200, std::string(reinterpret_cast<const char*>(kKey.data()), 16)};
    // "/2.ts".substr(2) would fail, so the target must be "/s2.ts": the substring is "2.ts", and
    // stoi stops at the dot.
    return {200, cipher[static_cast<size_t>(std::stoi(t.substr(2)))]};
  });
  NoWait clock;
  auto out = std::make_shared<stream::OutputWriter>();
  auto sink = std::make_shared<testing::RecordingSink>();
  out->Set(sink);
  auto demuxer = input::MpegtsDemuxerFactory(clock)("hls test", out);
  RunState state;
  const Status st = RunAttempt({}, srv.url("/index.m3u8"), *demuxer, state, out);
  EXPECT_EQ(Text(st), "hls media playlist: playlist ended (#EXT-X-ENDLIST)");
  // The total equals the file's size, so padding was removed exactly and all three segments
  // arrived in full.
  EXPECT_EQ(out->ReadTotalBytes.load(), media.size());
  EXPECT_GT(sink->FrameCount(), 20u);
  demuxer.reset();
}

}  // namespace
}  // namespace vexa::receiver::http::hls
