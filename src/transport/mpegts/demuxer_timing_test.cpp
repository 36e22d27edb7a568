// The demuxer with its timing side: timestamp repair on real streams and the key-frame play
// buffer replaying a real group of pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "transport/mpegts/demuxer.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace vexa::transport::mpegts {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using base::testing::WaitFor;
using testing::Bytes;
using ::testing::HasSubstr;
using testing::ReadFixture;

// Records frames under a lock: the play buffer writes from its own task.
class LockedSink final : public stream::OutputWriterSink {
 public:
  struct Frame {
    bool video;
    bool key;
    int64_t dts;
  };
  void Close() override {}
  stream::TsCorrection& DtsCorrection() override { return c_; }
  stream::TsCorrection& PtsCorrection() override { return c_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context&) override {}
  void UpdateStreamName(std::string_view) override {}
  void WriteElement(stream::Context& ctx, int index) override {
    const auto& el = *ctx.Elements.at(static_cast<size_t>(index));
    std::lock_guard lock(mu_);
    frames_.push_back(
        {el.IsVideo(), el.IsVideo() && el.Video()->IsKeyFrame(), static_cast<int64_t>(el.Dts.Value())});
  }
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
  stream::TsCorrection c_;
};

void Feed(Demuxer& d, const Bytes& data, std::stop_token ctx = {}) {
  for (size_t pos = 0; pos < data.size(); pos += 32768) {
    const size_t n = std::min<size_t>(32768, data.size() - pos);
    ASSERT_TRUE(d.Demux(ctx, std::span<const uint8_t>(data.data() + pos, n)).ok());
  }
}

// Largest backward step and largest forward step between consecutive frames of one kind.
std::pair<int64_t, int64_t> Steps(const std::vector<LockedSink::Frame>& frames, bool video, size_t from = 0) {
  int64_t min_step = INT64_MAX, max_step = INT64_MIN;
  int64_t prev = -1;
  for (size_t i = from; i < frames.size(); ++i) {
    if (frames[i].video != video) continue;
    if (prev >= 0) {
      min_step = std::min(min_step, frames[i].dts - prev);
      max_step = std::max(max_step, frames[i].dts - prev);
    }
    prev = frames[i].dts;
  }
  return {min_step, max_step};
}

TEST(DemuxTiming, RestartedFileKeepsTimestampsGoingUp) {
  struct Case {
    const char* fixture;
  } cases[] = {{"h264_aac.ts"}, {"mpeg2_mp2.ts"}, {"h265_eac3.ts"}};
  for (const auto& c : cases) {
    LogCapture logs;
    auto sink = std::make_shared<LockedSink>();
    stream::OutputWriter out(sink);
    Demuxer d("loop", out);
    const Bytes file = ReadFixture(c.fixture);
    ASSERT_FALSE(file.empty()) << c.fixture;
    for (int pass = 0; pass < 3; ++pass) Feed(d, file);
    const auto frames = sink->Frames();
    ASSERT_GT(frames.size(), 300u) << c.fixture;
    EXPECT_THAT(logs.All(), HasSubstr("{ loop } Play file from the beginning")) << c.fixture;
    auto [vmin, vmax] = Steps(frames, true);
    EXPECT_GT(vmin, 0) << c.fixture;
    EXPECT_LE(vmax, 4 * 3600) << c.fixture;
    auto [amin, amax] = Steps(frames, false);
    EXPECT_GE(amin, 0) << c.fixture;
    EXPECT_LT(amax, 90000) << c.fixture;
  }
}

