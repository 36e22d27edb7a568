// Session descriptions as cameras and GStreamer send them, control URL resolution, and the codec
// parameters of the fmtp lines. Parameter-set bytes were decoded apart from this code with
// `printf %s <set> | base64 -d | xxd -p`.

#include "rtsp/sdp.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

namespace vexa::rtsp {
namespace {

boost::urls::url Url(std::string_view s) {
  return boost::urls::url(boost::urls::parse_uri(s).value());
}

std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<SdpItem> Parse(std::string_view base, std::string_view body) {
  Result<std::vector<SdpItem>> r = ParseSDP(Url(base), body);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : std::vector<SdpItem>{};
}

// GStreamer's RTSP server: H.264 in packetization mode 1 and AAC, tracks relative to the
// Content-Base it answers DESCRIBE with.
constexpr std::string_view kGstreamerH264Aac =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=range:npt=now-\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:2000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:30\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z01AFeygoP2AtQYGBqUAAAMAAQAAAwA8jxYtlg==,aOvssg==;"
    "profile-level-id=4d4015\r\n"
    "a=control:stream=0\r\n"
    "a=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=119056e500;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\n"
    "a=control:stream=1\r\n";

TEST(ParseSDP, GStreamerH264WithAac) {
  auto items = Parse("rtsp://127.0.0.1:8554/test/", kGstreamerH264Aac);
  ASSERT_EQ(items.size(), 2u);

  EXPECT_EQ(items[0].Port, 0);
  EXPECT_EQ(items[0].Transport, "RTP/AVP");
  EXPECT_EQ(items[0].Format, 96);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://127.0.0.1:8554/test/stream=0");
  ASSERT_TRUE(items[0].media && std::holds_alternative<MediaH264>(*items[0].media));
  const auto& h264 = std::get<MediaH264>(*items[0].media);
  EXPECT_EQ(h264.ClockRate, 90000);
  EXPECT_EQ(h264.PacketizationMode, 1);
  EXPECT_EQ(h264.ProfileLevelID, (std::array<uint8_t, 3>{0x4d, 0x40, 0x15}));
  EXPECT_EQ(h264.SPS, Bytes("674d4015eca0a0fd80b5060606a50000030001000003003c8f162d96"));
  EXPECT_EQ(h264.PPS, Bytes("68ebecb2"));

  EXPECT_EQ(items[1].Format, 97);
  EXPECT_EQ(items[1].URL.buffer(), "rtsp://127.0.0.1:8554/test/stream=1");
  ASSERT_TRUE(items[1].media && std::holds_alternative<MediaMPEG4>(*items[1].media));
  const auto& aac = std::get<MediaMPEG4>(*items[1].media);
  EXPECT_EQ(aac.ClockRate, 48000);
  EXPECT_EQ(aac.Mode, "AAC-hbr");
  EXPECT_EQ(aac.ProfileLevelID, 2);
  EXPECT_EQ(aac.Config, Bytes("119056e500"));
}

TEST(ParseSDP, CameraWithAbsoluteControlsAndSpacedParameters) {
  // The form IP cameras answer with: absolute control URLs, "; " between parameters, a
  // session-level control that the absolute ones override.
  constexpr std::string_view kCamera =
      "v=0\r\n"
      "o=- 1109162014219182 1109162014219192 IN IP4 192.168.1.64\r\n"
      "s=Media Presentation\r\n"
      "e=NONE\r\n"
      "b=AS:5050\r\n"
      "t=0 0\r\n"
      "a=control:rtsp://192.168.1.64:554/Streaming/Channels/101/\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "b=AS:5000\r\n"
      "a=recvonly\r\n"
      "a=x-dimensions:1920,1080\r\n"
      "a=control:rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=1\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 profile-level-id=420029; packetization-mode=1; "
      "sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
      "m=audio 0 RTP/AVP 104\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "b=AS:50\r\n"
      "a=recvonly\r\n"
      "a=control:rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=2\r\n"
      "a=rtpmap:104 mpeg4-generic/16000/1\r\n"
      "a=fmtp:104 profile-level-id=15; streamtype=5; mode=AAC-hbr; config=1408;SizeLength=13;IndexLength=3;"
      "IndexDeltaLength=3; Profile=1;\r\n"
      "a=Media_header:MEDIAINFO="
      "494D4B48010200000400000101200110803E0000007D000000000000000000000000000000000000;\r\n"
      "a=appversion:1.0\r\n";
  auto items = Parse("rtsp://admin:12345@192.168.1.64:554/Streaming/Channels/101", kCamera);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=1");
  const auto& h264 = std::get<MediaH264>(items[0].media.value());
  EXPECT_EQ(h264.ProfileLevelID, (std::array<uint8_t, 3>{0x42, 0x00, 0x29}));
  EXPECT_EQ(h264.PacketizationMode, 1);
  EXPECT_EQ(h264.SPS, Bytes("6742001f95a814016e40"));
  EXPECT_EQ(h264.PPS, Bytes("68ce3c80"));
  EXPECT_EQ(items[1].Format, 104);
  EXPECT_EQ(items[1].URL.buffer(), "rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=2");
  const auto& aac = std::get<MediaMPEG4>(items[1].media.value());
  EXPECT_EQ(aac.ClockRate, 16000);
  EXPECT_EQ(aac.ProfileLevelID, 15);
  EXPECT_EQ(aac.Config, Bytes("1408"));
}

TEST(ParseSDP, H265WithParameterSets) {
  constexpr std::string_view kH265 =
      "v=0\n"
      "o=- 0 0 IN IP4 127.0.0.1\n"
      "s=Session streamed with GStreamer\n"
      "t=0 0\n"
      "m=video 0 RTP/AVP 96\n"
      "a=rtpmap:96 H265/90000\n"
      "a=fmtp:96 sprop-vps=QAEMAf//BAgAAAMAmAgAAAMAAD+VmAk=;"
      "sprop-sps=QgEBBAgAAAMAmAgAAAMAAD+QAUEB4ilLKzSSZX/4AAgAC1BgYGBAAAADAEAAAAeC;sprop-pps=RAHBcrRiQA==;"
      "profile-id=1;level-id=93\n"
      "a=control:stream=0\n";
  auto items = Parse("rtsp://127.0.0.1:8554/h265/", kH265);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://127.0.0.1:8554/h265/stream=0");
  const auto& h265 = std::get<MediaH265>(items[0].media.value());
  EXPECT_EQ(h265.ClockRate, 90000);
  EXPECT_EQ(h265.LevelID, 93);
  EXPECT_EQ(h265.VPS, Bytes("40010c01ffff040800000300980800000300003f959809"));
  EXPECT_EQ(h265.SPS, Bytes("420101040800000300980800000300003f90014101e2294b2b3492657ff80008000b506060604000"
                            "0003004000000782"));
  EXPECT_EQ(h265.PPS, Bytes("4401c172b46240"));
}

TEST(ParseSDP, AacOnlyWithConfig1190) {
  auto items = Parse("rtsp://enc/audio",
                     "v=0\r\ns=Audio\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                     "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1190; SizeLength=13; "
                     "IndexLength=3; IndexDeltaLength=3; Profile=1;\r\na=control:trackID=1\r\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://enc/audio/trackID=1");
  const auto& aac = std::get<MediaMPEG4>(items[0].media.value());
  EXPECT_EQ(aac.Config, Bytes("1190"));
  EXPECT_EQ(aac.Mode, "AAC-hbr");
}

TEST(ParseSDP, SessionControlStarAndTrackUnderThePath) {
  auto items = Parse("rtsp://cam/live",
                     "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                     "a=control:trackID=1\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://cam/live/trackID=1");
  // A media without its own control is the base; an encoding we do not know leaves no media.
  EXPECT_EQ(items[1].URL.buffer(), "rtsp://cam/live");
  EXPECT_FALSE(items[1].media.has_value());
  EXPECT_EQ(items[1].Format, 0);
}

TEST(ParseSDP, SessionControlBecomesTheBaseOfLaterMedia) {
  auto items = Parse("rtsp://cam/live?user=x",
                     "a=control:rtsp://cam/other/\nm=video 0 RTP/AVP 96\nm=video 0 RTP/AVP 97\n"
                     "a=control:t2\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://cam/other/");
  EXPECT_EQ(items[1].URL.buffer(), "rtsp://cam/other/t2");
}

TEST(ParseSDP, InvalidMediaLinesAreSkippedAndTheirAttributesGoToTheSession) {
  auto items = Parse("rtsp://cam/live",
                     "v=0\r\n"
                     "m=video 5000/2 RTP/AVP 96\r\n"  // port range: not a media
                     "a=rtpmap:96 H264/90000\r\n"     // no current media: dropped
                     "a=control:rtsp://cam/second/\r\n"
                     "m=audio 0 RTP/AVP\r\n"        // three fields
                     "m=audio 0 RTP/AVP x97\r\n"    // format not a number
                     "m=audio -1 RTP/AVP 97\r\n"    // port not a number
                     "m=audio 0 RTP/AVP 97 98\r\n"  // the one media
                     "a=fmtp:97 mode=AAC-hbr\r\n"   // before rtpmap: no media yet
                     "a=rtpmap:97 mpeg4-generic/44100/2\r\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].URL.buffer(), "rtsp://cam/second/");
  EXPECT_EQ(items[0].Format, 97);
  const auto& aac = std::get<MediaMPEG4>(items[0].media.value());
  EXPECT_EQ(aac.ClockRate, 44100);
  EXPECT_EQ(aac.Mode, "");
}

TEST(ParseSDP, ShortLinesAndLineEndings) {
  // Empty and one-character lines, bare LF and CRLF mixed, no line end at the close.
  auto items = Parse("rtsp://h/s", "v=0\n\n\r\nm\r\nx\nm=video 9 RTP/AVP 96\r\n\na=rtpmap:96 h264/90000");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Port, 9);
  EXPECT_EQ(std::get<MediaH264>(items[0].media.value()).ClockRate, 90000);
}

TEST(ParseSDP, RtpmapWithoutARateLeavesTheMediaAsItWas) {
  auto items = Parse("rtsp://h/s",
                     "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=rtpmap:96 H265\na=rtpmap:96 H265/x\n"
                     "a=rtpmap:96\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MediaH264>(items[0].media.value()));
}

TEST(ParseSDP, Errors) {
  Result<std::vector<SdpItem>> empty = ParseSDP(Url("rtsp://h/"), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty");

  std::string many;
  for (size_t i = 0; i <= kMaxSdpMedia; ++i) many += "m=video 0 RTP/AVP 96\n";
  EXPECT_FALSE(ParseSDP(Url("rtsp://h/"), many).ok());
  many.resize(many.size() - std::string_view("m=video 0 RTP/AVP 96\n").size());
  EXPECT_TRUE(ParseSDP(Url("rtsp://h/"), many).ok());

  std::string longLine = "m=video 0 RTP/AVP 96\na=x-long:" + std::string(70000, 'a') + "\n";
  EXPECT_FALSE(ParseSDP(Url("rtsp://h/"), longLine).ok());
}

TEST(ResolveControl, Table) {
  struct Case {
    std::string_view base, value, want;  // want "" : no URL
  };
  const Case cases[] = {
      {"rtsp://h/live", "*", "rtsp://h/live"},
      {"rtsp://h/live?token=1", " * ", "rtsp://h/live?token=1"},
      {"rtsp://h/live", "trackID=1", "rtsp://h/live/trackID=1"},
      {"rtsp://h/live/", "trackID=1", "rtsp://h/live/trackID=1"},
      {"rtsp://h/live", "  trackID=1\t", "rtsp://h/live/trackID=1"},
      // The base's query is not carried over; the value's own is kept.
      {"rtsp://h/live?token=abc", "trackID=1", "rtsp://h/live/trackID=1"},
      {"rtsp://h/live", "trackID=1?x=y", "rtsp://h/live/trackID=1?x=y"},
      {"rtsp://h:8554", "track1", "rtsp://h:8554/track1"},
      {"rtsp://u:p@h/live", "trackID=1", "rtsp://u:p@h/live/trackID=1"},
      // A value starting with "/" is still put under the base's path.
      {"rtsp://h/live", "/abs", "rtsp://h/live/abs"},
      {"rtsp://h/live", "rtsp://other:554/x/trackID=2", "rtsp://other:554/x/trackID=2"},
      {"rtsp://h/live", "RTSP://other/x", "RTSP://other/x"},
      // A base path opening with "//" stays a path on the base's host.
      {"rtsp://h:554//h264Preview_01_main", "trackID=1", "rtsp://h:554//h264Preview_01_main/trackID=1"},
      {"rtsp://h/live", "track id", ""},
      {"rtsp://h/live", "rtsp://[bad", ""},
  };
  for (const Case& c : cases) {
    std::optional<boost::urls::url> got = ResolveControl(Url(c.base), c.value);
    EXPECT_EQ(got ? std::string(got->buffer()) : std::string(), c.want) << c.base << " + " << c.value;
  }
}

TEST(ParseFMTP, H264) {
  struct Case {
    std::string_view fmtp;
    int mode;
    std::array<uint8_t, 3> profile;
    std::string_view sps, pps;
  };
  const Case cases[] = {
      {"packetization-mode=1;profile-level-id=64001f;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==",
       1,
       {0x64, 0x00, 0x1f},
       "6742001f95a814016e40",
       "68ce3c80"},
      // One set: neither is taken.
      {"sprop-parameter-sets=Z0IAH5WoFAFuQA==", 0, {}, "", ""},
      // More sets than two (a second PPS, an SEI): the first two are SPS and PPS.
      {"sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==,Bg==", 0, {}, "6742001f95a814016e40", "68ce3c80"},
      // Fill characters left out.
      {"sprop-parameter-sets=Z0IAH5WoFAFuQA,aM48gA", 0, {}, "6742001f95a814016e40", "68ce3c80"},
      // Either set malformed: both left alone.
      {"sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM4!gA==", 0, {}, "", ""},
      {"sprop-parameter-sets=Z0I*,aM48gA==", 0, {}, "", ""},
      // Values that do not convert are ignored; names are exact.
      {"packetization-mode=x;profile-level-id=4200;Packetization-Mode=1", 0, {}, "", ""},
      {"profile-level-id=42001g; packetization-mode = 1 ;", 1, {}, "", ""},
      {"profile-level-id=4d401f00", 0, {}, "", ""},
      {";;=;novalue;packetization-mode=2", 2, {}, "", ""},
  };
  for (const Case& c : cases) {
    MediaH264 m = NewMediaH264(90000);
    m.ParseFMTP(c.fmtp);
    EXPECT_EQ(m.PacketizationMode, c.mode) << c.fmtp;
    EXPECT_EQ(m.ProfileLevelID, c.profile) << c.fmtp;
    EXPECT_EQ(m.SPS, Bytes(c.sps)) << c.fmtp;
    EXPECT_EQ(m.PPS, Bytes(c.pps)) << c.fmtp;
  }
}

TEST(ParseFMTP, H265AndMpeg4) {
  MediaH265 h = NewMediaH265(90000);
  h.ParseFMTP(
      "level-id=120;sprop-vps=QAEMAf//BAgAAAMAmAgAAAMAAD+VmAk=;sprop-pps=!!;sprop-sps=RAHBcrRiQA==,Bg==");
  EXPECT_EQ(h.LevelID, 120);
  EXPECT_EQ(h.VPS, Bytes("40010c01ffff040800000300980800000300003f959809"));
  EXPECT_EQ(h.SPS, Bytes("4401c172b46240"));
  EXPECT_TRUE(h.PPS.empty());

  MediaMPEG4 a = NewMediaMPEG4(44100);
  a.ParseFMTP("mode=AAC-hbr;config=1210;profile-level-id=41");
  EXPECT_EQ(a.Mode, "AAC-hbr");
  EXPECT_EQ(a.Config, Bytes("1210"));
  EXPECT_EQ(a.ProfileLevelID, 41);
  a.ParseFMTP("config=121;profile-level-id=x");  // odd hex, not a number: kept as they were
  EXPECT_EQ(a.Config, Bytes("1210"));
  EXPECT_EQ(a.ProfileLevelID, 41);
}

TEST(NewMedia, ByEncodingName) {
  EXPECT_TRUE(std::holds_alternative<MediaH264>(NewMedia("H264", 90000).value()));
  EXPECT_TRUE(std::holds_alternative<MediaH265>(NewMedia("h265", 90000).value()));
  auto aac = NewMedia("MPEG4-Generic", 22050);
  EXPECT_EQ(std::get<MediaMPEG4>(aac.value()).ClockRate, 22050);
  EXPECT_FALSE(NewMedia("MP4A-LATM", 90000).has_value());
  EXPECT_FALSE(NewMedia("H264x", 90000).has_value());
}

}  // namespace
}  // namespace vexa::rtsp
