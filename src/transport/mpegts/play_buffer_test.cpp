#include "transport/mpegts/play_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"

namespace vexa::transport::mpegts {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using base::testing::WaitFor;
using ::testing::HasSubstr;

constexpr int64_t kWrap = int64_t{1} << 33;

void PutTs(uint8_t* p, uint8_t prefix, int64_t ts) {
  const auto v = static_cast<uint64_t>(ts);
  p[0] = static_cast<uint8_t>(prefix | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

int64_t GetTs(const uint8_t* p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) |
         (int64_t{p[3]} << 7) | (p[4] >> 1);
}

// A packet on PID 256 that starts a video PES header; `af` bytes of adaptation field first.
std::array<uint8_t, 188> PesStart(int64_t pts, int64_t dts, bool with_dts, size_t af = 0,
                                  uint8_t sid = 0xE0) {
  std::array<uint8_t, 188> p{};
  p.fill(0xAA);
  p[0] = 0x47;
  p[1] = 0x41;
  p[2] = 0x00;
  p[3] = af ? 0x30 : 0x10;
  size_t o = 4;
  if (af) {
    p[4] = static_cast<uint8_t>(af - 1);
    p[5] = 0;
    o += af;
  }
  uint8_t* h = p.data() + o;
  h[0] = 0;
  h[1] = 0;
  h[2] = 1;
  h[3] = sid;
  h[4] = 0;
  h[5] = 0;
  h[6] = 0x80;
  h[7] = with_dts ? 0xC0 : 0x80;
  h[8] = with_dts ? 10 : 5;
  PutTs(h + 9, with_dts ? 0x30 : 0x20, pts);
  if (with_dts) PutTs(h + 14, 0x10, dts);
  return p;
}

TEST(UpdateHeader, RewritesTimestampsInPlace) {
  struct Case {
    const char* what;
    bool with_dts;
    size_t af;
    int64_t pts, dts, base;
  } cases[] = {
      {"pts only", false, 0, 1000, 1000, 5000},
      {"pts and dts", true, 0, 7200, 3600, 90000},
      {"after an adaptation field", true, 8, 7200, 3600, 90000},
      {"modulo 2^33", true, 0, 7200, 3600, kWrap - 100},
  };
  for (const auto& c : cases) {
    bufferPacket bp;
    bp.data = PesStart(1, 1, c.with_dts, c.af);
    const auto before = bp.data;
    bp.pts = c.pts;
    bp.dts = c.dts;
    bp.updateHeader(c.base);
    const uint8_t* h = bp.data.data() + 4 + c.af;
    EXPECT_EQ(GetTs(h + 9), (c.pts + c.base) % kWrap) << c.what;
    EXPECT_EQ(h[9] & 0xF0, c.with_dts ? 0x30 : 0x20) << c.what;
    if (c.with_dts) {
      EXPECT_EQ(GetTs(h + 14), (c.dts + c.base) % kWrap) << c.what;
      EXPECT_EQ(h[14] & 0xF0, 0x10) << c.what;
    }
    // Header length and every byte outside the timestamps are unchanged.
    const size_t ts_end = 4 + c.af + (c.with_dts ? 19 : 14);
    for (size_t i = 0; i < 188; ++i) {
      if (i >= 4 + c.af + 9 && i < ts_end) continue;
      ASSERT_EQ(bp.data[i], before[i]) << c.what << " byte " << i;
    }
  }
}

TEST(UpdateHeader, LeavesOtherPacketsAlone) {
  struct Case {
    const char* what;
    std::function<void(std::array<uint8_t, 188>&)> spoil;
  } cases[] = {
      {"no unit start", [](auto& p) { p[1] &= ~0x40; }},
      {"transport error", [](auto& p) { p[1] |= 0x80; }},
      {"no payload", [](auto& p) { p[3] = 0x20; }},
      {"bad prefix", [](auto& p) { p[6] = 2; }},
      {"padding stream id", [](auto& p) { p[7] = 0xBE; }},
      {"no pts flag", [](auto& p) { p[11] = 0x00; }},
      {"header longer than the packet", [](auto& p) { p[12] = 200; }},
      {"dts flag with a short header", [](auto& p) { p[11] = 0xC0; }},
  };
  for (const auto& c : cases) {
    bufferPacket bp;
    bp.data = PesStart(1000, 1000, false);
    c.spoil(bp.data);
    const auto before = bp.data;
    bp.pts = 5;
    bp.dts = 5;
    bp.updateHeader(123456);
    EXPECT_EQ(bp.data, before) << c.what;
  }
}

// One group of pictures as the demuxer collects it: a PES start per frame (with the frame's
// and the previous frame's timestamps), continuation packets, and a PAT packet in between.
bufferPackets MakeGop(int frames, int64_t first_dts, int64_t step, int continuation = 2) {
  bufferPackets out;
  for (int i = 0; i < frames; ++i) {
    const int64_t dts = first_dts + i * step;
    auto start = std::make_shared<bufferPacket>();
    start->data = PesStart(dts + step, dts, true);
    start->video = true;
    start->dts = dts;
    start->pts = dts + step;
    start->prevDts = dts - step;
    start->prevPts = dts;
    out.push_back(start);
    for (int k = 0; k < continuation; ++k) {
      auto cont = std::make_shared<bufferPacket>();
      cont->data = start->data;
      cont->data[1] = 0x01;
      cont->video = true;
      out.push_back(cont);
    }
    if (i % 10 == 0) {
      auto table = std::make_shared<bufferPacket>();
      table->data[0] = 0x47;
      out.push_back(table);
    }
  }
  return out;
}

TEST(Grouping, TwoSecondGopAt25FpsMakesGroupsOfThreeFrames) {
  const int64_t first = 5'000'000;
  const auto gop = MakeGop(50, first, 3600);
  const auto g = groupPlayVideoBufferPackets(gop);
  ASSERT_EQ(g.groups.size(), 17u);
  for (size_t i = 0; i + 1 < g.groups.size(); ++i) {
    EXPECT_EQ(g.groups[i].durationTs, 10800) << i;
    EXPECT_EQ(g.groups[i].avgPacketTs, 3600) << i;
  }
  EXPECT_EQ(g.groups.back().durationTs, 7200);
  EXPECT_EQ(g.durationTs, 50 * 3600);
  EXPECT_EQ(g.durationNs, 2'000'000'000);
  size_t packets = 0;
  for (const auto& group : g.groups) packets += group.data.size();
  EXPECT_EQ(packets, gop.size());
  // Rebased to the smallest previous PTS (the frame before the key frame): the key frame's DTS
  // becomes 1 instead of 0, the next one 3600.
  const auto& k = g.groups[0].data[0];
  EXPECT_EQ(k.dts, 1);
  EXPECT_EQ(k.pts, 3600);
  EXPECT_EQ(k.prevDts, -3600);
  EXPECT_EQ(g.groups[0].data[4].dts, 3600);  // after two continuations and a table packet
  // The input is not changed.
  EXPECT_EQ(gop[0]->dts, first);
}

TEST(Grouping, ShortOrVideoLessInputHasNoGroups) {
  bufferPackets tables;
  for (int i = 0; i < 5; ++i) tables.push_back(std::make_shared<bufferPacket>());
  EXPECT_TRUE(groupPlayVideoBufferPackets(tables).groups.empty());
  EXPECT_TRUE(groupPlayVideoBufferPackets({MakeGop(1, 9000, 3600, 0)[0]}).groups.empty());
  EXPECT_TRUE(groupPlayVideoBufferPackets({}).groups.empty());
}

TEST(Grouping, TrailingPacketsWithoutDurationJoinTheLastGroup) {
  auto gop = MakeGop(6, 90000, 3600, 0);  // three frames close a group exactly... then three more
  for (int i = 0; i < 3; ++i) gop.push_back(std::make_shared<bufferPacket>());
  const auto g = groupPlayVideoBufferPackets(gop);
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[1].durationTs, 10800);
  EXPECT_EQ(g.groups[1].data.size(), 6u);
}

// Feeds a collector the way the demuxer's packet step does.
void Collect(PlayBuffer& pb, const bufferPackets& gop) {
  for (const auto& p : gop) {
    auto copy = pb.addPlayBufferPacket(p->data.data(), p->video);
    ASSERT_NE(copy, nullptr);
    copy->pts = p->pts;
    copy->dts = p->dts;
    copy->prevPts = p->prevPts;
    copy->prevDts = p->prevDts;
  }
}

TEST(Collection, KeyFrameSwapKeepsThePreviousCompleteGop) {
  PlayBuffer pb("c", {});
  const auto gop1 = MakeGop(10, 90000, 3600);      // key frame at 90000, 31 packets
  const auto key2 = MakeGop(1, 126000, 3600);      // the next key frame: start, 2 continuations, table
  const auto after = MakeGop(1, 129600, 3600, 0);  // the PES start that completes that key frame
  Collect(pb, gop1);
  Collect(pb, key2);
  Collect(pb, {after[0]});
  pb.swapPlayBufferPackets();
  ASSERT_EQ(pb.playBufferPackets().size(), gop1.size());
  EXPECT_EQ(pb.playBufferPackets().front()->dts, 90000);
  ASSERT_EQ(pb.backPlayBufferPackets().size(), key2.size() + 1);
  EXPECT_EQ(pb.backPlayBufferPackets().front()->dts, 126000);
}

TEST(Collection, SwapWithoutPesStartChangesNothing) {
  LogCapture logs;
  PlayBuffer pb("c", {});
  bufferPackets cont;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<bufferPacket>();
    p->video = true;
    cont.push_back(p);
  }
  Collect(pb, cont);
  pb.swapPlayBufferPackets();
  EXPECT_TRUE(pb.playBufferPackets().empty());
  EXPECT_EQ(pb.backPlayBufferPackets().size(), 4u);
  EXPECT_THAT(logs.All(), HasSubstr("No video KF begin packet found"));
}

TEST(Collection, OverflowDropsTheCollectedPackets) {
  LogCapture logs;
  PlayBuffer pb("over", {});
  std::array<uint8_t, 188> p{};
  for (size_t i = 0; i < kPlayBufferMaxPackets; ++i)
    ASSERT_NE(pb.addPlayBufferPacket(p.data(), true), nullptr);
  EXPECT_EQ(logs.All(), "");
  EXPECT_EQ(pb.addPlayBufferPacket(p.data(), true), nullptr);
  EXPECT_TRUE(pb.backPlayBufferPackets().empty());
  EXPECT_THAT(logs.All(), HasSubstr("[over] WARNING: Play buffer overflow. Cleaning..."));
  EXPECT_NE(pb.addPlayBufferPacket(p.data(), false), nullptr);
}

// A host that records what the replay task does.
struct Recorder {
  std::atomic<int> prepares{0};
  std::atomic<int> restarts{0};
  std::atomic<int> packets{0};
  std::mutex mu;
  std::vector<int64_t> dts;  // DTS of the replayed PES starts
  PlayBufferHost Host() {
    return PlayBufferHost{
        .prepare = [this] { ++prepares; },
        .base = [] { return int64_t{1'000'000}; },
        .set_avg_packet_ts = [](int64_t) {},
        .packet =
            [this](const uint8_t* p) {
              ++packets;
              if (p[1] & 0x40) {
                std::lock_guard lock(mu);
                dts.push_back(GetTs(p + 4 + 14));
              }
            },
        .restart = [this] { ++restarts; },
        .running = nullptr,
    };
  }
};

TEST(PlayBufferTask, StoppedBeforeItPlayedDoesNotRestart) {
  LogCapture logs;
  Recorder rec;
  PlayBuffer pb("p", rec.Host());
  std::stop_source run;
  pb.Start(run.get_token());
  EXPECT_FALSE(pb.IsRunning()) << "nothing collected yet";
  Collect(pb, MakeGop(10, 90000, 3600));
  Collect(pb, MakeGop(1, 126000, 3600, 0));
  pb.swapPlayBufferPackets();
  pb.Start(run.get_token());
  EXPECT_TRUE(pb.IsRunning());
  EXPECT_EQ(pb.addPlayBufferPacket(std::array<uint8_t, 188>{}.data(), true), nullptr)
      << "nothing is collected while the task runs";
  pb.Stop();
  EXPECT_FALSE(pb.IsRunning());
  EXPECT_EQ(rec.restarts, 0);
  EXPECT_EQ(rec.packets, 0);
  EXPECT_THAT(logs.All(), HasSubstr("[p] Starting KeyFrame Buffer"));
  EXPECT_THAT(logs.All(), HasSubstr("[p] Stop plaing KeyFrame"));
}

TEST(PlayBufferTask, ReplaysTheGroupInPassesAndRestartsTheDemuxerWhenStopped) {
  LogCapture logs;
  Recorder rec;
  PlayBuffer pb("p", rec.Host());
  std::stop_source run;
  const auto gop = MakeGop(5, 90000, 3600, 1);  // 200 ms of video
  Collect(pb, gop);
  Collect(pb, MakeGop(1, 108000, 3600, 0));
  pb.swapPlayBufferPackets();
  pb.Start(run.get_token());
  ASSERT_TRUE(WaitFor([&] { return rec.packets >= 2 * static_cast<int>(gop.size()); })) << "two passes";
  pb.Stop();
  EXPECT_EQ(rec.restarts, 1);
  EXPECT_THAT(logs.All(), HasSubstr("[p] Play KeyFrame Buffer"));
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.dts.size(), 10u);
  // Each pass replays the frames rebased onto the base: 1'000'000 + rebased DTS.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.dts[i], 1'000'000 + (i == 0 ? 1 : static_cast<int64_t>(i) * 3600)) << i;
    EXPECT_EQ(rec.dts[i + 5], rec.dts[i]) << i;
  }
}

