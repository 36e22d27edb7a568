/*
 * Exercises the m3u8 codec through its public functions alone. The encoding tests pin the exact
 * text of each item, how durations round (checked against {fmt} over fixed and seeded random
 * values), how the target duration rises as segments are appended, and that a streamed Encode
 * stops at the first failing write. The decoding tests feed whole playlists and single tag values,
 * and check both the error texts and what is tolerated: CRLF, a byte-order mark, unknown tags,
 * comments, stray URIs, quoted commas and overlong lines.
 */
#include "m3u8/m3u8.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace vexa::m3u8 {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Folds a decode result into one string, "<ok>" on success and the error text otherwise, so one
// table can list expected successes next to expected failures.
std::string DecodeError(std::string_view text) {
  Result<Playlist> p = Decode(text);
  return p.ok() ? std::string("<ok>") : p.error().Text();
}

TEST(M3u8Encode, MediaPlaylistLinesAndTargetDuration) {
  // NewMediaPlaylist supplies the version, sequence and zero target lines, and appending the 6 s
  // segment raises the target to 6.
  Playlist p = NewMediaPlaylist(3, 7);
  p.Append(ExtInf{seconds(6), 0, "a.ts", "title", nullptr});
  EXPECT_EQ(p.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-TARGETDURATION:6\n"
            "#EXTINF:6.000,\na.ts\n");
  // 6.4 s is more than 6 s, so the target rises again. TargetDuration keeps the exact 6400 ms,
  // while the text shows its ceiling, 7.
  p.Append(ExtInf{milliseconds(6400), 0, "b.ts", "", nullptr});
  EXPECT_NE(p.Encode().find("#EXT-X-TARGETDURATION:7\n"), std::string::npos);
  EXPECT_EQ(p.TargetDuration(), milliseconds(6400));
  // A shorter segment never lowers the target.
  p.Append(ExtInf{seconds(1), 0, "c.ts", "", nullptr});
  EXPECT_EQ(p.TargetDuration(), milliseconds(6400));
}

