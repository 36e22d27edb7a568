#include "transport/mpegts/play_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/testing.h"
#include "transport/mpegts/demuxer_test_util.h"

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
    bufferPacket start;
    start.data = PesStart(dts + step, dts, true);
    start.video = true;
    start.dts = dts;
    start.pts = dts + step;
    start.prevDts = dts - step;
    start.prevPts = dts;
    out.push_back(start);
    for (int k = 0; k < continuation; ++k) {
      bufferPacket cont;
      cont.data = start.data;
      cont.data[1] = 0x01;
      cont.data[4] = static_cast<uint8_t>(k);  // tells the packets apart
      cont.video = true;
      out.push_back(cont);
    }
    if (i % 10 == 0) {
      bufferPacket table;
      table.data[0] = 0x47;
      out.push_back(table);
    }
  }
  return out;
}

void ExpectSamePacket(const bufferPacket& got, const bufferPacket& want, const std::string& what) {
  EXPECT_EQ(got.data, want.data) << what;
  EXPECT_EQ(got.video, want.video) << what;
  EXPECT_EQ(got.pts, want.pts) << what;
  EXPECT_EQ(got.dts, want.dts) << what;
  EXPECT_EQ(got.prevPts, want.prevPts) << what;
  EXPECT_EQ(got.prevDts, want.prevDts) << what;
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
  for (size_t i = 0; i < g.groups.size(); ++i) {
    EXPECT_EQ(g.groups[i].begin, packets) << "groups follow each other, group " << i;
    packets += g.groups[i].size();
  }
  EXPECT_EQ(packets, gop.size());
  // Rebased to the smallest previous PTS (the frame before the key frame): the key frame's DTS
  // becomes 1 instead of 0, the next one 3600.
  const auto k = g.packet(gop, g.groups[0].begin);
  EXPECT_EQ(k.dts, 1);
  EXPECT_EQ(k.pts, 3600);
  EXPECT_EQ(k.prevDts, -3600);
  EXPECT_EQ(g.packet(gop, 4).dts, 3600);  // after two continuations and a table packet
  EXPECT_EQ(g.packet(gop, 5).dts, 0) << "a continuation has no timestamps";
  EXPECT_EQ(g.packet(gop, 5).data, gop[5].data);
  // The input is not changed.
  EXPECT_EQ(gop[0].dts, first);
}

TEST(Grouping, ShortOrVideoLessInputHasNoGroups) {
  bufferPackets tables;
  for (int i = 0; i < 5; ++i) tables.push_back(bufferPacket{});
  EXPECT_TRUE(groupPlayVideoBufferPackets(tables).groups.empty());
  EXPECT_TRUE(groupPlayVideoBufferPackets({MakeGop(1, 9000, 3600, 0)[0]}).groups.empty());
  EXPECT_TRUE(groupPlayVideoBufferPackets({}).groups.empty());
}

TEST(Grouping, TrailingPacketsWithoutDurationJoinTheLastGroup) {
  auto gop = MakeGop(6, 90000, 3600, 0);  // three frames close a group exactly... then three more
  for (int i = 0; i < 3; ++i) gop.push_back(bufferPacket{});
  const auto g = groupPlayVideoBufferPackets(gop);
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[1].durationTs, 10800);
  EXPECT_EQ(g.groups[1].size(), 6u);
  EXPECT_EQ(g.groups[1].end, gop.size());
}

