// The viewer routes, answered by a real web application without a socket: master playlists
// with their readiness, session and authorization checks, media playlists and segments, the
// access routes, and the file-name forms.

#include "core/ott/handlers.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/testing/testing.h"
#include "core/ott/authorizer/securetoken.h"
#include "core/ott/manager.h"
#include "core/ott/testing_test.h"

namespace vexa::core::ott {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using testing::Body;
using testing::DummyReceiver;
using testing::Edit;
using testing::Feed;
using testing::Header;
using testing::MakeChannel;
using testing::Request;

// Each case is a path, whether it is a master file name at all, and the start and duration texts
// expected from it. Relative forms give the seconds back with a minus sign ("timeshift_rel-3600"
// gives "-3600"), and the absolute form gives the Unix time as written. In "video-600-120-extra"
// the text after the duration is ignored. A lone number ("video-123") or an empty number is not a
// master name.
TEST(FileNamePath, SplitsTheTimesOutOfTheName) {
  struct Case {
    const char* path;
    bool ok;
    const char* start;
    const char* duration;
  } cases[] = {
      {"/g/video.m3u8", true, "", ""},
      {"/g/mono.m3u8", true, "", ""},
      {"/g/timeshift_rel-3600.m3u8", true, "-3600", ""},
      {"/g/timeshift_abs-1700000000.m3u8", true, "1700000000", ""},
      {"/g/video-timeshift_rel-3600.m3u8", true, "-3600", ""},
      {"/g/mono-timeshift_rel-60.m3u8", true, "-60", ""},
      {"/g/video-600-now.m3u8", true, "-600", ""},
      {"/g/video-600-120.m3u8", true, "-600", "120"},
      {"/g/video-600-120-extra.m3u8", true, "-600", "120"},
      {"/g/video-123.m3u8", false, "", ""},
      {"/g/video-timeshift_rel.m3u8", false, "", ""},
      {"/g/video-timeshift_rel-.m3u8", false, "", ""},
      {"/g/video--120.m3u8", false, "", ""},
      {"/g/video-600-.m3u8", false, "", ""},
      {"/g/video.ts", false, "", ""},
      {"/g/video", false, "", ""},
  };
  for (const Case& c : cases) {
    auto t = splitFileNamePath(c.path);
    // ASSERT returns from the whole test on a wrong verdict, so the cases after it are not
    // checked; the reads of `t` below need the verdict to be right.
    ASSERT_EQ(t.has_value(), c.ok) << c.path;
    if (!t) continue;
    EXPECT_EQ(t->start, c.start) << c.path;
    EXPECT_EQ(t->duration, c.duration) << c.path;
  }
}

// White space around the number is trimmed and one leading plus is taken. INT64_MAX is the largest
// accepted value; one more is refused rather than wrapped. Suffixes, double signs and hexadecimal
// are refused too.
TEST(TimeValue, IsADecimalSixtyFourBitInteger) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"30", 30},
      {" -300\t", -300},
      {"+15", 15},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"now", std::nullopt},
      {"12s", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(getTimeValueString(c.text), c.value) << c.text;
}

// One manager per test, with a dummy receiver named "live" that feeds three channels. "grp/hd"
// runs under group "grp". "grp/sd" is built with `false` and has no routes later. "nogroup" has no
// group part in its name.
class ViewerRoutes : public ::testing::Test {
 protected:
  // Only the receivers start here; channels and routes wait for Start, so a test can Edit the
  // configuration in between.
  void SetUp() override {
    Config c;
    c.hlsaccess = testing::DefaultHls();
    c.receivers["live"] = DummyReceiver();
    c.channels["grp/hd"] = MakeChannel("live");
    c.channels["grp/sd"] = MakeChannel("live", false);
    c.channels["nogroup"] = MakeChannel("live");
    m = std::make_shared<Manager>(std::move(c));
    m->StartReceivers();
  }
  // The manager is stopped before the receivers it reads from, the reverse of SetUp.
  void TearDown() override {
    m->Stop();
    m->StopReceivers();
  }
  // Starts the channels and builds the route table from what runs.
  void Start() {
    m->InitializeChannels({});
    app = server::web::App::New();
    // Settings read when the routes are built, such as the trusted edges variable in EdgeRoutes,
    // must be in place before Start is called.
    m->RegisterOttHandlers(*app);
  }
  // Only valid after Start, while grp/hd runs; the result of ActiveChannel is dereferenced without
  // a check.
  channel::Variant& Hd() { return *m->ActiveChannel("grp/hd")->variant; }

  // The first URI of a playlist that matches `pattern`.
  static std::string FindUri(const std::string& playlist, const std::string& pattern) {
    std::smatch match;
    // An empty result makes the callers' ASSERT_FALSE(uri.empty()) fail with the body printed, and
    // does not crash the test.
    if (!std::regex_search(playlist, match, std::regex(pattern))) return "";
    return match.str(0);
  }
  // The path part of an absolute URI.
  static std::string PathOf(const std::string& uri) {
    auto scheme = uri.find("://");
    return uri.substr(uri.find('/', scheme + 3));
  }

  std::shared_ptr<Manager> m;
  // Rebuilt on every Start, so a test that calls SetUp and Start again gets a fresh route table.
  std::shared_ptr<server::web::App> app;
};

