// Demuxing real transport streams from memory to the discard sink, in bytes per second.
// Each pass feeds the whole file again; the timestamps jumping back at the start of a pass
// cost one warning per stream, which goes to a silenced log.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "transport/mpegts/demuxer.h"
#include "transport/stream/output_writer.h"

namespace {

using vexa::transport::mpegts::Demuxer;
using vexa::transport::stream::OutputWriter;

std::vector<std::uint8_t> Load(const std::string& name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_Demux(benchmark::State& state, const std::string& file) {
  vexa::log::SetStderrSink([](std::string_view) {});
  vexa::log::SetStdoutSink([](std::string_view) {});
  const auto data = Load(file);
  if (data.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  OutputWriter output;  // the discard sink
  Demuxer demuxer("bench", output);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
      auto st = demuxer.Demux({}, std::span(data).subspan(pos, std::min(chunk, data.size() - pos)));
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  vexa::log::SetStderrSink({});
  vexa::log::SetStdoutSink({});
}

BENCHMARK_CAPTURE(BM_Demux, h264_aac, std::string("h264_aac.ts"))->Arg(1316)->Arg(65536);
BENCHMARK_CAPTURE(BM_Demux, h265_eac3, std::string("h265_eac3.ts"))->Arg(65536);
BENCHMARK_CAPTURE(BM_Demux, mpeg2_mp2, std::string("mpeg2_mp2.ts"))->Arg(65536);
BENCHMARK_CAPTURE(BM_Demux, demo_640x360, std::string("demo.ts"))->Arg(1316)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
