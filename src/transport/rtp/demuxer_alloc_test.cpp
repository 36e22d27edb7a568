// Counts the allocations of the test process, to show that depacketizing a running session
// allocates nothing: payloads go from the packets straight into the assemblers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "transport/rtp/demuxer.h"
#include "transport/rtp/rtp_test_util.h"

namespace {
// Counts every allocation of the test process through the replaced global operator new.
std::atomic<long> g_rtp_test_allocations{0};
}  // namespace

// Zero-size requests ask malloc for one byte, so a successful call never returns null.
void* operator new(std::size_t n) {
  g_rtp_test_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The array and nothrow forms forward here, so each allocation is counted once.
void* operator new[](std::size_t n) {
  return operator new(n);
}
// Turns the throwing form's failure into nullptr, as the nothrow contract requires.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
// All forms free with free(), matching the malloc in operator new.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace vexa::transport::rtp {
namespace {

using testing::Bytes;
using testing::Rtp;

// Keeps only running totals, so the sink allocates nothing while frames are written.
class CountingSink : public stream::OutputWriterSink {
 public:
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return c_; }
  stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context&) override {}
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    bytes += ctx.Elements[static_cast<std::size_t>(index)]->Encoder->Frame().size();
    ++frames;
  }
  std::size_t bytes = 0;
  int frames = 0;

 private:
  stream::TsCorrection c_;
};

TEST(RtpDemuxerAllocations, NoneWhileRunning) {
  const Bytes sps = {0x67, 0x64, 0x00, 0x0D, 0xAC, 0xD9, 0x41, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00,
                     0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0x99, 0x60};
  const Bytes pps = {0x68, 0xEF, 0xBC, 0xB0};
  // One second of video (a key picture in STAP-A + FU-A, then pictures of four slices) and audio.
  std::vector<std::pair<int, Bytes>> second;
  // The sequence counters persist across calls to build, so consecutive seconds show no gaps.
  std::uint16_t vs = 0, as = 0;
  std::uint32_t audioTs = 0;
  auto fill = [](Bytes head, std::size_t n) {
    head.resize(head.size() + n, 0x5A);
    return head;
  };
  // Builds packets outside the measured window; their allocations happen before `before` is read.
  auto build = [&](std::uint32_t base) {
    second.clear();
    for (std::uint32_t f = 0; f < 25; ++f) {
      // 25 pictures 3600 ticks apart make one second at 90 kHz.
      const std::uint32_t ts = base + 3600 * f;
      if (f == 0) {
        Bytes stap = {0x78, 0x00, static_cast<std::uint8_t>(sps.size())};
        stap.insert(stap.end(), sps.begin(), sps.end());
        stap.insert(stap.end(), {0x00, static_cast<std::uint8_t>(pps.size())});
        stap.insert(stap.end(), pps.begin(), pps.end());
        second.push_back({0, Rtp(vs++, ts, false, stap)});
        second.push_back({0, Rtp(vs++, ts, false, fill({0x7C, 0x85, 0x88}, 1200))});
        for (int i = 0; i < 20; ++i) second.push_back({0, Rtp(vs++, ts, false, fill({0x7C, 0x05}, 1200))});
        second.push_back({0, Rtp(vs++, ts, true, fill({0x7C, 0x45}, 600))});
      } else {
        for (int s = 0; s < 4; ++s)
          second.push_back(
              {0, Rtp(vs++, ts, s == 3, fill({0x41, static_cast<std::uint8_t>(s == 0 ? 0x9A : 0x4A)}, 900))});
      }
      // Two AAC frames follow each picture, with audio timestamps continuing across seconds in
      // steps of 1024.
      for (int a = 0; a < 2; ++a, audioTs += 1024)
        second.push_back({1, Rtp(as++, audioTs, true, fill({0x00, 0x10, 0x03, 0x00}, 96))});
    }
  };

  // Fixed clocks keep the timeline and stage independent of real time.
  Timeline timeline([] { return std::int64_t{1'000'000'000}; });
  auto sink = std::make_shared<CountingSink>();
  auto output = std::make_shared<stream::OutputWriter>(sink);
  timing::Options options;
  options.clock = [] { return std::int64_t{1'000'000'000}; };
  Demuxer d("alloc", output, timeline, options);
  ASSERT_TRUE(d.SetMedia(0, Track{TrackCodec::kH264, 90000, {sps, pps}, {}}));
  ASSERT_TRUE(d.SetMedia(1, Track{TrackCodec::kAAC, 48000, {}, {0x11, 0x90}}));
  // The first second grows the frame buffers to their working size.
  build(90000);
  for (const auto& [m, p] : second) d.OnRTP({}, m, p);
  for (std::uint32_t s = 2; s < 5; ++s) {
    build(90000 * s);
    const int framesBefore = sink->frames;
    const long before = g_rtp_test_allocations.load();
    // Only the demuxer's work runs between the two counter reads.
    for (const auto& [m, p] : second) d.OnRTP({}, m, p);
    EXPECT_EQ(g_rtp_test_allocations.load() - before, 0) << "second " << s;
    // 25 pictures plus 50 audio frames are written per second. Each track's last unit is held
    // until the next second's first unit releases it.
    EXPECT_EQ(sink->frames - framesBefore, 75) << "second " << s;
  }
  EXPECT_EQ(d.stats().damaged, 0u);
}

}  // namespace
}  // namespace vexa::transport::rtp
