// Counts the allocations of the test process, to show that demuxing a running stream
// allocates nothing: payload goes from the packets straight into the assemblers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace {
std::atomic<long> g_demuxer_test_allocations{0};
}

void* operator new(std::size_t n) {
  g_demuxer_test_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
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

}  // namespace
}  // namespace vexa::transport::mpegts