TEST_F(ViewerRoutes, MasterWaitsUntilTheChannelIsLiveReady) {
  Start();
  // No segment exists yet, so the master is refused with 425.
  auto early = Request(*app, "/grp/index.m3u8");
  EXPECT_EQ(early.status, 425);
  // The refusal is not to be kept by a cache, since the same request succeeds once the channel is
  // ready.
  EXPECT_EQ(Header(early, "Cache-Control"), "no-store");
  Feed(Hd(), 3);
  // Segments exist, but too few to go live; a start in the past can already play.
  EXPECT_EQ(Request(*app, "/grp/index.m3u8").status, 425);
  EXPECT_EQ(Request(*app, "/grp/video.m3u8").status, 425);
  // A start in the past needs only archived segments, not live readiness, so it plays with three.
  // The query form and the file-name form agree on this.
  EXPECT_EQ(Request(*app, "/grp/index.m3u8?start=-30").status, 200);
  EXPECT_EQ(Request(*app, "/grp/timeshift_rel-30.m3u8").status, 200);
  // Five segments in all is enough for live play.
  Feed(Hd(), 2);
  auto res = Request(*app, "/grp/index.m3u8");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "Content-Type"), "application/vnd.apple.mpegURL");
  EXPECT_EQ(Header(res, "Cache-Control"), "private, no-cache");
  // Every URI is absolute and built from the request's origin. With no Host given, the Request
  // helper's default host supplies "viewer.example:8200".
  EXPECT_NE(res.body.find("http://viewer.example:8200/grp/hd/"), std::string::npos) << res.body;
}

TEST_F(ViewerRoutes, EveryMasterFormOpensASession) {
  Start();
  Feed(Hd(), 6);
  struct Case {
    const char* target;
    bool timeshift;
  } cases[] = {
      {"/grp/index.m3u8", false},
      {"/grp/video.m3u8", false},
      {"/grp/mono.m3u8", false},
      {"/grp/timeshift_rel-300.m3u8", true},
      {"/grp/video-timeshift_rel-300.m3u8", true},
      {"/grp/video-300-now.m3u8", true},
      {"/grp/index.m3u8?start=-300", true},
      {"/grp/index.m3u8?start=4102444800", false},  // in the future: live
  };
  for (const Case& c : cases) {
    auto res = Request(*app, c.target);
    ASSERT_EQ(res.status, 200) << c.target;
    std::string uri = FindUri(res.body, "http://viewer\\.example:8200/grp/hd/[0-9a-f]{8}\\.m3u8");
    ASSERT_FALSE(uri.empty()) << c.target << "\n" << res.body;
    // A media playlist URI ends in eight hex digits and ".m3u8", 13 characters in all, so the
    // session id is the 8 characters that start 13 from the end.
    uint32_t id = static_cast<uint32_t>(std::stoul(uri.substr(uri.size() - 13, 8), nullptr, 16));
    auto session = m->Sessions()->GetSession(id);
    ASSERT_TRUE(session) << c.target;
    EXPECT_EQ(session->ChannelId, "grp") << c.target;
    // The session keeps the viewer's address, which here is the Request helper's default peer.
    EXPECT_EQ(session->Ip, "127.0.0.1") << c.target;
    // Only sessions that start in the past carry an Hls state. A start in the future is answered
    // as live and has none.
    EXPECT_EQ(session->Hls() != nullptr, c.timeshift) << c.target;
    if (c.timeshift) {
      // The session starts about 300 seconds before it was created. The one-second margin on each
      // side allows for the clock moving during the request.
      auto back = session->Created - session->Hls()->StartTime;
      EXPECT_GE(back, 299s) << c.target;
      EXPECT_LE(back, 301s) << c.target;
    }
  }
  // A malformed master file name is a bad request, not an unknown route.
  EXPECT_EQ(Request(*app, "/grp/video-123.m3u8").status, 400);
  EXPECT_EQ(Request(*app, "/grp/video-timeshift_rel.m3u8").status, 400);
}

