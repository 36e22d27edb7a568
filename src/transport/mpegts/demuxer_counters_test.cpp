// The demuxer's input counts: every transport packet taken in, and every payload packet of an
// elementary stream whose continuity counter does not follow the one before.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace vexa::transport::mpegts {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::TsBuilder;

// One packet of the video PID: its continuity counter, and whether its adaptation field flags
// a discontinuity.
struct Step {
  std::uint8_t cc;
  bool discontinuity = false;
};

TEST(DemuxerCounters, ContinuityErrorsAndPackets) {
  base::testing::LogCapture quiet(true);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::uint64_t errors;
  };
  const std::vector<Case> cases = {
      {"in order", {{0}, {1}, {2}, {3}}, 0},
      {"wraps after 15", {{14}, {15}, {0}, {1}}, 0},
      {"a duplicate", {{0}, {1}, {1}, {2}}, 0},
      {"one packet lost", {{0}, {1}, {3}, {4}}, 1},
      {"two gaps", {{0}, {2}, {5}, {6}}, 2},
      {"backwards", {{5}, {6}, {2}, {3}}, 1},
      {"flagged discontinuity", {{0}, {1}, {9, true}, {10}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder b;
    b.Pat({{1, 4096}});
    b.Pmt(4096, 1, {{0x1B, 256}});
    const std::size_t tables = b.out.size() / 188;
    for (const Step& s : c.steps) {
      // Continuation payload (no unit start), shorter than a packet so that an adaptation
      // field is present to carry the flag.
      b.Packet(256, false, Bytes(100, 0xAB), s.cc);
      if (s.discontinuity) b.out[b.out.size() - 188 + 5] |= 0x80;
    }
    stream::OutputWriter out(std::make_shared<RecordingSink>());
    Demuxer d("counters", out);
    ASSERT_TRUE(d.Demux({}, b.out).ok());
    EXPECT_EQ(out.Counters.continuityErrors.load(), c.errors);
    EXPECT_EQ(out.Counters.packets.load(), tables + c.steps.size());
  }
}

// Packets without payload keep their counter, and packets of PIDs nobody listens to are
// not checked: neither is an error.
TEST(DemuxerCounters, PacketsWithoutPayloadAndUnknownPidsAreNotChecked) {
  base::testing::LogCapture quiet(true);
  TsBuilder b;
  b.Pat({{1, 4096}});
  b.Pmt(4096, 1, {{0x1B, 256}});
  b.Packet(256, false, Bytes(100, 0xAB), 3);
  // Adaptation field only, with a counter that would be out of order on a payload packet.
  b.Packet(256, false, Bytes(100, 0xAB), 9);
  b.out[b.out.size() - 188 + 3] = 0x20 | 9;
  b.out[b.out.size() - 188 + 4] = 183;
  b.Packet(256, false, Bytes(100, 0xAB), 4);
  b.Packet(300, false, Bytes(100, 0xAB), 7);
  b.Packet(300, false, Bytes(100, 0xAB), 2);
  stream::OutputWriter out(std::make_shared<RecordingSink>());
  Demuxer d("counters", out);
  ASSERT_TRUE(d.Demux({}, b.out).ok());
  EXPECT_EQ(out.Counters.continuityErrors.load(), 0u);
  EXPECT_EQ(out.Counters.packets.load(), b.out.size() / 188);
}

}  // namespace
}  // namespace vexa::transport::mpegts