TEST(M3u8Encode, ItemTexts) {
  struct Case {
    Item item;
    const char* text;
  };
  // Target durations round up to whole seconds, so 5.2 s gives 6 and 6.000000001 s gives 7. A key
  // writes no attributes. A stream entry leaves out empty codecs, writes the resolution only when
  // both sides are nonzero (1920x0 is dropped), and writes the frame rate with no trailing zeros.
  const Case cases[] = {
      {ExtVersion{4}, "#EXT-X-VERSION:4"},
      {ExtTargetDuration{milliseconds(5200)}, "#EXT-X-TARGETDURATION:6"},
      {ExtTargetDuration{seconds(6)}, "#EXT-X-TARGETDURATION:6"},
      {ExtTargetDuration{nanoseconds(6000000001)}, "#EXT-X-TARGETDURATION:7"},
      {ExtTargetDuration{}, "#EXT-X-TARGETDURATION:0"},
      {ExtMediaSequence{120}, "#EXT-X-MEDIA-SEQUENCE:120"},
      {ExtPlaylistType{"VOD"}, "#EXT-X-PLAYLIST-TYPE:VOD"},
      {ExtEndList{}, "#EXT-X-ENDLIST"},
      {ExtKey{"AES-128", "k", {}, false}, "#EXT-X-KEY:"},
      {ExtInf{milliseconds(6006), 0, "x/1.ts", "", nullptr}, "#EXTINF:6.006,\nx/1.ts"},
      {ExtInf{milliseconds(4040), 0, "/a", "", nullptr}, "#EXTINF:4.040,\n/a"},
      {ExtInf{seconds(-1), 0, "u", "", nullptr}, "#EXTINF:-1.000,\nu"},
      {ExtStreamInf{0, 0, 0, "", 0, "a.m3u8"}, "#EXT-X-STREAM-INF:BANDWIDTH=0\na.m3u8"},
      {ExtStreamInf{1500000, 1920, 1080, "avc1.4d4028,mp4a.40.2", 25, "g/1/00000000.m3u8"},
       "#EXT-X-STREAM-INF:BANDWIDTH=1500000,CODECS=\"avc1.4d4028,mp4a.40.2\",RESOLUTION=1920x1080,"
       "FRAME-RATE=25\ng/1/00000000.m3u8"},
      {ExtStreamInf{10, 1920, 0, "", 29.97f, "b"}, "#EXT-X-STREAM-INF:BANDWIDTH=10,FRAME-RATE=29.97\nb"},
      {ExtStreamInf{10, 0, 0, "", 23.976f, "b"}, "#EXT-X-STREAM-INF:BANDWIDTH=10,FRAME-RATE=23.976\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.item), c.text);
}

// Durations are printed as {fmt} prints the seconds as a double, "{:.3f}" and the ceiling with
// "{:.0f}": near the rounding points, at them, for long and negative durations.
TEST(M3u8Encode, DurationsPrintAsTheirSecondsInDecimal) {
  // Converts the whole seconds and the nanosecond remainder separately, then adds them. Division
  // truncates toward zero, so a negative n gives two negative parts: -2000500000 becomes -2 +
  // -0.0005 = -2.0005.
  auto asDouble = [](int64_t n) { return double(n / 1000000000) + double(n % 1000000000) / 1e9; };
  // The fixed cases sit on and beside the half-millisecond points where "{:.3f}" rounds (500000
  // ns, 2.0005 s) and the whole seconds where the ceiling changes. They also cover a full day,
  // negatives, and values just around 2^20 seconds.
  std::vector<int64_t> values = {0,          1,           499999,        500000,       500001,
                                 999999,     1000000,     1500000,       2000500000,   2000499999,
                                 2000500001, 5999999999,  6000000000,    6000000001,   86400000000000,
                                 -1,         -500000,     -2000500000,   -6000000001,  (int64_t{1} << 20) * 1000000000 - 1,
                                 (int64_t{1} << 20) * 1000000000 + 1500000};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int64_t whole = static_cast<int64_t>(rng() % 100000);
    int64_t frac = static_cast<int64_t>(rng() % 1000000000);
    // Every fourth value has its fraction cut to whole milliseconds and then moved 499999, 500000
    // or 500001 ns past them, one nanosecond on either side of a rounding tie. The largest such
    // fraction, 999500001, still stays under one second.
    if (i % 4 == 0) frac = frac / 1000000 * 1000000 + 499999 + static_cast<int64_t>(rng() % 3);
    values.push_back(whole * 1000000000 + frac);
  }
  for (int64_t n : values) {
    SCOPED_TRACE(n);
    EXPECT_EQ(String(ExtInf{nanoseconds(n), 0, "a", "", nullptr}),
              fmt::format("#EXTINF:{:.3f},\na", asDouble(n)));
    EXPECT_EQ(String(ExtTargetDuration{nanoseconds(n)}),
              fmt::format("#EXT-X-TARGETDURATION:{:.0f}", std::ceil(asDouble(n))));
    // The sequence is also set to n, so negative and huge media sequences get printed too. A
    // negative segment cannot lower the initial zero target, hence the max with 0 in the expected
    // text: for n = -1 the target line reads 0.
    Playlist p = NewMediaPlaylist(3, n);
    p.Append(ExtInf{nanoseconds(n), 0, "a", "", nullptr});
    EXPECT_EQ(p.Encode(), fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:{}\n"
                                      "#EXT-X-TARGETDURATION:{:.0f}\n#EXTINF:{:.3f},\na\n",
                                      n, std::ceil(std::max(asDouble(n), 0.0)), asDouble(n)));
  }
}

