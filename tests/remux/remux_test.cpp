// Every segment vexa-remux cuts from a fixture must stand on its own for a player (readable
// without errors, same streams, tables first, a key frame first, timestamps continuing from the
// previous segment) and the playlist must play through.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vexa::support::ReadFile;
using vexa::support::TempDir;

// Outcome of one shell command: exit stays -1 unless the process ended normally, and out and err
// hold everything it wrote to stdout and stderr.
struct CmdResult {
  int exit = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

// Runs cmd through the shell with stdin closed and both output streams sent to files in dir, then
// reads them back, so every call reuses and overwrites dir/cmd.out and dir/cmd.err.
CmdResult Exec(const std::string& cmd, const fs::path& dir) {
  const fs::path out = dir / "cmd.out", err = dir / "cmd.err";
  const std::string full = cmd + " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
  CmdResult r;
  const int status = std::system(full.c_str());
  // A command killed by a signal has no exit code, so it is reported as -1 and never matches an
  // expected 0.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// What ffprobe reports for one file: codecs in stream order, every packet in file order, and
// stderr plus any nonzero exit gathered into errors, which stays empty on success.
struct Probe {
  std::vector<std::string> codecs;  // in stream order
  struct Packet {
    std::string type;
    double pts, dts, duration;
    bool key;
  };
  std::vector<Packet> packets;
  std::string errors;
};

// Reads the field as a string and converts it, giving NaN when ffprobe left the field out (for
// example a packet with no pts).
double Num(const json& j, const char* key) {
  if (!j.contains(key)) return NAN;
  return std::stod(j[key].get<std::string>());
}

Probe ProbeFile(const fs::path& file, const fs::path& dir) {
  CmdResult r = Exec(fmt::format("ffprobe -v error -show_entries stream=codec_name,codec_type -show_entries "
                                 "packet=codec_type,pts_time,dts_time,duration_time,flags -of json {}",
                                 Quote(file.string())),
                     dir);
  Probe p;
  p.errors = r.err;
  if (r.exit != 0) p.errors += fmt::format("exit {}", r.exit);
  // Parsing without exceptions lets bad output become an error message instead of aborting the
  // test.
  json j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) {
    p.errors += "unreadable ffprobe output";
    return p;
  }
  for (const auto& s : j.value("streams", json::array())) p.codecs.push_back(s.value("codec_name", ""));
  for (const auto& k : j.value("packets", json::array())) {
    // A packet counts as a key frame when its flags string contains 'K'.
    p.packets.push_back({k.value("codec_type", ""), Num(k, "pts_time"), Num(k, "dts_time"),
                         Num(k, "duration_time"), k.value("flags", "").find('K') != std::string::npos});
  }
  return p;
}

struct Segment {
  std::string name;
  double extinf;
};

// Pairs each segment URI with the most recent #EXTINF duration. A URI with no earlier #EXTINF gets
// -1.
std::vector<Segment> ReadPlaylist(const fs::path& file) {
  std::vector<Segment> segments;
  std::istringstream in(ReadFile(file));
  std::string line;
  double extinf = -1;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      // The 8 skips "#EXTINF:", and stod stops at the comma, so "#EXTINF:2.000," gives 2.0.
      extinf = std::stod(line.substr(8));
    } else if (!line.empty() && line[0] != '#') {
      segments.push_back({line, extinf});
    }
  }
  return segments;
}

struct Case {
  const char* fixture;
  int seconds;
};

// Gives gtest a readable form of the parameter in failure messages, such as "demo.ts -d 3".
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.fixture << " -d " << c.seconds;
}

class RemuxTest : public testing::TestWithParam<Case> {};