TEST_F(ViewerRoutes, FarOffTimesAreAnsweredWithoutOverflow) {
  // The VOD-access name "range" gives the route /grp/hd/range.m3u8.
  Edit(*m, [&](Config& c) { c.hlsaccess->vod_access = "range"; });
  Start();
  Feed(Hd(), 6);
  struct Case {
    const char* target;
    int status;
    int media;  // the session's media playlist; 0 when there is none
  } cases[] = {
      // A session that starts long before anything was kept has no media playlist to give.
      {"/grp/index.m3u8?start=-999999999999", 200, 400},
      {"/grp/index.m3u8?start=-9223372036854775808&duration=9223372036854775807", 200, 400},
      {"/grp/index.m3u8?start=9223372036854775807", 200, 200},  // the future: live
      {"/grp/timeshift_rel-99999999999999.m3u8", 200, 400},
      {"/grp/timeshift_abs--9223372036854775808.m3u8", 200, 400},
      {"/grp/video-99999999999-99999999999.m3u8", 200, 400},
      {"/grp/hd/range.m3u8?start=-9223372036854775808&duration=9223372036854775807", 400, 0},
      {"/grp/hd/range.m3u8?start=9223372036854775807&duration=-9223372036854775808", 400, 0},
  };
  for (const Case& c : cases) {
    auto res = Request(*app, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    // Refused answers have no master body to follow, and the range cases have no session playlist
    // to fetch.
    if (c.media == 0 || res.status != 200) continue;
    // The session's media playlist is built from the far-off position too.
    std::string uri = FindUri(res.body, "http://[^\\s]*\\.m3u8");
    ASSERT_FALSE(uri.empty()) << c.target << "\n" << res.body;
    auto media = Request(*app, PathOf(uri));
    EXPECT_EQ(media.status, c.media) << c.target << ": " << media.body;
    if (c.media == 200) {
      EXPECT_NE(media.body.find("#EXTINF:"), std::string::npos) << c.target << ": " << media.body;
    }
  }
}

TEST_F(ViewerRoutes, ForwardedSchemeAndHostStartEveryUri) {
  Start();
  Feed(Hd(), 6);
  // Host names the server's own address, but the forwarded scheme and host must win in every URI,
  // as getOrigin trusts them.
  auto res = Request(
      *app, "/grp/index.m3u8",
      {{"Host", "10.0.0.5:8200"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "cdn.example"}});
  ASSERT_EQ(res.status, 200);
  std::string uri = FindUri(res.body, "https://cdn\\.example/grp/hd/[0-9a-f]{8}\\.m3u8");
  ASSERT_FALSE(uri.empty()) << res.body;
  // The media playlist's segment URIs are built from this request's own headers, not the master's,
  // so the same forwarding headers are sent again.
  auto media = Request(
      *app, PathOf(uri),
      {{"Host", "10.0.0.5:8200"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "cdn.example"}});
  ASSERT_EQ(media.status, 200);
  EXPECT_NE(media.body.find("https://cdn.example/grp/hd/"), std::string::npos) << media.body;
  // The inner address must not leak into the playlist.
  EXPECT_EQ(media.body.find("10.0.0.5"), std::string::npos) << media.body;
}

TEST_F(ViewerRoutes, MediaPlaylistAndSegmentsFollowTheSession) {
  Start();
  Feed(Hd(), 6);
  auto master = Request(*app, "/grp/index.m3u8");
  std::string media_path = PathOf(FindUri(master.body, "http://[^\\s]*\\.m3u8"));
  auto media = Request(*app, media_path);
  ASSERT_EQ(media.status, 200);
  EXPECT_EQ(Header(media, "Content-Type"), "application/vnd.apple.mpegURL");
  // The media playlist carries Last-Modified.
  EXPECT_FALSE(Header(media, "Last-Modified").empty());
  std::string seg_uri = FindUri(media.body, "http://[^\\s]*\\.ts");
  ASSERT_FALSE(seg_uri.empty()) << media.body;

  auto seg = Request(*app, PathOf(seg_uri));
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(Header(seg, "Content-Type"), "video/mp2t");
  ASSERT_TRUE(seg.stream) << "segments are streamed, not copied into the answer";
  std::string body = Body(seg);
  // A segment from Feed is ten 188-byte transport packets.
  EXPECT_EQ(body.size(), 10u * 188);
  // 0x47 is the MPEG transport stream sync byte that opens every packet.
  EXPECT_EQ(body[0], '\x47');

  // The fetch was recorded in the session.
  uint32_t id = static_cast<uint32_t>(std::stoul(media_path.substr(media_path.size() - 13, 8), nullptr, 16));
  // The segment name is the path without "/grp/hd/" (8 characters) and ".ts" (3), which is the
  // form SplitName takes.
  auto split = Hd().SplitName(PathOf(seg_uri).substr(
      std::string("/grp/hd/").size(), PathOf(seg_uri).size() - std::string("/grp/hd/").size() - 3));
  ASSERT_TRUE(split);
  // Fetching a segment moves the session's sequence to that segment's sequence.
  EXPECT_EQ(m->Sessions()->GetSession(id)->Sequence(), split->sequence);
}

TEST_F(ViewerRoutes, BadAndUnknownNamesGetTheirOwnAnswers) {
  Start();
  Feed(Hd(), 6);
  // A well-formed eight-digit id that no session holds. Its upper 16 bits come from the clock
  // 30000 seconds ahead and its lower 16 bits are 1, so a well-formed but unknown id gets 404
  // rather than 400.
  uint32_t never = (static_cast<uint32_t>((std::time(nullptr) + 30000) & 0xFFFF) << 16) | 1;
  char never_name[16];
  // "%08x" writes exactly eight zero-padded lowercase hex digits; the 16-byte buffer has room for
  // them and the terminating NUL.
  std::snprintf(never_name, sizeof never_name, "%08x", never);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/grp/hd/" + std::string(never_name) + ".m3u8", 404},
      {"/grp/hd/xyz.m3u8", 400},
      {"/grp/hd/123456789.m3u8", 400},  // more than 32 bits
      {"/grp/hd/noextension", 400},
      {"/grp/hd/5-1-2.mp4", 400},
      {"/grp/sd/index.m3u8", 404},  // a channel that does not run has no routes
      {"/nogroup/index.m3u8", 404},
  };
  // Malformed names (not hex, more than eight digits, no extension, an unknown extension) get 400.
  // Channels and groups without routes get 404.
  for (const Case& c : cases) EXPECT_EQ(Request(*app, c.target).status, c.status) << c.target;

  // A segment name this variant never issued: one null packet, not an error.
  auto null = Request(*app, "/grp/hd/1-2-3.ts");
  EXPECT_EQ(null.status, 200);
  EXPECT_EQ(Header(null, "Content-Type"), "video/mp2t");
  // A transport null packet: sync byte 0x47, PID 0x1FFF across bytes 1 and 2, and 0x10 in byte 3
  // (payload only, continuity 0). Every other byte is 0xFF stuffing.
  std::string expected(188, '\xFF');
  expected[0] = '\x47';
  expected[1] = '\x1F';
  expected[3] = '\x10';
  EXPECT_EQ(Body(null), expected);
}

TEST_F(ViewerRoutes, AViewerThatLeavesMidSegmentReleasesIt) {
  Start();
  Feed(Hd(), 5, 5000);  // three pool blocks per segment
  auto master = Request(*app, "/grp/index.m3u8");
  auto media = Request(*app, PathOf(FindUri(master.body, "http://[^\\s]*\\.m3u8")));
  std::string seg_path = PathOf(FindUri(media.body, "http://[^\\s]*\\.ts"));
  // The segment name is the path without its 8-character directory prefix and 3-character
  // extension.
  std::string name = seg_path.substr(8, seg_path.size() - 8 - 3);

  auto seg = Request(*app, seg_path);
  ASSERT_TRUE(seg.stream);
  // Reading the first chunk puts the copy under way while the rest of the segment remains to be
  // sent.
  auto first = seg.stream->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  // While the copy is under way the segment cannot be recycled.
  auto probe = Hd().GetSegment(name);
  ASSERT_TRUE(probe);
  auto* segment = dynamic_cast<channel::segment::Segment*>(probe->sender.get());
  ASSERT_NE(segment, nullptr);
  (void)probe->sender->Close();
  EXPECT_TRUE(segment->Busy());
  // Dropping the unfinished stream must release the segment, or it could never be recycled.
  seg.stream.reset();  // the connection went away
  EXPECT_FALSE(segment->Busy());
}

