// Damaged input: the demuxer must neither crash nor read out of bounds (the sanitizer build
// checks that), and it must be back on its feet at the next unit start or table version.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/testing.h"
#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace vexa::transport::mpegts {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::TsBuilder;
using testing::WrittenFrame;

std::vector<WrittenFrame> DemuxAll(const Bytes& data, std::mt19937& rng) {
  auto sink = std::make_shared<RecordingSink>();
  stream::OutputWriter out(sink);
  Demuxer d("damaged", out);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 3000, data.size() - pos);
    // A chunk of pure garbage at a chunk start may be reported as a sync error; the receiver
    // would restart, here the demuxer just goes on.
    (void)d.Demux({}, std::span(data).subspan(pos, n));
    pos += n;
  }
  return sink->frames;
}

using Damage = std::function<void(Bytes& data, std::size_t end, std::mt19937& rng)>;

TEST(DemuxerCorruption, RecoversAfterDamage) {
  // Keeps the table error lines the damage produces off the test's output.
  base::testing::LogCapture quiet(true);
  const std::vector<std::pair<std::string, Damage>> damages = {
      {"flipped bits",
       [](Bytes& d, std::size_t end, std::mt19937& rng) {
         for (int i = 0; i < 3000; ++i) d[rng() % end] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
       }},
      {"cut packets",
       [](Bytes& d, std::size_t end, std::mt19937& rng) {
         for (int i = 0; i < 60; ++i) {
           const std::size_t at = rng() % (end - 500);
           d.erase(d.begin() + at, d.begin() + at + 1 + rng() % 400);
           end -= 1;
         }
       }},
      {"garbage between packets",
       [](Bytes& d, std::size_t end, std::mt19937& rng) {
         for (int i = 0; i < 60; ++i) {
           const std::size_t at = (rng() % (end / 188)) * 188;
           Bytes junk(1 + rng() % 300);
           for (auto& b : junk) b = (rng() % 5 == 0) ? 0x47 : static_cast<std::uint8_t>(rng());
           d.insert(d.begin() + at, junk.begin(), junk.end());
         }
       }},
      {"changed pids",
       [](Bytes& d, std::size_t end, std::mt19937& rng) {
         const std::uint16_t pids[] = {0, 17, 0x1000, 0x100, 0x101, 0x1FFF, 42};
         for (int i = 0; i < 400; ++i) {
           const std::size_t at = (rng() % (end / 188)) * 188;
           const std::uint16_t pid = pids[rng() % 7];
           d[at + 1] = static_cast<std::uint8_t>((d[at + 1] & 0xE0) | (pid >> 8));
           d[at + 2] = static_cast<std::uint8_t>(pid & 0xFF);
         }
       }},
      {"pmt versions",
       [](Bytes& d, std::size_t end, std::mt19937& rng) {
         for (int i = 0; i < 20; ++i) {
           TsBuilder b;
           // Same PIDs, other stream types and a new version each time.
           b.Pmt(0x1000, 1,
                 {{static_cast<std::uint8_t>(i % 2 ? 0x1B : 0x24), 0x100}, {0x03, 0x101}, {0x0F, 0x102}},
                 static_cast<std::uint8_t>(1 + i));
           const std::size_t at = (rng() % (end / 188)) * 188;
           d.insert(d.begin() + at, b.out.begin(), b.out.end());
         }
       }},
  };
  for (const std::string file : {"h264_aac.ts", "h265_eac3.ts"}) {
    const Bytes clean = testing::ReadFixture(file);
    std::mt19937 rng(11);
    const auto want = DemuxAll(clean, rng);
    ASSERT_GT(want.size(), 150u);
    // The frames of the second half: their packets all lie after the damaged first 30%. They are
    // matched by element and content: timestamp repair may shift the timeline after a damaged
    // timestamp.
    const std::set<std::tuple<int, std::size_t, std::uint64_t>> tail = [&] {
      std::set<std::tuple<int, std::size_t, std::uint64_t>> s;
      for (std::size_t i = want.size() / 2; i < want.size(); ++i) {
        s.emplace(want[i].index, want[i].size, want[i].hash);
      }
      return s;
    }();
    for (const auto& [name, damage] : damages) {
      SCOPED_TRACE(file + ": " + name);
      Bytes data = clean;
      std::mt19937 drng(5);
      damage(data, clean.size() * 30 / 100, drng);
      const auto got = DemuxAll(data, rng);
      std::set<std::tuple<int, std::size_t, std::uint64_t>> seen;
      for (const auto& f : got) seen.emplace(f.index, f.size, f.hash);
      std::size_t missing = 0;
      for (const auto& f : tail) {
        if (seen.count(f) == 0) {
          ++missing;
          ADD_FAILURE() << "missing frame of element " << std::get<0>(f) << " size " << std::get<1>(f);
        }
      }
      EXPECT_EQ(missing, 0u) << "of " << tail.size();
      // The damage did hit: some frames of the first quarter are gone or changed.
      std::size_t lost = 0;
      for (std::size_t i = 0; i < want.size() / 4; ++i) {
        lost += seen.count({want[i].index, want[i].size, want[i].hash}) == 0;
      }
      EXPECT_GT(lost, 0u);
    }
  }
}

TEST(DemuxerCorruption, RandomBytesNeverCrash) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    Bytes data(20000 + rng() % 20000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Sprinkle sync bytes at packet steps so that the packet paths are reached.
    for (std::size_t i = 0; i < data.size(); i += 188) data[i] = 0x47;
    // And a few valid tables so that elements exist.
    TsBuilder b;
    b.Pat({{1, 0x1000}});
    b.Pmt(0x1000, 1, {{0x1B, 0x100}, {0x24, 0x101}, {0x02, 0x102}, {0x0F, 0x103}});
    data.insert(data.begin(), b.out.begin(), b.out.end());
    for (std::size_t i = b.out.size(); i + 3 < data.size(); i += 188) {
      data[i + 1] = static_cast<std::uint8_t>((data[i + 1] & 0xE0) | 0x01);
      data[i + 2] = static_cast<std::uint8_t>(rng() % 4);
    }
    std::vector<WrittenFrame> frames;
    {
      base::testing::LogCapture quiet(true);
      frames = DemuxAll(data, rng);
    }
    for (const auto& f : frames) {
      EXPECT_GE(f.index, 0);
      EXPECT_LT(f.index, 4);
    }
  }
}

}  // namespace
}  // namespace vexa::transport::mpegts