TEST_P(RemuxTest, SegmentsStandAloneAndPlaylistPlays) {
  const Case c = GetParam();
  TempDir tmp("remux_test.");
  fs::path input = fs::path(VEXA_SOURCE_DIR) / "testdata" / c.fixture;
  // This fixture is generated into the temp directory rather than read from testdata.
  if (std::string(c.fixture) == "audio_first.ts") {
    // A programme that lists its audio before its video: the video is element 1.
    input = tmp.path() / c.fixture;
    CmdResult gen =
        Exec(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000 -t 5 -map 1:a -map 0:v -c:v libx264 "
                         "-preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -f mpegts {}",
                         Quote(input.string())),
             tmp.path());
    ASSERT_EQ(gen.exit, 0) << gen.err;
  }
  ASSERT_TRUE(fs::exists(input)) << input;
  const fs::path out = tmp.path() / "out";
  CmdResult remux =
      Exec(fmt::format("{} -d {} {} {}", VEXA_REMUX, c.seconds, Quote(input.string()), Quote(out.string())),
           tmp.path());
  ASSERT_EQ(remux.exit, 0) << remux.err;
  // The tool's stdout must mention "segments".
  EXPECT_NE(remux.out.find("segments"), std::string::npos) << remux.out;

  Probe source = ProbeFile(input, tmp.path());
  ASSERT_EQ(source.errors, "");
  ASSERT_EQ(source.codecs.size(), 2u);
  std::vector<double> source_keys;
  for (const auto& k : source.packets) {
    // Key-frame decode times of the source video are the only places where a cut may fall.
    if (k.type == "video" && k.key) source_keys.push_back(k.dts);
  }
  ASSERT_GE(source_keys.size(), 3u);

  std::vector<Segment> segments = ReadPlaylist(out / "playlist.m3u8");
  ASSERT_GE(segments.size(), 2u);
  // NaN until the first segment is checked; they are read only when i > 0.
  double last_video_dts = NAN, last_video_dur = NAN, last_audio_pts = NAN, last_audio_dur = NAN;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i].name);
    const fs::path file = out / segments[i].name;
    const std::string bytes = ReadFile(file);
    // A segment must be whole 188-byte transport packets and hold at least three, so that pid(0),
    // pid(1) and the PCR scan stay in range.
    ASSERT_GE(bytes.size(), 3 * 188u);
    ASSERT_EQ(bytes.size() % 188, 0u);
    // PID of packet n: the low 5 bits of byte 1 followed by all 8 bits of byte 2.
    auto pid = [&](size_t n) {
      return ((bytes[n * 188 + 1] & 0x1F) << 8) | static_cast<uint8_t>(bytes[n * 188 + 2]);
    };
    EXPECT_EQ(pid(0), 0) << "PAT first";
    EXPECT_EQ(pid(1), 100) << "PMT second";
    // The programme's PCR PID carries the PCR, often enough for a decoder's clock (100 ms).
    CmdResult prog = Exec(
        fmt::format("ffprobe -v error -show_entries program=pcr_pid -of csv=p=0 {}", Quote(file.string())),
        tmp.path());
    const int pcr_pid = std::atoi(prog.out.c_str());
    std::vector<size_t> pcr_packets;
    for (size_t n = 0; n < bytes.size() / 188; ++n) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + n * 188;
      // Adaptation field present (0x20), long enough to hold a PCR (length 7 or more), and PCR
      // flag (0x10) set.
      if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
        EXPECT_EQ(pid(n), pcr_pid) << "PCR on another PID";
        pcr_packets.push_back(n);
      }
    }
    // At least ten PCRs per target second, so a 2-second case needs 20.
    EXPECT_GE(pcr_packets.size(), static_cast<size_t>(c.seconds) * 10);

    Probe p = ProbeFile(file, tmp.path());
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codecs, source.codecs);
    std::vector<Probe::Packet> video, audio;
    for (const auto& k : p.packets) (k.type == "video" ? video : audio).push_back(k);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(video.front().key) << "starts with a key frame";

    // Timestamps continue from the previous segment: one frame on for video, one packet on
    // for audio.
    if (i > 0) {
      // With 25 fps video, a previous segment ending at dts 1.96 must be followed by one starting
      // at 2.00, within 2 ms.
      EXPECT_NEAR(video.front().dts, last_video_dts + last_video_dur, 0.002);
      EXPECT_NEAR(audio.front().pts, last_audio_pts + last_audio_dur, 0.002);
    }
    for (size_t k = 1; k < video.size(); ++k) EXPECT_GT(video[k].dts, video[k - 1].dts);

    // Cut at the first key frame of the source at or after the segment duration.
    const double start = video.front().dts;
    // Covered time includes the last frame's duration: frames at 0 to 1.96, each 0.04 long, give a
    // span of 2.0.
    const double span = video.back().dts - start + video.back().duration;
    double cut = NAN;
    for (double k : source_keys) {
      // For the demo.ts case, with keys at 0, 2 and 4 and a segment starting at 0, key 2 falls
      // short of 3 seconds, so the cut is at 4.
      if (k - start >= c.seconds - 0.001) {
        cut = k;
        break;
      }
    }
    // Every segment but the last must end exactly at its cut and be described by EXTINF to within
    // 1 ms. The last segment may be shorter, but must not run past a key frame that would have
    // ended it.
    if (i + 1 < segments.size()) {
      ASSERT_FALSE(std::isnan(cut)) << "cut without a key frame";
      EXPECT_GE(span, c.seconds - 0.001);
      EXPECT_NEAR(span, cut - start, 0.002);
      EXPECT_NEAR(segments[i].extinf, cut - start, 0.001);
    } else if (!std::isnan(cut)) {
      EXPECT_LE(span, cut - start + 0.002);
    }
    // Saved so that the next segment's first timestamps can be checked against this one's end.
    last_video_dts = video.back().dts;
    last_video_dur = video.back().duration;
    last_audio_pts = audio.back().pts;
    last_audio_dur = audio.back().duration;
  }

  // Reads the whole playlist with stream copy into the null muxer, so any error or warning on
  // stderr fails the test.
  CmdResult play = Exec(fmt::format("ffmpeg -nostdin -v error -i {} -c copy -f null -",
                                    Quote((out / "playlist.m3u8").string())),
                        tmp.path());
  EXPECT_EQ(play.exit, 0);
  EXPECT_EQ(play.err, "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RemuxTest,
                         testing::Values(Case{"h264_aac.ts", 2}, Case{"h265_eac3.ts", 2},
                                         Case{"mpeg2_mp2.ts", 2}, Case{"h264_mp3.ts", 2},
                                         // Key frames every second: 3-second segments.
                                         Case{"h264_aac.ts", 3},
                                         // Key frames every 2 s: a 3-second target gives 4 s.
                                         Case{"demo.ts", 3}, Case{"audio_first.ts", 2}),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Builds test names from the fixture name without its extension plus
                           // the duration, e.g. "h264_aac_3s".
                           std::string n = info.param.fixture;
                           n = n.substr(0, n.find('.'));
                           return n + "_" + std::to_string(info.param.seconds) + "s";
                         });

// Each bad invocation must end with its expected exit code (2 for argument errors, 1 for input
// errors) and name the problem on stderr.
TEST(RemuxToolTest, BadInputsFailClearly) {
  TempDir tmp("remux_test.");
  struct Bad {
    std::string args;
    int exit;
    std::string message;
  };
  const fs::path garbage = tmp.path() / "garbage.ts";
  // The file size is a multiple of 188, but it is filled with 'x' bytes, so it holds no valid
  // transport packets and should yield no segments.
  std::ofstream(garbage) << std::string(188 * 50, 'x');
  const std::vector<Bad> cases = {
      {"", 2, "usage"},
      {"-d 0 a b", 2, "segment duration"},
      {Quote((tmp.path() / "missing.ts").string()) + " " + Quote((tmp.path() / "o1").string()), 1, "open"},
      {Quote(garbage.string()) + " " + Quote((tmp.path() / "o2").string()), 1, "no segment"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.args);
    // An empty args string runs the tool with no arguments at all, which must print usage.
    CmdResult r = Exec(std::string(VEXA_REMUX) + " " + b.args, tmp.path());
    EXPECT_EQ(r.exit, b.exit);
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
}

}  // namespace