TEST_F(ViewerRoutes, StoppedChannelIsGone) {
  Start();
  Feed(Hd(), 6);
  auto master = Request(*app, "/grp/index.m3u8");
  std::string media_path = PathOf(FindUri(master.body, "http://[^\\s]*\\.m3u8"));
  auto inst = m->ActiveChannel("grp/hd");
  ASSERT_TRUE(inst);
  // The routes built at Start remain, but once the channel is stopped they answer 410, for
  // playlists and segment names alike.
  m->StopChannel("grp/hd");
  EXPECT_EQ(Request(*app, media_path).status, 410);
  EXPECT_EQ(Request(*app, "/grp/hd/1-2-3.ts").status, 410);
}

TEST_F(ViewerRoutes, AccessRoutesNeedNoSession) {
  // The media-access name "live" gives /grp/hd/live.m3u8 and the VOD-access name "range" gives
  // /grp/hd/range.m3u8. Neither needs a master or a session.
  Edit(*m, [&](Config& c) { c.hlsaccess->media_access = "live"; });
  Edit(*m, [&](Config& c) { c.hlsaccess->vod_access = "range"; });
  Start();
  Feed(Hd(), 6);
  auto live = Request(*app, "/grp/hd/live.m3u8");
  ASSERT_EQ(live.status, 200);
  EXPECT_NE(live.body.find("#EXT-X-MEDIA-SEQUENCE:"), std::string::npos) << live.body;
  EXPECT_NE(live.body.find(".ts"), std::string::npos) << live.body;
  // The range route needs both start and duration; either one alone is a bad request.
  EXPECT_EQ(Request(*app, "/grp/hd/range.m3u8?duration=60").status, 400);
  EXPECT_EQ(Request(*app, "/grp/hd/range.m3u8?start=-60").status, 400);
  // Without an archive there is no range to list.
  EXPECT_EQ(Request(*app, "/grp/hd/range.m3u8?start=-60&duration=30").status, 400);
}

TEST_F(ViewerRoutes, GroupAuthorizerDecidesTheMaster) {
  authorizer::Auth lan;
  ASSERT_TRUE(
      json::Decode(
          R"({"ip": ["deny 127.0.0.1", "allow 10.0.0.0/8"], "securetoken": "k3y", "default": "deny"})", lan)
          .ok());
  Edit(*m, [&](Config& c) { c.authorizers["lan"] = lan; });
  Edit(*m, [&](Config& c) { c.channels["grp/hd"].authorizer = "lan"; });
  Edit(*m, [&](Config& c) { c.channels["other/hd"] = MakeChannel("live"); });
  // A channel naming an authorizer that is not configured refuses every viewer rather than letting
  // them through.
  Edit(*m, [&](Config& c) { c.channels["other/hd"].authorizer = "missing"; });
  Start();
  Feed(Hd(), 6);
  Feed(*m->ActiveChannel("other/hd")->variant, 6);

  auto now = std::chrono::system_clock::now();
  // A token bound to the master path and to one viewer address, valid from a minute ago to a
  // minute ahead. A second token is signed for another path.
  std::string token = authorizer::Generate("k3y", "/grp/index.m3u8", "192.0.2.9", now - 60s, now + 60s);
  std::string wrong_path = authorizer::Generate("k3y", "/grp/video.m3u8", "192.0.2.9", now - 60s, now + 60s);
  struct Case {
    std::string target;
    std::string ip;
    int status;
  } cases[] = {
      {"/grp/index.m3u8", "127.0.0.1", 403},
      {"/grp/index.m3u8", "10.1.2.3", 200},
      {"/grp/index.m3u8", "::ffff:10.1.2.3", 200},  // a dual-stack listener's IPv4 peer
      {"/grp/index.m3u8", "192.0.2.9", 403},        // no rule, no token: the default
      {"/grp/index.m3u8?token=" + token, "192.0.2.9", 200},
      {"/grp/index.m3u8?token=" + token, "192.0.2.10", 403},
      {"/grp/index.m3u8?token=" + wrong_path, "192.0.2.9", 403},
      {"/other/index.m3u8", "10.1.2.3", 403},  // an authorizer that does not exist
  };
  for (const Case& c : cases) {
    // The fourth argument of Request is the peer address the viewer appears to come from.
    EXPECT_EQ(Request(*app, c.target, {}, c.ip).status, c.status) << c.target << " from " << c.ip;
  }
}