TEST(DemuxTiming, PlayBufferBridgesASilentSource) {
  LogCapture logs;
  auto sink = std::make_shared<LockedSink>();
  stream::OutputWriter out(sink);
  Demuxer d("live", out);
  const Bytes file = ReadFixture("h264_aac.ts");
  std::stop_source run;
  // Live data arrives in bursts, so the video checker takes its reference point against the
  // wall clock; the replay continues from the stream time that corresponds to now.
  const size_t half = file.size() / 2 / 188 * 188;
  for (size_t pos = 0; pos < half; pos += 188 * 150) {
    Feed(d, Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos),
                  file.begin() + static_cast<std::ptrdiff_t>(std::min(half, pos + 188 * 150))));
    std::this_thread::sleep_for(200ms);
  }
  const size_t live = sink->Frames().size();
  ASSERT_GT(live, 50u);
  const int64_t last_live_dts = [&] {
    const auto f = sink->Frames();
    for (auto it = f.rbegin(); it != f.rend(); ++it)
      if (it->video) return it->dts;
    return int64_t{0};
  }();

  // The source fails: the last complete group of pictures is replayed in a loop.
  d.PlayBuffer(run.get_token());
  ASSERT_TRUE(d.IsPlayBuffer());
  ASSERT_TRUE(WaitFor([&] { return sink->Frames().size() >= live + 40; }));
  ASSERT_TRUE(WaitFor([&] { return logs.All().find("[live] Play KeyFrame Buffer") != std::string::npos; }));
  d.StopPlayBuffer();
  EXPECT_FALSE(d.IsPlayBuffer());
  EXPECT_THAT(logs.All(), HasSubstr("[live] Starting KeyFrame Buffer"));
  EXPECT_THAT(logs.All(), HasSubstr("[live] Stop plaing KeyFrame"));
  const auto replayed = sink->Frames();
  for (size_t i = live; i < replayed.size(); ++i)
    EXPECT_TRUE(replayed[i].video) << "audio is disabled, frame " << i;
  for (const auto& el : d.Context().Elements) EXPECT_EQ(el->Disabled, !el->IsVideo());
  auto [rmin, rmax] = Steps(replayed, true, live);
  EXPECT_GT(rmin, 0) << "replayed passes continue the timestamps";
  EXPECT_GT(replayed[live].dts, last_live_dts);

  // The source returns: the demuxer restarted, so output resumes at the next key frame.
  Feed(d, Bytes(file.begin() + static_cast<std::ptrdiff_t>(half), file.end()));
  const auto after = sink->Frames();
  ASSERT_GT(after.size(), replayed.size());
  EXPECT_TRUE(after[replayed.size()].video);
  EXPECT_TRUE(after[replayed.size()].key);
}

TEST(DemuxTiming, PlayBufferNeedsACollectedGroup) {
  auto sink = std::make_shared<LockedSink>();
  stream::OutputWriter out(sink);
  Demuxer d("empty", out);
  std::stop_source run;
  d.PlayBuffer(run.get_token());
  EXPECT_FALSE(d.IsPlayBuffer());
  d.StopPlayBuffer();
}

TEST(DemuxTiming, PacedFileLeavesNoEarlierThanItsMediaTime) {
  // Two seconds of video with a key frame every second, read at once: the demuxer waits at each
  // key frame, so feeding takes about the media time handed on.
  auto sink = std::make_shared<LockedSink>();
  stream::OutputWriter out(sink);
  Demuxer d("paced", out);
  d.Timing().UseDelay = true;
  const Bytes file = ReadFixture("h264_aac.ts");
  const auto start = std::chrono::steady_clock::now();
  Feed(d, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 3 / 188 * 188)));
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto frames = sink->Frames();
  int64_t first = -1, last = -1;
  int keys = 0;
  for (const auto& f : frames) {
    if (!f.video) continue;
    if (first < 0) first = f.dts;
    last = f.dts;
    keys += f.key;
  }
  ASSERT_GE(keys, 2);
  const auto media = std::chrono::microseconds((last - first) * 100 / 9);
  // Paced up to the last key frame written: at least the media time minus one group.
  EXPECT_GE(wall, media - 1100ms);
}

}  // namespace
}  // namespace vexa::transport::mpegts
