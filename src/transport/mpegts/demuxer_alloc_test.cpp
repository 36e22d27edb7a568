// Counts the allocations of the test process, to show that demuxing a running stream
// allocates nothing: payload goes from the packets straight into the assemblers.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace {
std::atomic<long> g_demuxer_test_allocations{0};
std::atomic<long> g_demuxer_test_live_bytes{0};  // held by objects made with new
}  // namespace

void* operator new(std::size_t n) {
  g_demuxer_test_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    g_demuxer_test_live_bytes.fetch_add(long(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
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
void operator delete(void* p) noexcept {
  if (p) g_demuxer_test_live_bytes.fetch_sub(long(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vexa::transport::mpegts {
namespace {

// Counts frames without storing anything.
class CountingSink : public stream::OutputWriterSink {
 public:
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return c_; }
  stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context&) override { ++contexts; }
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    ++frames;
    bytes += ctx.Elements[index]->Encoder->Frame().size();
  }
  long frames = 0, contexts = 0;
  std::size_t bytes = 0;

 private:
  stream::TsCorrection c_;
};

TEST(DemuxerAllocations, NoneOnceTheTablesAreKnown) {
  for (const char* file : {"h264_aac.ts", "h265_eac3.ts", "mpeg2_mp2.ts"}) {
    SCOPED_TRACE(file);
    const auto data = testing::ReadFixture(file);
    auto sink = std::make_shared<CountingSink>();
    stream::OutputWriter out(sink);
    Demuxer d("alloc", out);
    const std::size_t half = data.size() / 2;
    ASSERT_TRUE(d.Demux({}, std::span(data).first(half)).ok());
    const long frames_before = sink->frames;
    const long before = g_demuxer_test_allocations.load();
    for (std::size_t pos = half; pos < data.size(); pos += 1316) {
      ASSERT_TRUE(
          d.Demux({}, std::span(data).subspan(pos, std::min<std::size_t>(1316, data.size() - pos))).ok());
    }
    EXPECT_EQ(g_demuxer_test_allocations.load() - before, 0);
    EXPECT_GT(sink->frames - frames_before, 50);
  }
}

// A stream table may list many streams that never carry a frame; each may cost its small
// bookkeeping, but no frame buffer until its frames arrive, and then only what they need.
TEST(DemuxerAllocations, FrameBuffersAreSizedByTheFramesThatArrive) {
  testing::TsBuilder pat;
  pat.Pat({{1, 4096}});
  testing::TsBuilder pmt;
  std::vector<testing::TsBuilder::Stream> streams;
  const std::uint8_t types[] = {0x1B, 0x24, 0x02, 0x0F};  // H.264, H.265, MPEG-2 video, AAC
  for (std::uint16_t i = 0; i < Demuxer::kMaxElements; ++i)
    streams.push_back({types[i % 4], static_cast<std::uint16_t>(300 + i)});
  pmt.Pmt(4096, 1, streams);
  // Frames of 20,000 bytes on the first (H.264) stream.
  testing::TsBuilder frames;
  for (int i = 0; i < 4; ++i)
    frames.Pes(300, 0xE0, 9000 + i * 3600, 9000 + i * 3600, testing::Bytes(20000, 0x11));

  auto sink = std::make_shared<CountingSink>();
  stream::OutputWriter out(sink);
  Demuxer d("alloc", out);
  auto held = [] { return g_demuxer_test_live_bytes.load(); };
  ASSERT_TRUE(d.Demux({}, pat.out).ok());
  const long before_pmt = held();
  ASSERT_TRUE(d.Demux({}, pmt.out).ok());
  ASSERT_EQ(d.Context().Elements.size(), Demuxer::kMaxElements);
  ASSERT_EQ(sink->contexts, 1);
  EXPECT_LT(held() - before_pmt, 64 * 1024) << "bytes held for " << Demuxer::kMaxElements << " streams";

  const long before_frames = held();
  ASSERT_TRUE(d.Demux({}, frames.out).ok());
  EXPECT_EQ(sink->frames, 3);
  EXPECT_GE(held() - before_frames, 20000);
  EXPECT_LT(held() - before_frames, 64 * 1024) << "the buffer grows to the frame size, not to its cap";
}

}  // namespace
}  // namespace vexa::transport::mpegts