TEST(PlayBufferTask, CancelledRunEndsTheTaskWithoutRestart) {
  LogCapture logs;
  Recorder rec;
  auto pb = std::make_unique<PlayBuffer>("p", rec.Host());
  std::stop_source run;
  Collect(*pb, MakeGop(5, 90000, 3600, 1));
  Collect(*pb, MakeGop(1, 108000, 3600, 0));
  pb->swapPlayBufferPackets();
  pb->Start(run.get_token());
  run.request_stop();
  ASSERT_TRUE(WaitFor([&] { return logs.All().find("[p] Canceled plaing KeyFrame") != std::string::npos; }));
  pb->Stop();
  EXPECT_EQ(rec.restarts, 0);
  // A running task is also ended by destruction.
  std::stop_source run2;
  pb->Start(run2.get_token());
  EXPECT_TRUE(pb->IsRunning());
  pb.reset();
  EXPECT_EQ(rec.restarts, 0);
}

TEST(PlayBufferTask, NoVideoMeansNoTask) {
  LogCapture logs;
  Recorder rec;
  PlayBuffer pb("nv", rec.Host());
  bufferPackets gop;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<bufferPacket>();
    p->video = i == 1;
    p->dts = i == 1 ? 9000 : 0;
    gop.push_back(p);
  }
  Collect(pb, gop);
  Collect(pb, gop);
  pb.swapPlayBufferPackets();
  ASSERT_FALSE(pb.playBufferPackets().empty());
  pb.Start(std::stop_source().get_token());
  EXPECT_FALSE(pb.IsRunning());
  EXPECT_THAT(logs.All(), HasSubstr("[nv] Play KeyFrame Buffer: video stream not found"));
}

}  // namespace
}  // namespace vexa::transport::mpegts