TEST(M3u8Encode, EmptyPlaylistAndWriteErrors) {
  EXPECT_EQ(EmptyPlaylist().Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n");
  // Streamed encoding gives the same text and stops at the first failing write.
  std::string streamed;
  // There are exactly three writes and only the first two pieces reach the buffer. So each piece
  // is one whole line with its newline, and nothing is written after the failing third call.
  int calls = 0;
  Status st = EmptyPlaylist().Encode([&](std::string_view s) -> Status {
    if (++calls == 3) return Error("disk gone");
    streamed += s;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "disk gone");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(streamed, "#EXTM3U\n#EXT-X-VERSION:3\n");
}

TEST(M3u8EncodeDeathTest, SegmentOnPlaylistWithoutTarget) {
  // A default Playlist has no items, so there is no target duration in third place for the segment
  // to raise.
  Playlist p;
  EXPECT_DEATH(p.Append(ExtInf{seconds(1), 0, "a", "", nullptr}),
               "playlist should be created with m3u8.NewMediaPlaylist");
}

TEST(M3u8Decode, HeaderErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The header must be the very first bytes: a missing '#', a leading space or a blank line before
  // it all fail. A first line too long to read is reported as an empty playlist. A header with no
  // newline, or one with a byte-order mark and CRLF, is accepted.
  const Case cases[] = {
      {"", "empty playlist"},
      {"EXTM3U\n", "extm3u tag not found"},
      {" #EXTM3U\n", "extm3u tag not found"},
      {"\n#EXTM3U\n", "extm3u tag not found"},
      {std::string(70000, '#') + "\n", "empty playlist"},  // first line too long to read
      {"#EXTM3U", "<ok>"},
      {"\xEF\xBB\xBF#EXTM3U\r\n", "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.text), c.error) << c.text.substr(0, 20);
}

TEST(M3u8Decode, TagErrors) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Number errors read "<tag>: parsing "<value>": <reason>", and 2^32 is already out of range for
  // the target duration. Stream attributes need an upper-case name and a nonempty value after '='.
  // An IV must be "0x" followed by exactly 32 hex digits: 30 or 34 digits, or no prefix, give a
  // format error, while an odd digit count and a non-hex digit have their own messages. Key errors
  // put a comma, not a colon, after the tag.
  const Case cases[] = {
      {"#EXTINF:abc,", "#EXTINF: parsing \"abc\": invalid syntax"},
      {"#EXT-X-VERSION:3.5", "#EXT-X-VERSION: parsing \"3.5\": invalid syntax"},
      {"#EXT-X-MEDIA-SEQUENCE:99999999999999999999",
       "#EXT-X-MEDIA-SEQUENCE: parsing \"99999999999999999999\": value out of range"},
      {"#EXT-X-TARGETDURATION:4294967296",
       "#EXT-X-TARGETDURATION: parsing \"4294967296\": value out of range"},
      {"#EXT-X-TARGETDURATION:", "#EXT-X-TARGETDURATION: parsing \"\": invalid syntax"},
      {"#EXT-X-PLAYLIST-TYPE:LIVE", "#EXT-X-PLAYLIST-TYPE: invalid format"},
      {"#EXT-X-STREAM-INF:bandwidth=1", "#EXT-X-STREAM-INF: invalid format"},
      {"#EXT-X-STREAM-INF:BANDWIDTH", "#EXT-X-STREAM-INF: invalid format"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=", "#EXT-X-STREAM-INF: invalid format"},
      {"#EXT-X-KEY:METHOD=AES-128,IV=0x0123456789abcdef0123456789abcd", "#EXT-X-KEY, invalid format"},
      {"#EXT-X-KEY:METHOD=AES-128,IV=0x0123456789abcdef0123456789abcdef01", "#EXT-X-KEY, invalid format"},
      {"#EXT-X-KEY:METHOD=AES-128,IV=0", "#EXT-X-KEY, invalid format"},
      {"#EXT-X-KEY:METHOD=AES-128,IV=0x0123456789abcdef0123456789abcdeg",
       "#EXT-X-KEY, invalid hexadecimal byte: 0x67"},
      {"#EXT-X-KEY:METHOD=AES-128,IV=0x0123456789abcdef0123456789abcde",
       "#EXT-X-KEY, odd length hexadecimal string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeError(std::string("#EXTM3U\n") + c.line + "\n"), c.error) << c.line;
}

TEST(M3u8Decode, MediaPlaylistWithKeysAndSequences) {
  // The media sequence tag makes the first segment 100, and each later segment adds one. Unknown
  // tags, comments, blank lines and the stray URI before any segment are skipped. Addresses are
  // trimmed, "5.5 ," still parses as 5.5 s, and when two URI lines follow one #EXTINF the later
  // one wins. The AES-128 key, whose quoted URI keeps its comma, is attached to each following
  // segment until METHOD=NONE leaves segment 102 without a key.
  const char* text =
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:6\r\n"
      "#EXT-X-MEDIA-SEQUENCE:100\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00Z\r\n"
      "# a comment\r\n"
      "stray.ts\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/1?a=b,c\",IV=0x000102030405060708090A0B0C0D0E0F\r\n"
      "#EXTINF:6.006,\r\n"
      "  s100.ts  \r\n"
      "\r\n"
      "#EXTINF:5.5 ,x\r\n"
      "first.ts\r\n"
      "second.ts\r\n"
      "#EXT-X-KEY:METHOD=NONE\r\n"
      "#EXTINF:4,\r\n"
      "s102.ts\r\n"
      "#EXT-X-ENDLIST\r\n";
  Result<Playlist> p = Decode(text);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::vector<const ExtInf*> infs;
  std::vector<const ExtKey*> keys;
  for (const Item& item : p->Items) {
    if (auto* i = std::get_if<ExtInf>(&item)) infs.push_back(i);
    if (auto* k = std::get_if<ExtKey>(&item)) keys.push_back(k);
  }
  ASSERT_EQ(infs.size(), 3u);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->Method, "AES-128");
  EXPECT_EQ(keys[0]->URI, "https://k/1?a=b,c");
  std::vector<uint8_t> iv = keys[0]->IV();
  ASSERT_EQ(iv.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(iv[i], i);
  EXPECT_EQ(keys[1]->Method, "NONE");
  EXPECT_TRUE(keys[1]->IV().empty());

  struct Want {
    int64_t sequence;
    nanoseconds duration;
    const char* address;
    bool keyed;
  };
  const Want want[] = {{100, milliseconds(6006), "s100.ts", true},
                       {101, milliseconds(5500), "second.ts", true},
                       {102, seconds(4), "s102.ts", false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(infs[i]->Sequence, want[i].sequence);
    EXPECT_EQ(infs[i]->Duration, want[i].duration);
    EXPECT_EQ(infs[i]->Address, want[i].address);
    EXPECT_EQ(infs[i]->Key != nullptr, want[i].keyed);
    if (want[i].keyed) {
      EXPECT_EQ(infs[i]->Key->URI, "https://k/1?a=b,c");
    }
  }
  EXPECT_TRUE(std::holds_alternative<ExtEndList>(p->Items.back()));
  EXPECT_EQ(p->TargetDuration(), seconds(6));
}

TEST(M3u8Decode, SequenceStartsAtZeroWithoutTag) {
  // With no media sequence tag, numbering starts at 0. The header line adds no item, so every item
  // here is a segment.
  Result<Playlist> p = Decode("#EXTM3U\n#EXTINF:1,\na\n#EXTINF:1,\nb\n#EXTINF:1,\nc\n");
  ASSERT_TRUE(p.ok());
  int64_t want = 0;
  for (const Item& item : p->Items) {
    const auto& inf = std::get<ExtInf>(item);
    EXPECT_EQ(inf.Sequence, want++);
  }
  EXPECT_EQ(want, 3);
}

TEST(M3u8Decode, ChannelListEntries) {
  // Attributes after "#EXTM3U" are tolerated. Entries with a "-1" duration and attributes before
  // the comma take their title from after the comma, and their address may be any URI line.
  Result<Playlist> p = Decode(
      "#EXTM3U x-tvg-url=\"u\"\n"
      "#EXTINF:-1 tvg-id=\"one\" tvg-logo=\"l.png\",Channel One\n"
      "udp://239.1.1.1:1234\n"
      "#EXTINF:-1 group-title=\"News, World\",Two\n"
      "http://x/2\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->Items.size(), 2u);
  const auto& one = std::get<ExtInf>(p->Items[0]);
  EXPECT_EQ(one.Duration, seconds(-1));
  EXPECT_EQ(one.Name, "Channel One");
  EXPECT_EQ(one.Address, "udp://239.1.1.1:1234");
  const auto& two = std::get<ExtInf>(p->Items[1]);
  EXPECT_EQ(two.Name, "Two");  // the comma inside the quoted group title is not the title's
}

TEST(M3u8Decode, TitleFollowsFirstCommaOutsideQuotes) {
  struct Case {
    std::string_view value;
    std::string_view name;
    std::chrono::nanoseconds duration;
  };
  // The title starts after the first comma outside double quotes, and a value with no comma, such
  // as "10", has an empty title. The sequence argument is stored unchanged.
  const Case cases[] = {
      {"-1 tvg-id=\"x\" group-title=\"News, World\",Channel Two", "Channel Two", seconds(-1)},
      {"-1 a=\"1,2\" b=\"3,4\",Five, Six", "Five, Six", seconds(-1)},  // later commas stay
      {"-1,Title \"with, quote\"", "Title \"with, quote\"", seconds(-1)},
      {"6.5,", "", std::chrono::milliseconds(6500)},
      {"10", "", seconds(10)},
      {"-1 a=\"open,Title", "Title", seconds(-1)},  // a quote that never closes: first comma
      {"-1 a=\"\",Empty attr", "Empty attr", seconds(-1)},
  };
  for (const Case& c : cases) {
    Result<ExtInf> inf = DecodeExtInf(c.value, 4);
    ASSERT_TRUE(inf.ok()) << c.value << ": " << inf.error().Text();
    EXPECT_EQ(inf->Name, c.name) << c.value;
    EXPECT_EQ(inf->Duration, c.duration) << c.value;
    EXPECT_EQ(inf->Sequence, 4) << c.value;
  }
}

TEST(M3u8Decode, MasterPlaylistAttributes) {
  // Attributes may come in any order, unknown ones such as AUDIO and PROGRAM-ID are ignored, and
  // the quoted CODECS keeps its comma. A RESOLUTION without a number on each side of 'x' ("720",
  // "axb") leaves the width at 0. A stream entry at the end of the text with no URI line keeps an
  // empty address.
  Result<Playlist> p = Decode(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\","
      "FRAME-RATE=29.970,AUDIO=\"aud\"\n"
      "hi.m3u8\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=1, BANDWIDTH=abc,RESOLUTION=720\n"
      "lo.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=axb,BANDWIDTH=7\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->Items.size(), 3u);
  const auto& hi = std::get<ExtStreamInf>(p->Items[0]);
  EXPECT_EQ(hi.Bandwidth, 5000000);
  EXPECT_EQ(hi.ResolutionH, 1920);
  EXPECT_EQ(hi.ResolutionV, 1080);
  EXPECT_EQ(hi.Codecs, "avc1.640028,mp4a.40.2");
  EXPECT_FLOAT_EQ(hi.Framerate, 29.97f);
  EXPECT_EQ(hi.Address, "hi.m3u8");
  const auto& lo = std::get<ExtStreamInf>(p->Items[1]);
  EXPECT_EQ(lo.Bandwidth, 0);  // unconvertible numbers leave the field alone
  EXPECT_EQ(lo.ResolutionH, 0);
  EXPECT_EQ(lo.Address, "lo.m3u8");
  const auto& third = std::get<ExtStreamInf>(p->Items[2]);
  EXPECT_EQ(third.Bandwidth, 7);
  EXPECT_EQ(third.ResolutionH, 0);
  EXPECT_EQ(third.Address, "");
}

TEST(M3u8Decode, EndListFormsAndRoundTrip) {
  // The end tag is recognised even with a value after a colon or with spaces around it.
  for (const char* line : {"#EXT-X-ENDLIST", "#EXT-X-ENDLIST:junk", "  #EXT-X-ENDLIST  "}) {
    Result<Playlist> p = Decode(std::string("#EXTM3U\n") + line + "\n");
    ASSERT_TRUE(p.ok()) << line;
    ASSERT_EQ(p->Items.size(), 1u) << line;
    EXPECT_TRUE(std::holds_alternative<ExtEndList>(p->Items[0])) << line;
  }
  Playlist vod = NewMediaPlaylist(4, 0);
  vod.Append(ExtPlaylistType{"VOD"});
  vod.Append(ExtInf{milliseconds(3120), 0, "/g/1/5-0a0b0c0d-00000000.ts", "", nullptr});
  vod.Append(ExtInf{milliseconds(2880), 0, "/g/1/6-0a0b0c0e-00000000.ts", "", nullptr});
  vod.Append(ExtEndList{});
  // Encoding the decoded VOD list gives the same text again, so decoding keeps every item of an
  // encoded media playlist, in its order.
  Result<Playlist> back = Decode(vod.Encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Encode(), vod.Encode());
}

TEST(M3u8Decode, OverlongLineEndsReading) {
  // Reading stops silently at the 70000-byte line. The second segment keeps an empty address, the
  // third is lost, and Decode still succeeds.
  std::string text =
      "#EXTM3U\n#EXTINF:1,\na.ts\n#EXTINF:2,\n" + std::string(70000, 'b') + "\n#EXTINF:3,\nc\n";
  Result<Playlist> p = Decode(text);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Items.size(), 2u);
  EXPECT_EQ(std::get<ExtInf>(p->Items[1]).Address, "");
}

}  // namespace
}  // namespace vexa::m3u8
