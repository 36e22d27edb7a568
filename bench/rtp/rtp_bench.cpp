// The RTP depacketizers against the TS demuxer on the same media: testdata/demo.ts (H.264 and
// AAC) as it is, and as GStreamer's RTP payloaders send it (recorded by
// scripts/make-rtp-capture.sh into a temporary directory). Each side is fed from memory, pass
// after pass, into the discard sink through its timing stage (pacing off), as fast as it goes.
// The figure is input MB per CPU-second of this process (RTP packets with their headers; TS
// packets), with the ratio RTP / TS.
//
// Google Benchmark's flags, given by `make bench`, are accepted and ignored.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "transport/mpegts/demuxer.h"
#include "transport/rtp/demuxer.h"
#include "transport/rtp/rtp_test_util.h"
#include "transport/stream/output_writer.h"

namespace {

namespace fs = std::filesystem;
namespace rtp = vexa::transport::rtp;
using vexa::transport::stream::OutputWriter;

constexpr double kMeasureCpuSeconds = 3.0;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figure {
  double mb = 0;
  double cpu = 0;
  int passes = 0;
  double rate() const { return cpu > 0 ? mb / cpu : 0; }
};

// Runs `pass` (which returns the bytes it fed) until kMeasureCpuSeconds of CPU have gone, after
// one pass to warm up.
template <class Pass>
Figure Measure(Pass pass) {
  pass();
  Figure f;
  const double cpu0 = CpuSeconds();
  double bytes = 0;
  while (CpuSeconds() - cpu0 < kMeasureCpuSeconds) {
    bytes += static_cast<double>(pass());
    ++f.passes;
  }
  f.cpu = CpuSeconds() - cpu0;
  f.mb = bytes / 1e6;
  return f;
}

std::vector<std::uint8_t> Hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  vexa::log::SetStderrSink([](std::string_view) {});
  vexa::log::SetStdoutSink([](std::string_view) {});
  const std::string src = VEXA_SOURCE_DIR;
  const std::string media = src + "/testdata/demo.ts";
  std::ifstream in(media, std::ios::binary);
  const std::vector<std::uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ts.empty()) {
    std::fprintf(stderr, "rtp_bench: testdata/demo.ts missing\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("vexa-rtp-bench-" + std::to_string(getpid()));
  const std::string make = "bash " + src + "/scripts/make-rtp-capture.sh " + media + " " + dir.string();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "rtp_bench: no capture (GStreamer missing? scripts/setup.sh installs it)\n");
    fs::remove_all(dir);
    return 1;
  }
  std::string config;
  std::ifstream(dir / "aac-config") >> config;
  const auto packets = rtp::testing::Interleave({rtp::testing::ReadFramed((dir / "video.rtp").string()),
                                                 rtp::testing::ReadFramed((dir / "audio.rtp").string())},
                                                {90000, 48000});
  fs::remove_all(dir);

  // One session per pass, as after a reconnect: the timeline carries on.
  rtp::Timeline timeline;
  const Figure r = Measure([&] {
    auto output = std::make_shared<OutputWriter>();
    rtp::Demuxer d("bench", output, timeline);
    d.SetMedia(0, rtp::Track{rtp::TrackCodec::kH264, 90000, {}, {}});
    d.SetMedia(1, rtp::Track{rtp::TrackCodec::kAAC, 48000, {}, Hex(config)});
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      d.OnRTP({}, p.media, p.bytes);
      bytes += p.bytes.size();
    }
    return bytes;
  });
  const Figure t = Measure([&] {
    OutputWriter output;
    vexa::transport::mpegts::Demuxer d("bench", output);
    constexpr std::size_t kChunk = 7 * 188;  // one UDP datagram's worth
    for (std::size_t pos = 0; pos < ts.size(); pos += kChunk)
      (void)d.Demux({}, std::span(ts).subspan(pos, std::min(kChunk, ts.size() - pos)));
    return ts.size();
  });

  std::printf("%-30s %10s %10s %8s %14s\n", "demo.ts (H.264 + AAC, 10 s)", "MB", "CPU s", "passes",
              "MB per CPU-s");
  std::printf("%-30s %10.1f %10.2f %8d %14.1f\n", "RTP depacketizers", r.mb, r.cpu, r.passes, r.rate());
  std::printf("%-30s %10.1f %10.2f %8d %14.1f\n", "TS demuxer", t.mb, t.cpu, t.passes, t.rate());
  std::printf("RTP / TS: %.2f (goal >= 0.5)\n", t.rate() > 0 ? r.rate() / t.rate() : 0.0);
  return r.mb > 0 && t.mb > 0 ? 0 : 1;
}