TEST_F(ViewerRoutes, GroupAuthorizerGuardsTheAccessNames) {
  authorizer::Auth lan, remote;
  ASSERT_TRUE(
      json::Decode(
          R"({"ip": ["deny 127.0.0.1", "allow 10.0.0.0/8"], "securetoken": "k3y", "default": "deny"})", lan)
          .ok());
  // A back end that cannot be reached: its default decides, on a worker thread.
  ASSERT_TRUE(json::Decode(R"({"backend": ["http://127.0.0.1:1/check"], "default": "deny"})", remote).ok());
  Edit(*m, [&](Config& c) {
    c.hlsaccess->media_access = "live";
    c.hlsaccess->vod_access = "range";
    c.authorizers["lan"] = lan;
    c.authorizers["remote"] = remote;
    c.channels["grp/hd"].authorizer = "lan";
    c.channels["far/hd"] = MakeChannel("live");
    c.channels["far/hd"].authorizer = "remote";
    c.channels["open/hd"] = MakeChannel("live");
  });
  Start();
  Feed(Hd(), 6);
  Feed(*m->ActiveChannel("far/hd")->variant, 6);
  Feed(*m->ActiveChannel("open/hd")->variant, 6);

  auto now = std::chrono::system_clock::now();
  auto token = [&](const char* path, const char* ip) {
    return authorizer::Generate("k3y", path, ip, now - 60s, now + 60s);
  };
  // One token per path. Each admits only the path it was signed for, as the live, range and master
  // cross-checks below show.
  const std::string live = token("/grp/hd/live.m3u8", "192.0.2.9");
  const std::string range = token("/grp/hd/range.m3u8", "192.0.2.9");
  const std::string master = token("/grp/index.m3u8", "192.0.2.9");
  // The range route has no archive to list here: 400 is its own answer to an admitted viewer.
  struct Case {
    std::string target;
    std::string ip;
    int status;
  } cases[] = {
      {"/grp/hd/live.m3u8", "127.0.0.1", 403},
      {"/grp/hd/live.m3u8", "10.1.2.3", 200},
      {"/grp/hd/live.m3u8", "192.0.2.9", 403},  // no rule, no token: the default
      {"/grp/hd/live.m3u8?token=" + live, "192.0.2.9", 200},
      {"/grp/hd/live.m3u8?token=" + live, "192.0.2.10", 403},
      {"/grp/hd/live.m3u8?token=" + master, "192.0.2.9", 403},  // signed for another path
      {"/grp/hd/range.m3u8?start=-60&duration=30", "127.0.0.1", 403},
      {"/grp/hd/range.m3u8?start=-60&duration=30", "10.1.2.3", 400},
      {"/grp/hd/range.m3u8?start=-60&duration=30", "192.0.2.9", 403},
      {"/grp/hd/range.m3u8?start=-60&duration=30&token=" + range, "192.0.2.9", 400},
      {"/grp/hd/range.m3u8?start=-60&duration=30&token=" + live, "192.0.2.9", 403},
      {"/far/hd/live.m3u8", "10.1.2.3", 403},
      {"/far/hd/range.m3u8?start=-60&duration=30", "10.1.2.3", 403},
      {"/open/hd/live.m3u8", "127.0.0.1", 200},  // no authorizer: open as before
      {"/open/hd/range.m3u8?start=-60&duration=30", "127.0.0.1", 400},
  };
  // An admitted live answer must list segments, not just be a 200.
  for (const Case& c : cases) {
    auto res = Request(*app, c.target, {}, c.ip);
    EXPECT_EQ(res.status, c.status) << c.target << " from " << c.ip;
    if (c.status == 200) {
      EXPECT_NE(res.body.find("#EXTINF:"), std::string::npos) << res.body;
    }
  }
  // Deciding an access request opens no session.
  EXPECT_EQ(m->Sessions()->Size(), 0u);
}

TEST_F(ViewerRoutes, ShortMemoryRefusesNewViewersButServesSegments) {
  Start();
  Feed(Hd(), 6);
  auto master = Request(*app, "/grp/index.m3u8");
  auto media = Request(*app, PathOf(FindUri(master.body, "http://[^\\s]*\\.m3u8")));
  std::string seg_path = PathOf(FindUri(media.body, "http://[^\\s]*\\.ts"));
  // Reports 400 MiB of free memory, which the manager treats as too little to admit a new viewer
  // (429). Segments of existing viewers are still served, with a logged complaint.
  m->SetMemoryReader([] { return Result<uint64_t>(uint64_t(400) << 20); });
  LogCapture logs(true);
  EXPECT_EQ(Request(*app, "/grp/index.m3u8").status, 429);
  EXPECT_TRUE(logs.Has("Error create new connection: Free memory")) << logs.All();
  auto seg = Request(*app, seg_path);
  // The segment is served in full despite the memory report.
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(Body(seg).size(), 10u * 188);
  EXPECT_TRUE(logs.Has("Error segment handler : Not Enough Memory, Free memory")) << logs.All();
}

TEST_F(ViewerRoutes, DisabledHlsLeavesOnlyTheMonitor) {
  // With HLS disabled, only the hardware monitor route is registered; the master and segment
  // routes answer 404.
  Edit(*m, [&](Config& c) { c.disable_hls = true; });
  Start();
  Feed(Hd(), 6);
  auto hw = Request(*app, "/hwinfo");
  EXPECT_EQ(hw.status, 200);
  EXPECT_NE(Body(hw).find("Vexa Hardware Monitor"), std::string::npos);
  EXPECT_EQ(Request(*app, "/grp/index.m3u8").status, 404);
  EXPECT_EQ(Request(*app, "/grp/hd/1-2-3.ts").status, 404);
}

// The session id of the first media playlist URI of a master answer.
uint32_t SessionOf(const std::string& master) {
  std::smatch m;
  // Captures the eight hex digits before ".m3u8" of the first match. A result of 0 means none, and
  // the callers assert against it.
  if (!std::regex_search(master, m, std::regex("/([0-9a-f]{8})\\.m3u8"))) return 0;
  return static_cast<uint32_t>(std::stoul(m.str(1), nullptr, 16));
}

const std::string& NullPacket() {
  // The same null packet as in BadAndUnknownNamesGetTheirOwnAnswers, built once on first use.
  static const std::string p = [] {
    std::string s(188, '\xFF');
    s[0] = '\x47';
    s[1] = '\x1F';
    s[3] = '\x10';
    return s;
  }();
  return p;
}

TEST_F(ViewerRoutes, ASessionOpensNothingOfAnotherGroup) {
  Edit(*m, [&](Config& c) { c.channels["news/hd"] = MakeChannel("live"); });
  Start();
  Feed(Hd(), 6);
  channel::Variant& news = *m->ActiveChannel("news/hd")->variant;
  Feed(news, 6);
  uint32_t grp = SessionOf(Request(*app, "/grp/index.m3u8").body);
  ASSERT_NE(grp, 0u);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", grp);

  // Its own group's playlist and segments play; the other group's refuse it like a stranger.
  EXPECT_EQ(Request(*app, "/grp/hd/" + std::string(hex) + ".m3u8").status, 200);
  // A grp session asking for a news playlist is treated like an unknown id: 404.
  EXPECT_EQ(Request(*app, "/news/hd/" + std::string(hex) + ".m3u8").status, 404);
  // A name five segments ahead that the grp variant makes for this session plays in full.
  auto own = Request(*app, "/grp/hd/" + Hd().MakeName(Hd().Sequence() + 5, grp) + ".ts");
  EXPECT_EQ(Body(own).size(), 10u * 188);
  // A name the other variant itself made for this session (as its playlist would have listed it).
  auto foreign = Request(*app, "/news/hd/" + news.MakeName(news.Sequence() + 5, grp) + ".ts");
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(Body(foreign), NullPacket());
  // The refused fetch was not recorded in the session.
  EXPECT_EQ(m->Sessions()->GetSession(grp)->Sequence(), Hd().Sequence() + 5);
}

TEST_F(ViewerRoutes, SegmentsGoOnlyToLiveSessionsOrConfiguredAccessNames) {
  struct Case {
    const char* name;
    bool media_access;
    bool vod_access;
    bool sessionless_plays;
  };
  const Case cases[] = {
      {"no access names", false, false, false},
      {"media access", true, false, true},
      {"vod access", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits must come before Start, since the route table and its access names are built there.
    if (c.media_access) Edit(*m, [&](Config& cfg) { cfg.hlsaccess->media_access = "live"; });
    if (c.vod_access) Edit(*m, [&](Config& cfg) { cfg.hlsaccess->vod_access = "range"; });
    Start();
    Feed(Hd(), 6);
    uint32_t id = SessionOf(Request(*app, "/grp/index.m3u8").body);
    ASSERT_NE(id, 0u);
    // The same sequence number is used for every name, so only the session part differs between
    // the fetches.
    const int64_t n = Hd().Sequence() + 2;
    auto get = [&](uint32_t session) {
      auto res = Request(*app, "/grp/hd/" + Hd().MakeName(n, session) + ".ts");
      EXPECT_EQ(res.status, 200);
      return Body(res);
    };
    EXPECT_EQ(get(id).size(), 10u * 188) << "the viewer's own session";
    // Flipping the lowest bit gives an id this fresh manager never opened, which must get the null
    // packet.
    EXPECT_EQ(get(id ^ 0x1), NullPacket()) << "a session that was never opened";
    // Session 0 names play only when an access name is configured, because only then do the access
    // playlists issue such names.
    EXPECT_EQ(get(0).size() == 10u * 188, c.sessionless_plays) << "a sessionless name";
    if (!c.sessionless_plays) {
      EXPECT_EQ(get(0), NullPacket());
    }
    // Once the session is gone its names play no more.
    m->Sessions()->RemoveSession(id);
    EXPECT_EQ(get(id), NullPacket()) << "a removed session";
    // A fresh manager for the next case (the fixture's own tear-down stops the last one).
    TearDown();
    SetUp();
  }
}

TEST_F(ViewerRoutes, RefusedViewersKeepNoSession) {
  // An authorizer that denies 127.0.0.1 outright, and one whose back end cannot be reached (so
  // its default, deny, decides on a worker thread).
  authorizer::Auth lan, remote;
  ASSERT_TRUE(json::Decode(R"({"ip": ["deny 127.0.0.1", "allow any"]})", lan).ok());
  ASSERT_TRUE(json::Decode(R"({"backend": ["http://127.0.0.1:1/check"], "default": "deny"})", remote).ok());
  Edit(*m, [&](Config& c) {
    c.authorizers["lan"] = lan;
    c.authorizers["remote"] = remote;
  });
  Edit(*m, [&](Config& c) { c.channels["grp/hd"].authorizer = "lan"; });
  Edit(*m, [&](Config& c) { c.channels["far/hd"] = MakeChannel("live"); });
  Edit(*m, [&](Config& c) { c.channels["far/hd"].authorizer = "remote"; });
  Start();
  // A master refused for readiness is refused before any session is made.
  EXPECT_EQ(Request(*app, "/grp/index.m3u8").status, 425);  // not ready: no session either
  Feed(Hd(), 6);
  Feed(*m->ActiveChannel("far/hd")->variant, 6);
  EXPECT_EQ(Request(*app, "/grp/index.m3u8").status, 403);
  EXPECT_EQ(Request(*app, "/far/index.m3u8").status, 403);
  // Neither the local denial nor the worker thread's default left a session behind.
  EXPECT_EQ(m->Sessions()->Size(), 0u);
  // An admitted viewer keeps its session.
  EXPECT_EQ(Request(*app, "/grp/index.m3u8", {}, "10.1.2.3").status, 200);
  EXPECT_EQ(m->Sessions()->Size(), 1u);
}

TEST_F(ViewerRoutes, AFloodOfMastersFromOneAddressIsRefused) {
  Start();
  Feed(Hd(), 6);
  int ok = 0, refused = 0;
  std::string text;
  // Forty requests past the per-address limit, all from the helper's default peer.
  for (size_t i = 0; i < kMaxSessionsPerAddress + 40; i++) {
    auto res = Request(*app, "/grp/index.m3u8");
    if (res.status == 200) ++ok;
    if (res.status == 429) {
      ++refused;
      text = res.body;
    }
  }
  // Exactly the limit is admitted and every request after it gets 429 with the text checked below.
  EXPECT_EQ(ok, static_cast<int>(kMaxSessionsPerAddress));
  EXPECT_EQ(refused, 40);
  EXPECT_EQ(text, "Too many viewer sessions from this address");
  // Other addresses are not held back by it.
  EXPECT_EQ(Request(*app, "/grp/index.m3u8", {}, "10.9.8.7").status, 200);
  EXPECT_EQ(m->Sessions()->Size(), kMaxSessionsPerAddress + 1);
}

// Appends `n` segments of `seconds` each, starting now.
void FeedSeconds(channel::Variant& v, int n, int seconds) {
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<channel::segment::Segment> s = v.CreateSegment();
    // Ten 188-byte packets, each starting with the 0x47 sync byte and padded with 0xFF, the same
    // size as Feed's segments.
    std::string body(10 * 188, '\xFF');
    for (size_t p = 0; p < body.size(); p += 188) body[p] = '\x47';
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // The start time and duration are what the access playlist's cache lifetime is derived from.
    s->StartTime = std::chrono::system_clock::now();
    s->Duration = std::chrono::seconds(seconds);
    v.AppendSegment(s);
  }
}

// What a shared HTTP cache in front of the server may keep: sessionless playlists briefly,
// sessionless segments for long, nothing that names a session, and no error.
TEST_F(ViewerRoutes, CacheLifetimesMatchWhatEachAnswerIs) {
  Edit(*m, [&](Config& c) {
    c.hlsaccess->media_access = "live";
    c.hlsaccess->vod_access = "range";
    c.channels["long/hd"] = MakeChannel("live");
  });
  Start();
  Feed(Hd(), 6);
  // 10-second segments, so long/hd's live playlist may be kept for 10 / 2 = 5 seconds.
  FeedSeconds(*m->ActiveChannel("long/hd")->variant, 6, 10);

  auto master = Request(*app, "/grp/index.m3u8");
  std::string media_path = PathOf(FindUri(master.body, "http://[^\\s]*\\.m3u8"));
  auto media = Request(*app, media_path);
  std::string session_segment = PathOf(FindUri(media.body, "http://[^\\s]*\\.ts"));
  auto live = Request(*app, "/grp/hd/live.m3u8");
  std::string shared_segment = PathOf(FindUri(live.body, "http://[^\\s]*\\.ts"));
  ASSERT_FALSE(session_segment.empty()) << media.body;
  ASSERT_FALSE(shared_segment.empty()) << live.body;
  // The access playlist names its segments without a session, the same for every viewer.
  auto split = Hd().SplitName(shared_segment.substr(8, shared_segment.size() - 8 - 3));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->session, 0u);
  // Two fetches give identical bodies, which is what allows a shared cache to keep one copy for
  // all viewers.
  EXPECT_EQ(Request(*app, "/grp/hd/live.m3u8").body, live.body);

  struct Case {
    std::string target;
    int status;
    const char* cache_control;
  } cases[] = {
      {"/grp/index.m3u8", 200, "private, no-cache"},
      {"/grp/video-600-now.m3u8", 200, "private, no-cache"},
      {media_path, 200, "private, no-cache"},
      {session_segment, 200, "private, no-cache"},
      // 3-second segments: half of that, in whole seconds.
      {"/grp/hd/live.m3u8", 200, "public, max-age=1"},
      {"/grp/hd/live.m3u8?token=abc", 200, "public, max-age=1"},
      {"/long/hd/live.m3u8", 200, "public, max-age=5"},
      {shared_segment, 200, "public, max-age=86400, immutable"},
      // A name nobody issued, and errors, must not be kept.
      {"/grp/hd/1-2-3.ts", 200, "no-store"},
      {"/grp/hd/" + Hd().MakeName(Hd().Sequence() + 2, 0x1234) + ".ts", 200, "no-store"},
      {"/grp/hd/xyz.m3u8", 400, "no-store"},
      {"/grp/hd/00000001.m3u8", 404, "no-store"},
      {"/grp/hd/range.m3u8?duration=60", 400, "no-store"},
      {"/grp/hd/range.m3u8?start=-60&duration=30", 400, "no-store"},
  };
  for (const Case& c : cases) {
    auto res = Request(*app, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(Header(res, "Cache-Control"), c.cache_control) << c.target;
    (void)Body(res);
  }
  m->StopChannel("grp/hd");
  auto gone = Request(*app, media_path);
  // A stopped channel's answer is an error and is not cached either.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(Header(gone, "Cache-Control"), "no-store");
}

TEST(TrustedEdgeList, ReadsAddressesAndPrefixes) {
  struct Case {
    const char* text;
    std::vector<std::string> edges;
    bool problem;
  } cases[] = {
      {nullptr, {}, false},
      {"", {}, false},
      {"10.0.0.7", {"10.0.0.7"}, false},
      {"10.0.0.7, 10.1.0.0/16\tfd00::/8", {"10.0.0.7", "10.1.0.0/16", "fd00::/8"}, false},
      {"any", {"0.0.0.0/0"}, false},
      {"::ffff:10.0.0.7", {"10.0.0.7"}, false},
      {"edge.example,10.0.0.7,10.0.0.0/40", {"10.0.0.7"}, true},
  };
  for (const Case& c : cases) {
    std::string problem;
    TrustedEdges edges = ParseTrustedEdges(c.text, &problem);
    std::vector<std::string> got;
    for (const auto& e : edges) got.push_back(e.String());
    EXPECT_EQ(got, c.edges) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
  }
}

// An edge that serves the sessionless playlists from its cache asks the origin about each viewer;
// the origin answers only trusted edges, and believes X-Real-IP from them alone.
class EdgeRoutes : public ViewerRoutes {
 protected:
  void SetUp() override {
    // The process environment outlives the test, so the variable's old value is saved before the
    // fixture runs and put back after.
    const char* old = std::getenv(kTrustedEdgesVariable);
    if (old) saved_ = old;
    ViewerRoutes::SetUp();
  }
  void TearDown() override {
    ViewerRoutes::TearDown();
    if (saved_) {
      setenv(kTrustedEdgesVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kTrustedEdgesVariable);
    }
  }
  // Absent when the variable was unset, so TearDown removes it instead of setting an empty value.
  std::optional<std::string> saved_;
};

TEST_F(EdgeRoutes, AskedByATrustedEdgeTheOriginDecidesForItsViewer) {
  // Set before Start, where the routes, /auth among them, are built from it.
  setenv(kTrustedEdgesVariable, "10.9.0.0/16", 1);
  authorizer::Auth lan;
  ASSERT_TRUE(
      json::Decode(R"({"ip": ["allow 192.0.2.0/24"], "securetoken": "k3y", "default": "deny"})", lan).ok());
  Edit(*m, [&](Config& c) {
    c.hlsaccess->media_access = "live";
    c.hlsaccess->vod_access = "range";
    c.authorizers["lan"] = lan;
    c.channels["grp/hd"].authorizer = "lan";
    c.channels["open/hd"] = MakeChannel("live");
  });
  Start();
  Feed(Hd(), 6);
  Feed(*m->ActiveChannel("open/hd")->variant, 6);

  auto now = std::chrono::system_clock::now();
  // Signed for the live path and the viewer 198.51.100.7. It does not admit the range path.
  const std::string token =
      authorizer::Generate("k3y", "/grp/hd/live.m3u8", "198.51.100.7", now - 60s, now + 60s);
  // A sessionless segment name at the current sequence.
  const std::string segment = "/grp/hd/" + Hd().MakeName(Hd().Sequence(), 0) + ".ts";
  const std::string edge = "10.9.0.1", stranger = "10.8.0.1";
  struct Case {
    std::string peer;
    std::string original;  // X-Original-URI; none when empty
    std::string viewer;    // X-Real-IP; none when empty
    int status;
  } cases[] = {
      {edge, "/grp/hd/live.m3u8", "192.0.2.5", 204},
      {stranger, "/grp/hd/live.m3u8", "192.0.2.5", 403},  // not an edge: nothing is believed
      {edge, "/grp/hd/live.m3u8", "198.51.100.7", 403},   // no rule, no token: the default
      {edge, "/grp/hd/live.m3u8?token=" + token, "198.51.100.7", 204},
      {edge, "/grp/hd/live.m3u8?token=" + token, "198.51.100.8", 403},
      {edge, "/grp/hd/range.m3u8?start=-60&duration=30&token=" + token, "198.51.100.7", 403},
      {edge, "/grp/hd/range.m3u8?start=-60&duration=30", "192.0.2.5", 204},
      {edge, segment, "198.51.100.7", 204},            // as at the origin: sessionless segments ask nothing
      {edge, "/grp/index.m3u8", "198.51.100.7", 204},  // the master decides on its own route
      {edge, "/open/hd/live.m3u8", "198.51.100.7", 204},
      {edge, "/grp/nothere/x.ts", "192.0.2.5", 403},
      {edge, "/hwinfo", "192.0.2.5", 403},
      {edge, "/elsewhere/hd/live.m3u8", "192.0.2.5", 403},
      {edge, "", "192.0.2.5", 400},
      {edge, "/grp/hd/live.m3u8", "", 400},
      {edge, "/grp/hd/live.m3u8", "edge.example", 400},
  };
  for (const Case& c : cases) {
    std::vector<server::web::Header> headers{{"Host", "edge.example"}};
    if (!c.original.empty()) headers.push_back({"X-Original-URI", c.original});
    if (!c.viewer.empty()) headers.push_back({"X-Real-IP", c.viewer});
    // The /auth route only decides, so an admitted range request gets 204 even though the range
    // route itself would answer 400 here. A missing or unparseable X-Original-URI or X-Real-IP
    // gets 400. Targets that are not a sessionless playlist of a known variant (hwinfo, unknown
    // names, unknown groups) get 403. Segments and masters get 204.
    auto res = Request(*app, "/auth", headers, c.peer);
    EXPECT_EQ(res.status, c.status) << c.original << " for " << c.viewer << " via " << c.peer;
    // Each decision concerns one viewer and is never cached.
    EXPECT_EQ(Header(res, "Cache-Control"), "no-store");
  }

  // The viewer routes themselves take X-Real-IP from the edge, and from nobody else.
  auto via = [&](const std::string& target, const std::string& peer, const std::string& viewer) {
    return Request(*app, target, {{"Host", "edge.example"}, {"X-Real-IP", viewer}}, peer);
  };
  EXPECT_EQ(via("/grp/hd/live.m3u8", edge, "192.0.2.5").status, 200);
  // The stranger's X-Real-IP is ignored, so its own address is judged, and it falls to deny.
  EXPECT_EQ(via("/grp/hd/live.m3u8", stranger, "192.0.2.5").status, 403);
  auto master = via("/grp/index.m3u8", edge, "192.0.2.5");
  ASSERT_EQ(master.status, 200);
  uint32_t id = SessionOf(master.body);
  ASSERT_TRUE(m->Sessions()->GetSession(id));
  // The session records the viewer behind the edge, not the edge.
  EXPECT_EQ(m->Sessions()->GetSession(id)->Ip, "192.0.2.5");
  EXPECT_EQ(via("/grp/index.m3u8", stranger, "192.0.2.5").status, 403);
}

TEST_F(EdgeRoutes, WithoutTrustedEdgesThereIsNoEdgeRoute) {
  // With no edges configured, the /auth route is not registered at all.
  unsetenv(kTrustedEdgesVariable);
  Edit(*m, [&](Config& c) { c.hlsaccess->media_access = "live"; });
  Start();
  Feed(Hd(), 6);
  auto res = Request(*app, "/auth",
                     {{"Host", "a"}, {"X-Original-URI", "/grp/hd/live.m3u8"}, {"X-Real-IP", "192.0.2.5"}});
  EXPECT_EQ(res.status, 404);
  // Nor is X-Real-IP believed from anyone.
  auto master = Request(*app, "/grp/index.m3u8", {{"Host", "a"}, {"X-Real-IP", "192.0.2.5"}}, "10.9.0.1");
  ASSERT_EQ(master.status, 200);
  // The X-Real-IP header is ignored, so the session records the connecting peer's address.
  EXPECT_EQ(m->Sessions()->GetSession(SessionOf(master.body))->Ip, "10.9.0.1");
}

}  // namespace
}  // namespace vexa::core::ott
