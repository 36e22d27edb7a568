/*
 * Checks the stream model's timing arithmetic, the first-video resolution lookup, TsCorrection's
 * rebasing and error counting, the discard sink's throwaway records, the holder's stream-context
 * flag and sink replacement, and SourceState's change reports. Log output is caught with
 * LogCapture and compared line by line. A recording sink turns each call it gets into a string, so
 * the whole order of sink calls can be compared at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "transport/stream/context.h"
#include "transport/stream/output_writer.h"
#include "transport/stream/ts_correction.h"

namespace vexa::transport::stream {
namespace {

// Minimal assemblers: an audio one and a video one of a given size.
class FakeAudio : public Encoder {
 public:
  // Collects every byte it is given and never reports itself ready.
  FakeAudio() : Encoder(Codec::kAAC) {}
  void Assemble(std::span<const std::uint8_t> data) override {
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  void Clear() override { buf_.clear(); }
  void DecodeFrame() override {}
  std::span<const std::uint8_t> Frame() const override { return buf_; }
  bool IsReady() const override { return false; }

 private:
  std::vector<std::uint8_t> buf_;
};

// Holds no data; only the fixed resolution and the key-frame answer matter.
class FakeVideo : public VideoEncoder {
 public:
  FakeVideo(int w, int h) : VideoEncoder(Codec::kH265), w_(w), h_(h) {}
  void Assemble(std::span<const std::uint8_t>) override {}
  void Clear() override {}
  void DecodeFrame() override {}
  std::span<const std::uint8_t> Frame() const override { return {}; }
  bool IsReady() const override { return false; }
  std::pair<int, int> GetResolution() const override { return {w_, h_}; }
  bool IsKeyFrame() const override { return true; }

 private:
  int w_, h_;
};

using base::testing::LogCapture;

TEST(ElementTest, UpdateDuration) {
  struct Case {
    std::uint64_t dts, next;
    bool ok;
    std::int64_t duration;
  };
  // Duration starts at 77 in each case, so both a measured step and the reset to 0 without a
  // previous DTS are seen; 1000 to 400 gives a negative step.
  const Case cases[] = {
      {0, 4600, false, 0},
      {1000, 4600, true, 3600},
      {1000, 400, true, -600},
      {0, 0, false, 0},
  };
  for (const Case& c : cases) {
    Element e;
    e.Dts = c.dts;
    e.Duration = 77;
    EXPECT_EQ(e.UpdateDuration(c.next), c.ok) << c.dts << "->" << c.next;
    EXPECT_EQ(e.Duration, c.duration) << c.dts << "->" << c.next;
  }
}

TEST(ElementTest, DurationAndFramerate) {
  struct Case {
    std::int64_t duration, timescale, ns;
  };
  // One tick at 3 per second truncates to 333333333 ns, a negative duration stays negative, and a
  // zero timescale gives 0.
  const Case cases[] = {{3600, 90000, 40000000}, {1, 3, 333333333}, {-3600, 90000, -40000000}, {3600, 0, 0}};
  for (const Case& c : cases) {
    Element e;
    e.Duration = c.duration;
    e.Timescale = c.timescale;
    EXPECT_EQ(e.GetDuration(), c.ns) << c.duration << "/" << c.timescale;
  }
  Element e;
  e.Duration = 3600;
  // With the default timescale: 90000 / 3600 = 25.
  EXPECT_FLOAT_EQ(e.GetFramerate(), 25.0f);
  e.Duration = 3003;
  EXPECT_FLOAT_EQ(e.GetFramerate(), 90000.0f / 3003.0f);
}

TEST(ElementTest, UpdateTsWarnsOnZeroPts) {
  LogCapture logs(true);
  Element e;
  e.UpdateTs(0, 0);
  // A zero PTS writes exactly one line to standard output; the nonzero PTS below adds none.
  ASSERT_EQ(logs.OutLines().size(), 1u);
  EXPECT_EQ(logs.OutLines()[0], "Set PTS to 0\n");
  e.UpdateTs(7200, 3600);
  EXPECT_EQ(logs.OutLines().size(), 1u);
  EXPECT_EQ(e.Pts, 7200u);
  EXPECT_EQ(e.Dts, 3600u);
}

TEST(ContextTest, ResolutionOfFirstVideoElement) {
  Context ctx;
  EXPECT_EQ(ctx.GetResolution(), std::make_pair(0, 0));
  ctx.Elements.push_back(std::make_unique<Element>(std::make_unique<FakeAudio>()));
  ctx.Elements.push_back(std::make_unique<Element>());  // no encoder
  EXPECT_EQ(ctx.GetResolution(), std::make_pair(0, 0));
  EXPECT_FALSE(ctx.Elements[0]->IsVideo());
  EXPECT_FALSE(ctx.Elements[1]->IsVideo());
  ctx.Elements.push_back(std::make_unique<Element>(std::make_unique<FakeVideo>(320, 240)));
  ctx.Elements.push_back(std::make_unique<Element>(std::make_unique<FakeVideo>(640, 360)));
  // The disabled element comes first among the videos and still wins, giving 320x240 rather than
  // 640x360.
  ctx.Elements[2]->Disabled = true;  // disabled elements still count
  EXPECT_TRUE(ctx.Elements[2]->IsVideo());
  EXPECT_EQ(ctx.GetResolution(), std::make_pair(320, 240));
}

TEST(TsCorrectionTest, Rebasing) {
  LogCapture logs(true);
  TsCorrection c(true);
  EXPECT_TRUE(c.IsStartInvalid);
  c.SetStart(1000);
  EXPECT_FALSE(c.IsStartInvalid);
  EXPECT_EQ(c.GetStart(), 1000);
  // GetReal is ts - start + 90000: 1000 maps to 90000 and 0 maps to 89000, with nothing logged.
  EXPECT_EQ(c.GetReal(1000), 90000u);
  EXPECT_EQ(c.GetReal(910), 89910u);
  EXPECT_EQ(c.GetReal(0), 89000u);
  EXPECT_TRUE(logs.ErrLines().empty());
  c.SetStart(200000);
  // 100000 - 200000 + 90000 = -10000: the error is logged and the wrapped unsigned value comes
  // back.
  EXPECT_EQ(c.GetReal(100000), static_cast<std::uint64_t>(-10000));
  const auto err = logs.ErrLines();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("Error of GetReal: -10000"), std::string::npos) << err[0];

  c.UpdateLast(5000);
  EXPECT_EQ(c.IncErrorCount(), 1u);
  EXPECT_EQ(c.IncErrorCount(), 2u);
  c.ResetFromPast(8000);  // origin moves by the 3000 ticks since the last time
  EXPECT_EQ(c.GetStart(), 203000);
  EXPECT_EQ(c.ErrorCount(), 0u);
  EXPECT_EQ(c.LastTime(), 8000u);
  c.AddLast(1000);
  // After AddLast(1000) from the last time 8000, GetLastWithGap is expected at 9000 less 90000.
  EXPECT_EQ(c.GetLastWithGap(), 9000 - 90000);
  c.IncErrorCount();
  // The start is expected to move by 1000, the distance from the last time 9000 to 10000, with the
  // start marked invalid and the error count cleared.
  c.ShiftStart(10000);
  EXPECT_TRUE(c.IsStartInvalid);
  EXPECT_EQ(c.GetStart(), 204000);
  EXPECT_EQ(c.ErrorCount(), 0u);
  c.Reset();
  EXPECT_TRUE(c.IsStartInvalid) << "Reset keeps the flag";
  EXPECT_EQ(c.GetStart(), 0);
  EXPECT_EQ(c.LastTime(), 0u);
}

// Each call hands back a newly zeroed record, so the start set through one call is gone on the
// next, and the invalid flag is clear on a zeroed record.
TEST(DiscardTest, CorrectionsAreFreshEveryCall) {
  Discard d;
  d.PtsCorrection().SetStart(5000);
  EXPECT_EQ(d.PtsCorrection().GetStart(), 0);
  EXPECT_FALSE(d.PtsCorrection().IsStartInvalid);
  d.DtsCorrection().UpdateLast(7);
  EXPECT_EQ(d.DtsCorrection().LastTime(), 0u);
}

// Records the calls it gets, in order.
class RecordingSink : public OutputWriterSink {
 public:
  std::vector<std::string> calls;
  void Close() override { calls.push_back("Close"); }
  TsCorrection& DtsCorrection() override { return dts; }
  TsCorrection& PtsCorrection() override { return pts; }
  // Clears both records, as the sink contract asks of ResetStartPtsDtsTime.
  void ResetStartPtsDtsTime() override {
    calls.push_back("Reset");
    pts.Reset();
    dts.Reset();
  }
  void UpdateStreamContext(Context& ctx) override {
    calls.push_back("Context:" + std::to_string(ctx.Elements.size()));
  }
  void UpdateStreamName(std::string_view name) override { calls.push_back("Name:" + std::string(name)); }
  void WriteElement(Context&, int index) override { calls.push_back("Write:" + std::to_string(index)); }
  TsCorrection pts{true}, dts{true};
};

TEST(OutputWriterTest, FlagAndReplacement) {
  OutputWriter holder;
  // A holder built without a sink starts with the flag down, unlike one built with a sink.
  EXPECT_FALSE(holder.UpdateStreamContext());
  ASSERT_NE(dynamic_cast<Discard*>(holder.Get().get()), nullptr) << "a fresh holder discards";

  auto sink = std::make_shared<RecordingSink>();
  holder.Set(sink);
  EXPECT_TRUE(holder.UpdateStreamContext());
  EXPECT_EQ(holder.Get(), sink);
  holder.RsetUpdateStreamContext();
  EXPECT_FALSE(holder.UpdateStreamContext());

  // The hand-over passes the context once per raised flag.
  Context ctx;
  ctx.Elements.push_back(std::make_unique<Element>());
  // Setting the same sink again raises the flag, so the next hand-over reaches it.
  holder.Set(sink);
  EXPECT_TRUE(holder.SyncStreamContext(ctx));
  // The first hand-over cleared the flag, so the second passes nothing.
  EXPECT_FALSE(holder.SyncStreamContext(ctx));
  holder.With([&](OutputWriterSink& w) { w.WriteElement(ctx, 0); });

  // Attach restarts the new sink's corrections; detach closes it and discards again.
  auto second = std::make_shared<RecordingSink>();
  // A start set beforehand shows that Attach resets the new sink's records.
  second->pts.SetStart(1234);
  holder.Attach(second);
  EXPECT_TRUE(holder.UpdateStreamContext());
  EXPECT_EQ(second->pts.GetStart(), 0);
  // Detach closes the second sink; no context or frame ever reached it.
  holder.Detach();
  EXPECT_TRUE(holder.UpdateStreamContext());
  EXPECT_NE(dynamic_cast<Discard*>(holder.Get().get()), nullptr);
  holder.Detach();  // closing the discard sink does nothing

  // Set makes no sink call itself, so the first sink saw only the one hand-over and the one frame.
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"Context:1", "Write:0"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"Reset", "Close"}));
  holder.ReadTotalBytes += 188;
  EXPECT_EQ(holder.ReadTotalBytes.load(), 188u);
}

TEST(SourceStateTest, EachChangeIsReportedOnce) {
  // A run's steps: 'f' a failed step, a digit that many bytes received.
  struct Case {
    const char* steps;
    std::vector<std::string> events;
  } cases[] = {
      {"55", {}},
      {"5f", {"source_down: gone"}},
      {"f", {"source_down: gone"}},
      {"fff7", {"source_down: gone", "source_up: 7 bytes received"}},
      {"f78f9",
       {"source_down: gone", "source_up: 7 bytes received", "source_down: gone",
        "source_up: 9 bytes received"}},
  };
  // A fresh holder per case, so no state or event carries over; failures or receipts in a row
  // report only once, as "fff7" shows.
  for (const auto& c : cases) {
    OutputWriter holder;
    std::vector<std::string> events;
    holder.SetEventReporter([&](base::events::Kind kind, std::string details) {
      events.push_back(std::string(base::events::KindName(kind)) + ": " + details);
    });
    SourceState source(holder);
    for (const char* p = c.steps; *p; ++p) {
      if (*p == 'f') {
        source.Failed("gone");
        EXPECT_TRUE(source.Down()) << c.steps;
      } else {
        source.Received(static_cast<uint64_t>(*p - '0'));
        EXPECT_FALSE(source.Down()) << c.steps;
      }
      EXPECT_EQ(holder.SourceDown.load(), source.Down()) << "others read the state off the holder";
    }
    EXPECT_EQ(events, c.events) << c.steps;
    // The next run of the input starts with its source taken as up, and reports nothing for it.
    const SourceState next(holder);
    EXPECT_FALSE(holder.SourceDown.load()) << c.steps;
    EXPECT_EQ(events, c.events) << c.steps;
  }
}

}  // namespace
}  // namespace vexa::transport::stream