// Feeds a collector the way the demuxer's packet step does.
void Collect(PlayBuffer& pb, const bufferPackets& gop) {
  for (size_t i = 0; i < gop.size(); ++i) {
    const bufferPacket p = gop[i];
    ASSERT_TRUE(pb.addPlayBufferPacket(p.data.data(), p.video));
    if (p.pts != 0 || p.dts != 0) pb.setPlayBufferTimestamps(p.pts, p.dts, p.prevPts, p.prevDts);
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
  EXPECT_EQ(pb.playBufferPackets().front().dts, 90000);
  ASSERT_EQ(pb.backPlayBufferPackets().size(), key2.size() + 1);
  EXPECT_EQ(pb.backPlayBufferPackets().front().dts, 126000);
  // Every packet keeps its bytes and its own timestamps on both sides of the cut.
  for (size_t i = 0; i < gop1.size(); ++i)
    ExpectSamePacket(pb.playBufferPackets()[i], gop1[i], "group packet " + std::to_string(i));
  for (size_t i = 0; i < key2.size(); ++i)
    ExpectSamePacket(pb.backPlayBufferPackets()[i], key2[i], "collected packet " + std::to_string(i));
  ExpectSamePacket(pb.backPlayBufferPackets().back(), after[0], "last collected packet");
}

// Feeds groups of pictures the way the demuxer cuts them: the cut of group n's key frame comes
// with the PES start that follows it (frame 1 of group n). Calls `at_cut(n, k)` after each cut,
// where k packets of group n have been collected.
void CollectGops(PlayBuffer& pb, const std::vector<bufferPackets>& gops,
                 const std::function<void(size_t, size_t)>& at_cut) {
  for (size_t n = 0; n < gops.size(); ++n) {
    const auto& gop = gops[n];
    size_t starts = 0;
    for (size_t i = 0; i < gop.size(); ++i) {
      const bufferPacket p = gop[i];
      ASSERT_TRUE(pb.addPlayBufferPacket(p.data.data(), p.video));
      if (p.pts != 0 || p.dts != 0) pb.setPlayBufferTimestamps(p.pts, p.dts, p.prevPts, p.prevDts);
      if (p.dts != 0 && ++starts == 2 && n > 0) {
        pb.swapPlayBufferPackets();
        at_cut(n, i + 1);
      }
    }
  }
}

// Groups of pictures of `frames` frames each with `continuation` packets per frame, one after
// the other in time.
std::vector<bufferPackets> Gops(const std::vector<std::pair<int, int>>& shapes) {
  std::vector<bufferPackets> out;
  int64_t dts = 90000;
  for (const auto& [frames, continuation] : shapes) {
    out.push_back(MakeGop(frames, dts, 3600, continuation));
    dts += frames * 3600;
  }
  return out;
}

// Many cuts in a row, of groups whose sizes vary (so that the storage grows and shrinks): each
// cut leaves exactly the previous group, and the collecting list exactly what followed its key
// frame.
TEST(Collection, RepeatedCutsKeepEachGroupExactly) {
  std::vector<std::pair<int, int>> shapes;
  // Four groups of 2,730 packets among small ones: the storage grows, then is given back.
  for (int n = 0; n < 20; ++n)
    shapes.push_back(n >= 4 && n < 8 ? std::pair{300, 8} : std::pair{2 + (n * 7) % 13, n % 4});
  const auto gops = Gops(shapes);
  PlayBuffer pb("c", {});
  int cuts = 0;
  size_t most_held = 0;
  CollectGops(pb, gops, [&](size_t n, size_t collected) {
    ++cuts;
    most_held = std::max(most_held, pb.HeldBytes());
    const auto& play = pb.playBufferPackets();
    const auto& back = pb.backPlayBufferPackets();
    ASSERT_EQ(play.size(), gops[n - 1].size()) << "cut " << n;
    ASSERT_EQ(back.size(), collected) << "cut " << n;
    for (size_t i = 0; i < play.size(); ++i)
      ExpectSamePacket(play[i], gops[n - 1][i],
                       "cut " + std::to_string(n) + " group packet " + std::to_string(i));
    for (size_t i = 0; i < back.size(); ++i)
      ExpectSamePacket(back[i], gops[n][i],
                       "cut " + std::to_string(n) + " collected packet " + std::to_string(i));
  });
  EXPECT_EQ(cuts, 19);
  EXPECT_LT(pb.HeldBytes(), most_held / 2) << "the large groups' storage was given back";
}

// The lists hold about two groups of pictures: the last complete one and the one being
// collected (with a floor for small groups). Once warmed up, their storage is reused as it is;
// after larger groups have gone, it follows the smaller ones down.
TEST(Collection, HeldBytesFollowTheLastGroups) {
  const auto bound = [](size_t group_bytes) {
    return std::max(group_bytes * 9 / 4, 2 * kPlayBufferMinPackets * sizeof(bufferPackets::record)) +
           16 * 1024;
  };
  struct Case {
    const char* what;
    int frames, continuation;
  } cases[] = {
      {"1,010 packets a group", 100, 9},
      {"6,150 packets a group", 150, 40},
      {"101 packets a group", 10, 9},
  };
  for (const auto& c : cases) {
    PlayBuffer pb("m", {});
    const auto gops = Gops(std::vector<std::pair<int, int>>(16, {c.frames, c.continuation}));
    const size_t group_bytes = gops[0].size() * 188;
    std::vector<size_t> held;
    CollectGops(pb, gops, [&](size_t, size_t) { held.push_back(pb.HeldBytes()); });
    ASSERT_EQ(held.size(), 15u) << c.what;
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_LE(held[i], bound(group_bytes)) << c.what << ", cut " << i;
    for (size_t i = 4; i < held.size(); ++i)
      EXPECT_EQ(held[i], held[3]) << c.what << ", storage reused at cut " << i;
  }

  // Large groups, then small ones: the storage the large ones needed is given back.
  PlayBuffer pb("m", {});
  std::vector<std::pair<int, int>> shapes(6, {150, 40});
  shapes.insert(shapes.end(), 8, {10, 9});
  const auto gops = Gops(shapes);
  std::vector<size_t> held;
  CollectGops(pb, gops, [&](size_t, size_t) { held.push_back(pb.HeldBytes()); });
  ASSERT_EQ(held.size(), 13u);
  EXPECT_GT(held[4], gops[0].size() * 188 * 2) << "two large groups held";
  EXPECT_LE(held.back(), bound(gops.back().size() * 188)) << "after the large groups have gone";
}

TEST(Collection, SwapWithoutPesStartChangesNothing) {
  LogCapture logs;
  PlayBuffer pb("c", {});
  bufferPackets cont;
  for (int i = 0; i < 4; ++i) {
    bufferPacket p;
    p.video = true;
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
  for (size_t i = 0; i < kPlayBufferMaxPackets; ++i) ASSERT_TRUE(pb.addPlayBufferPacket(p.data(), true));
  EXPECT_EQ(logs.All(), "");
  EXPECT_FALSE(pb.addPlayBufferPacket(p.data(), true));
  EXPECT_TRUE(pb.backPlayBufferPackets().empty());
  EXPECT_EQ(pb.HeldBytes(), 0u) << "the collected packets' storage is given back";
  EXPECT_THAT(logs.All(), HasSubstr("[over] WARNING: Play buffer overflow. Cleaning..."));
  EXPECT_TRUE(pb.addPlayBufferPacket(p.data(), false));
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
  EXPECT_FALSE(pb.addPlayBufferPacket(std::array<uint8_t, 188>{}.data(), true))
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
    bufferPacket p;
    p.video = i == 1;
    p.dts = i == 1 ? 9000 : 0;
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

// A real stream (testdata/demo.ts: H.264 with a key frame every 2 s, and AAC) collected the way
// the demuxer does it, worked out here from the packets themselves: the table packets and the
// video packets; for each video PES start its timestamps and those of the PES start before; a
// cut at the PES start that follows each key frame (the random access indicator marks them).
struct FixtureStream {
  std::vector<std::array<uint8_t, 188>> packets;  // what was collected, in order
  std::vector<bool> video;
  std::vector<std::array<int64_t, 4>> stamps;  // pts, dts, prevPts, prevDts; zero when none
  std::vector<size_t> cuts;                    // positions of the key frames' PES starts, cut at
};

size_t PayloadOffset(const uint8_t* p) {
  return (p[3] & 0x20) != 0 ? 5 + size_t{p[4]} : 4;
}

FixtureStream CollectFixture(const std::vector<uint8_t>& file, PlayBuffer& pb) {
  FixtureStream out;
  int pmt_pid = -1, video_pid = -1;
  int64_t prev_pts = 0, prev_dts = 0;
  bool last_start_key = false;
  std::optional<size_t> key_start;
  for (size_t pos = 0; pos + 188 <= file.size(); pos += 188) {
    const uint8_t* p = file.data() + pos;
    if (p[0] != 0x47) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool pusi = (p[1] & 0x40) != 0;
    const size_t off = PayloadOffset(p);
    if (pid == 0 && pusi && pmt_pid < 0) {
      const uint8_t* sec = p + off + 1 + p[off];
      pmt_pid = ((sec[10] & 0x1F) << 8) | sec[11];  // the first programme
    } else if (pid == pmt_pid && pusi && video_pid < 0) {
      const uint8_t* sec = p + off + 1 + p[off];
      const size_t info = ((sec[10] & 0x0F) << 8) | sec[11];
      for (const uint8_t* es = sec + 12 + info; es < sec + 3 + (((sec[1] & 0x0F) << 8) | sec[2]) - 4;
           es += 5 + (((es[3] & 0x0F) << 8) | es[4])) {
        if (es[0] == 0x1B) video_pid = ((es[1] & 0x1F) << 8) | es[2];
      }
    }
    const bool table = pid == 0 || pid == 0x11 || pid == pmt_pid;
    const bool video = pid == video_pid;
    if (!table && !video) continue;
    out.packets.emplace_back();
    std::memcpy(out.packets.back().data(), p, 188);
    out.video.push_back(video);
    out.stamps.push_back({0, 0, 0, 0});
    EXPECT_TRUE(pb.addPlayBufferPacket(p, video));
    if (!video || !pusi) continue;
    const uint8_t* h = p + off;
    EXPECT_TRUE(h[0] == 0 && h[1] == 0 && h[2] == 1 && (h[7] & 0x80) != 0);
    const int64_t pts = GetTs(h + 9);
    const int64_t dts = (h[7] & 0x40) != 0 ? GetTs(h + 14) : pts;
    out.stamps.back() = {pts, dts, prev_pts, prev_dts};
    pb.setPlayBufferTimestamps(pts, dts, prev_pts, prev_dts);
    prev_pts = pts;
    prev_dts = dts;
    // The key frame ends here: the demuxer cuts now.
    if (last_start_key) {
      pb.swapPlayBufferPackets();
      out.cuts.push_back(*key_start);
    }
    last_start_key = (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x40) != 0;
    if (last_start_key) key_start = out.packets.size() - 1;
  }
  return out;
}

// Collects every packet the replay task hands on.
struct PacketRecorder {
  std::mutex mu;
  std::vector<std::array<uint8_t, 188>> packets;
  size_t Size() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  PlayBufferHost Host(int64_t base) {
    return PlayBufferHost{
        .prepare = [] {},
        .base = [base] { return base; },
        .set_avg_packet_ts = [](int64_t) {},
        .packet =
            [this](const uint8_t* p) {
              std::lock_guard lock(mu);
              packets.emplace_back();
              std::memcpy(packets.back().data(), p, 188);
            },
        .restart = [] {},
        .running = nullptr,
    };
  }
};

TEST(PlayBufferTask, ReplaysARealGroupOfPicturesWithItsHeadersRewritten) {
  const auto file = testing::ReadFixture("demo.ts");
  ASSERT_GT(file.size(), 100000u);
  constexpr int64_t kBase = kWrap - 50000;  // the rewritten timestamps wrap
  PacketRecorder rec;
  PlayBuffer pb("demo", rec.Host(kBase));
  const FixtureStream fx = CollectFixture(file, pb);
  ASSERT_GE(fx.cuts.size(), 4u) << "a key frame every 2 s in 10 s";

  // The last complete group of pictures: from the last but one key frame up to the last.
  const size_t from = fx.cuts[fx.cuts.size() - 2], to = fx.cuts.back();
  const auto& play = pb.playBufferPackets();
  ASSERT_EQ(play.size(), to - from);
  int64_t a = INT64_MAX;
  size_t frames = 0;
  for (size_t i = from; i < to; ++i) {
    if (!fx.video[i] || fx.stamps[i][0] <= 0) continue;
    a = std::min(a, fx.stamps[i][2]);
    ++frames;
  }
  ASSERT_GE(frames, 40u);
  // What one pass replays: the packets as they arrived, each video PES header carrying its
  // timestamps moved to start at the base (0 becoming 1), modulo 2^33.
  std::vector<std::array<uint8_t, 188>> want;
  for (size_t i = from; i < to; ++i) {
    auto p = fx.packets[i];
    const auto& st = fx.stamps[i];
    if (fx.video[i] && st[0] > 0 && st[1] > 0) {
      uint8_t* h = p.data() + PayloadOffset(p.data());
      const bool with_dts = (h[7] & 0x40) != 0;
      const auto moved = [&](int64_t v) { return ((v - a == 0 ? 1 : v - a) + kBase) % kWrap; };
      PutTs(h + 9, with_dts ? 0x30 : 0x20, moved(st[0]));
      if (with_dts) PutTs(h + 14, 0x10, moved(st[1]));
    }
    want.push_back(p);
  }
  const auto grouped = groupPlayVideoBufferPackets(play);
  EXPECT_EQ(grouped.durationTs, fx.stamps[to][1] - fx.stamps[from][1]) << "key frame to key frame";
  ASSERT_GE(grouped.groups.size(), 15u);
  EXPECT_EQ(grouped.groups.back().end, play.size());
  for (size_t i = 0; i < play.size(); ++i) {
    auto p = grouped.packet(play, i);
    p.updateHeader(kBase);
    ASSERT_EQ(p.data, want[i]) << "packet " << i << " of the grouped copy";
  }

  // The task hands on the same bytes, group after group (the first after 2 s).
  const size_t three_groups = grouped.groups[3].begin;
  pb.Start(std::stop_source().get_token());
  ASSERT_TRUE(pb.IsRunning());
  ASSERT_TRUE(WaitFor([&] { return rec.Size() >= three_groups; }, 10s));
  pb.Stop();
  std::lock_guard lock(rec.mu);
  for (size_t i = 0; i < rec.packets.size() && i < want.size(); ++i)
    ASSERT_EQ(rec.packets[i], want[i]) << "replayed packet " << i;
}

}  // namespace
}  // namespace vexa::transport::mpegts
