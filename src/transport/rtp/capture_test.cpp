// A real capture: H.264 and AAC made by ffmpeg, sent as RTP by GStreamer's payloaders (STAP-A
// parameter sets, FU-A fragments, AAC-hbr), through the demuxer; the frames written must decode
// cleanly in ffmpeg and keep their timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "transport/rtp/demuxer.h"
#include "transport/rtp/rtp_test_util.h"

namespace vexa::transport::rtp {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

Bytes Hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// What a camera sends: no B-frames, no encoder SEI, one or several slices per picture.
struct Source {
  const char* name;
  int slices;
};

class Capture : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (std::system("command -v gst-launch-1.0 >/dev/null && command -v ffmpeg >/dev/null") != 0)
      GTEST_SKIP() << "GStreamer or ffmpeg missing (scripts/setup.sh installs them)";
    dir = fs::temp_directory_path() / ("vexa-rtp-capture-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string ts = (dir / "camera.ts").string();
    ASSERT_EQ(std::system(
                  ("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi "
                   "-i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
                   "-x264-params slices=" +
                   std::to_string(GetParam().slices) +
                   " -bsf:v filter_units=remove_types=6 -c:a aac -ac 2 -f mpegts " + ts)
                      .c_str()),
              0);
    ASSERT_EQ(std::system(("bash " + std::string(VEXA_SOURCE_DIR) + "/scripts/make-rtp-capture.sh " + ts +
                           " " + dir.string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  void TearDown() override {
    if (!dir.empty() && !std::getenv("KEEP")) fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_P(Capture, DecodesCleanlyWithSteadyTimestamps) {
  std::ifstream cfg(dir / "aac-config");
  std::string config;
  cfg >> config;
  const auto packets = testing::Interleave(
      {testing::ReadFramed((dir / "video.rtp").string()), testing::ReadFramed((dir / "audio.rtp").string())},
      {90000, 48000});
  ASSERT_GT(packets.size(), 200u);

  Timeline timeline([] { return std::int64_t{1'000'000'000}; });
  auto sink = std::make_shared<testing::RecordingSink>();
  auto output = std::make_shared<stream::OutputWriter>(sink);
  timing::Options options;
  options.clock = [] { return std::int64_t{1'000'000'000}; };
  Demuxer d("capture", output, timeline, options);
  // No parameter sets from a description: the stream brings them in STAP-A.
  ASSERT_TRUE(d.SetMedia(0, Track{TrackCodec::kH264, 90000, {}, {}}));
  ASSERT_TRUE(d.SetMedia(1, Track{TrackCodec::kAAC, 48000, {}, Hex(config)}));
  for (const auto& p : packets) d.OnRTP({}, p.media, p.bytes);
  EXPECT_EQ(d.stats().gaps, 0u);
  EXPECT_EQ(d.stats().damaged, 0u);

  const auto video = sink->Of(0);
  const auto audio = sink->Of(1);
  // 2 s at 25 frames per second, the last frame held back; 1024 samples per audio frame.
  EXPECT_EQ(video.size(), 49u);
  EXPECT_GT(audio.size(), 85u);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(video[0].key);
  for (std::size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i].pts - video[i - 1].pts, 3600) << i;
  // The sender's audio clock steps by 1024 samples, give or take one where it rounded.
  for (std::size_t i = 1; i < audio.size(); ++i) ASSERT_NEAR(audio[i].pts - audio[i - 1].pts, 1920, 2) << i;
  // Audio starts within 100 ms of video.
  EXPECT_LT(std::abs(audio[0].pts - video[0].pts), 9000);

  std::ofstream v(dir / "out.h264", std::ios::binary), a(dir / "out.aac", std::ios::binary);
  for (const auto& f : video)
    v.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  for (const auto& f : audio)
    a.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  v.close();
  a.close();
  for (const char* name : {"out.h264", "out.aac"}) {
    const std::string file = (dir / name).string();
    EXPECT_EQ(Shell("ffmpeg -v error -i " + file + " -f null - 2>&1"), "") << name;
  }
  EXPECT_EQ(
      Shell(
          "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames,width,height "
          "-of csv=p=0 " +
          (dir / "out.h264").string()),
      "640,360,49\n");
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries stream=sample_rate,channels,nb_read_frames "
                  "-of csv=p=0 " +
                  (dir / "out.aac").string()),
            "48000,2," + std::to_string(audio.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Rtp, Capture, ::testing::Values(Source{"OneSlice", 1}, Source{"FourSlices", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::transport::rtp
