// The demuxer on small streams built packet by packet, one behaviour per case.
#include "transport/mpegts/demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/h264/h264.h"
#include "encoding/mp3/mp3.h"
#include "transport/mpegts/demuxer_test_util.h"

namespace vexa::transport::mpegts {
namespace {

using base::testing::LogCapture;
using testing::Bytes;
using testing::RecordingSink;
using testing::TsBuilder;

constexpr std::uint8_t kVideoId = 0xE0;
constexpr std::uint8_t kAudioId = 0xC0;

// An H.264 access unit: AUD, then an IDR slice or a non-IDR slice, padded to `size` bytes.
Bytes H264Unit(bool key, std::size_t size = 300) {
  Bytes u = {0x00, 0x00, 0x00, 0x01, 0x09,
             0xF0, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(key ? 0x65 : 0x41),
             0x88};
  while (u.size() < size) u.push_back(static_cast<std::uint8_t>(0x10 + u.size() % 200));
  return u;
}

Bytes AudioUnit(std::size_t size = 200) {
  Bytes u(size);
  for (std::size_t i = 0; i < size; ++i) u[i] = static_cast<std::uint8_t>(i * 7);
  return u;
}

class DemuxerTest : public ::testing::Test {
 protected:
  // Builds the usual programme: PAT -> PMT on 4096 -> H.264 on 256 and AAC on 257.
  void Tables(std::uint8_t version = 0) {
    b_.Pat({{1, 4096}});
    b_.Pmt(4096, 1, {{0x1B, 256}, {0x0F, 257}}, version);
  }
  void Feed() {
    ASSERT_TRUE(demuxer_.Demux({}, b_.out).ok());
    b_.out.clear();
  }
  std::vector<testing::WrittenFrame> Frames(int index) const {
    std::vector<testing::WrittenFrame> out;
    for (const auto& f : sink_->frames)
      if (f.index == index) out.push_back(f);
    return out;
  }
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(sink_->events.begin(), sink_->events.end(), event));
  }

  TsBuilder b_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  stream::OutputWriter output_;  // starts with the discard sink and the flag down
  Demuxer demuxer_{"test", output_};
  LogCapture logs_{true};  // the stdout lines too
  void Attach() {
    output_.Set(sink_);
    output_.RsetUpdateStreamContext();
  }
};

TEST_F(DemuxerTest, PmtBuildsElementsAndRebuildsOnlyOnChange) {
  Attach();
  Tables();
  Feed();
  auto& sc = demuxer_.Context();
  ASSERT_EQ(sc.Elements.size(), 2u);
  EXPECT_TRUE(sc.Elements[0]->IsVideo());
  EXPECT_NE(dynamic_cast<encoding::h264::VideoH264*>(sc.Elements[0]->Encoder.get()), nullptr);
  EXPECT_NE(dynamic_cast<encoding::aac::AudioAAC*>(sc.Elements[1]->Encoder.get()), nullptr);
  for (const auto& el : sc.Elements) {
    EXPECT_EQ(el->Timescale, 90000);
    EXPECT_FALSE(el->Disabled);
    EXPECT_FALSE(el->AdjustTS);
    EXPECT_EQ(el->Dts.Value(), 0u);
    EXPECT_TRUE(el->Descriptors.empty());
  }
  EXPECT_EQ(Count("context"), 1);
  EXPECT_EQ(demuxer_.TSID, 1);

  // The same PMT again: nothing changes.
  const auto* first_encoder = sc.Elements[0]->Encoder.get();
  Tables();
  Feed();
  EXPECT_EQ(Count("context"), 1);
  EXPECT_EQ(sc.Elements[0]->Encoder.get(), first_encoder);

  // A new version: elements built again, the sink told again.
  b_.Pmt(4096, 1, {{0x0F, 257}, {0x1B, 256}, {0x04, 258}}, 1);
  Feed();
  EXPECT_EQ(Count("context"), 2);
  ASSERT_EQ(sc.Elements.size(), 3u);
  EXPECT_FALSE(sc.Elements[0]->IsVideo());
  EXPECT_TRUE(sc.Elements[1]->IsVideo());
  EXPECT_NE(dynamic_cast<encoding::mp3::AudioMP3*>(sc.Elements[2]->Encoder.get()), nullptr);
  EXPECT_EQ(sink_->elements_at_context, (std::vector<std::size_t>{2, 3}));

  // PID 256 now feeds element 1.
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(256, kVideoId, 12600, 12600, H264Unit(false));
  Feed();
  ASSERT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(sink_->frames[0].index, 1);
}

TEST_F(DemuxerTest, UnsupportedStreamsGetNoElement) {
  Attach();
  b_.Pat({{1, 4096}});
  b_.Pmt(4096, 1,
         {{0x81, 300},                                        // AC-3
          {0x06, 301, {0x6A, 0x01, 0x00}},                    // AC-3 by descriptor
          {0x06, 302, {0x59, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}},  // subtitles
          {0x1B, 256}});
  b_.Pes(300, 0xBD, 9000, {}, AudioUnit());
  b_.Pes(300, 0xBD, 12000, {}, AudioUnit());
  Feed();
  ASSERT_EQ(demuxer_.Context().Elements.size(), 1u);
  EXPECT_TRUE(demuxer_.Context().Elements[0]->IsVideo());
  EXPECT_TRUE(sink_->frames.empty());
}

TEST_F(DemuxerTest, ElementCountIsBounded) {
  Attach();
  std::vector<TsBuilder::Stream> streams;
  for (std::uint16_t i = 0; i < 150; ++i)
    streams.push_back({static_cast<std::uint8_t>(i % 2 ? 0x1B : 0x0F), static_cast<std::uint16_t>(300 + i)});
  b_.Pat({{1, 4096}});
  b_.Pmt(4096, 1, streams);
  Feed();
  const auto& els = demuxer_.Context().Elements;
  ASSERT_EQ(els.size(), Demuxer::kMaxElements);
  EXPECT_FALSE(els[0]->IsVideo());
  EXPECT_TRUE(els[Demuxer::kMaxElements - 1]->IsVideo());
  // The streams beyond the bound have no handler: their packets are dropped.
  b_.Pes(300 + 149, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(300 + 149, kVideoId, 12600, 12600, H264Unit(true));
  b_.Pes(300 + 63, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(300 + 63, kVideoId, 12600, 12600, H264Unit(true));
  Feed();
  ASSERT_EQ(sink_->frames.size(), 1u);
  EXPECT_EQ(sink_->frames[0].index, 63);
}

TEST_F(DemuxerTest, EnhancedAc3KeepsItsDescriptors) {
  Attach();
  const Bytes lang = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
  const Bytes eac3 = {0x7A, 0x02, 0x80, 0x42};  // component type present
  const Bytes bad_eac3 = {0x7A, 0x01, 0x80};    // announces a component type it lacks
  const Bytes other = {0x52, 0x01, 0x07};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  b_.Pat({{1, 4096}});
  b_.Pmt(4096, 1,
         {{0x06, 300, cat({lang, eac3, other})},
          {0x06, 301, cat({bad_eac3, eac3})},
          {0x87, 302, {}},
          {0x87, 303, cat({lang, bad_eac3})}});
  Feed();
  const auto& els = demuxer_.Context().Elements;
  ASSERT_EQ(els.size(), 4u);
  for (const auto& el : els) EXPECT_NE(dynamic_cast<encoding::eac3::AudioEAC3*>(el->Encoder.get()), nullptr);
  EXPECT_EQ(els[0]->Descriptors, cat({eac3, other}));
  EXPECT_EQ(els[1]->Descriptors, eac3);
  EXPECT_TRUE(els[2]->Descriptors.empty());
  EXPECT_TRUE(els[3]->Descriptors.empty());
}

TEST_F(DemuxerTest, TwoProgrammesKeepTheLastPmt) {
  Attach();
  b_.Pat({{0, 16}, {1, 4096}, {2, 4097}});
  b_.Pmt(4096, 1, {{0x1B, 256}, {0x0F, 257}});
  b_.Pmt(4097, 2, {{0x02, 356}, {0x04, 357}, {0x03, 358}});
  Feed();
  const auto& els = demuxer_.Context().Elements;
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(Count("context"), 2);
  // Packets of the first programme no longer reach an element.
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(256, kVideoId, 12600, 12600, H264Unit(true));
  Feed();
  EXPECT_TRUE(sink_->frames.empty());
  // The first programme's PMT repeating unchanged does not take over again.
  b_.Pmt(4096, 1, {{0x1B, 256}, {0x0F, 257}});
  Feed();
  EXPECT_EQ(els.size(), 3u);
  EXPECT_EQ(Count("context"), 2);
}

TEST_F(DemuxerTest, ChangedPatDropsThePmtHandlers) {
  Attach();
  Tables();
  Feed();
  b_.Pat({{1, 4100}}, 1, 7);
  b_.Pmt(4096, 1, {{0x0F, 257}}, 3);  // on the old PID: no longer read
  Feed();
  EXPECT_EQ(demuxer_.TSID, 7);
  EXPECT_EQ(demuxer_.Context().Elements.size(), 2u);
  b_.Pmt(4100, 1, {{0x0F, 257}}, 0);
  Feed();
  EXPECT_EQ(demuxer_.Context().Elements.size(), 1u);
}

TEST_F(DemuxerTest, ServiceNameFromSdt) {
  Attach();
  b_.Sdt("Provider", "First");
  b_.Sdt("Provider", "First");
  Feed();
  EXPECT_EQ(sink_->names, (std::vector<std::string>{"First"}));
  // A changed SDT is appended to the services held: the first name found stays.
  b_.Sdt("Provider", "Second", 1);
  Feed();
  EXPECT_EQ(sink_->names, (std::vector<std::string>{"First", "First"}));
  // The list is bounded: once it is full, it starts afresh and the newest name is passed on.
  for (std::size_t v = 2; v < Demuxer::kMaxSdtServices + 2; ++v)
    b_.Sdt("P", "Later", static_cast<std::uint8_t>(v % 32));
  Feed();
  EXPECT_EQ(sink_->names.back(), "Later");
  EXPECT_LE(sink_->names.size(), Demuxer::kMaxSdtServices + 3);
}

TEST_F(DemuxerTest, FramesAreWrittenWhenTheNextHeaderArrives) {
  Attach();
  Tables();
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true, 1000));
  b_.Pes(257, kAudioId, 9000, {}, AudioUnit());
  Feed();
  EXPECT_TRUE(sink_->frames.empty());
  b_.Pes(256, kVideoId, 16200, 12600, H264Unit(false, 700));
  b_.Pes(257, kAudioId, 10920, {}, AudioUnit(300));
  b_.Pes(256, kVideoId, 19800, 16200, H264Unit(false, 500));
  Feed();
  const auto video = Frames(0);
  const auto audio = Frames(1);
  ASSERT_EQ(video.size(), 2u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(video[0].pts, 9000u);
  EXPECT_EQ(video[0].dts, 9000u);
  EXPECT_EQ(video[0].duration, 3600);
  EXPECT_EQ(video[0].size, 1000u);
  EXPECT_EQ(video[0].hash, testing::Fnv(H264Unit(true, 1000)));
  EXPECT_TRUE(video[0].key);
  EXPECT_EQ(video[1].pts, 16200u);
  EXPECT_EQ(video[1].dts, 12600u);
  EXPECT_FALSE(video[1].key);
  EXPECT_EQ(audio[0].duration, 1920);
  EXPECT_EQ(audio[0].hash, testing::Fnv(AudioUnit()));
  // The last frame of each stream stays in its assembler.
  EXPECT_EQ(demuxer_.Context().Elements[0]->Encoder->Frame().size(), 500u);
  EXPECT_EQ(demuxer_.Context().Elements[1]->Encoder->Frame().size(), 300u);
}

TEST_F(DemuxerTest, HeaderSplitAcrossPackets) {
  Attach();
  Tables();
  Feed();
  for (bool jump : {false, true}) {
    SCOPED_TRACE(jump ? "counter jump" : "consecutive counters");
    sink_->frames.clear();
    const Bytes body = AudioUnit(250);
    const Bytes pes = TsBuilder::PesBytes(kAudioId, 90000, {}, body);  // 14-byte header
    b_.Packet(257, true, Bytes(pes.begin(), pes.begin() + 5));
    const std::uint8_t cc = b_.next_cc(257);
    b_.Packet(257, false, Bytes(pes.begin() + 5, pes.begin() + 5 + 184),
              static_cast<std::uint8_t>(jump ? cc + 1 : cc));
    b_.Packet(257, false, Bytes(pes.begin() + 5 + 184, pes.end()),
              static_cast<std::uint8_t>(jump ? cc + 2 : cc + 1));
    b_.Pes(257, kAudioId, 91920, {}, AudioUnit(10));
    Feed();
    const auto audio = Frames(1);
    if (jump) {
      EXPECT_TRUE(audio.empty());
    } else {
      ASSERT_EQ(audio.size(), 1u);
      EXPECT_EQ(audio[0].pts, 90000u);
      EXPECT_EQ(audio[0].hash, testing::Fnv(body));
    }
    // Reset the element so that both rounds start alike.
    b_.Pmt(4096, 1, {{0x1B, 256}, {0x0F, 257}}, jump ? 2 : 1);
    Feed();
  }
}

TEST_F(DemuxerTest, BadHeadersDropThePesUntilTheNextUnitStart) {
  struct Case {
    std::string name;
    Bytes pes;
  };
  Bytes no_pts = TsBuilder::PesBytes(kAudioId, {}, {}, AudioUnit(400));
  Bytes bad_prefix = TsBuilder::PesBytes(kAudioId, 93000, {}, AudioUnit(400));
  bad_prefix[2] = 0x02;
  Bytes padding = TsBuilder::PesBytes(0xBE, 93000, {}, AudioUnit(400));
  Bytes short_for_dts = TsBuilder::PesBytes(kAudioId, 93000, {}, AudioUnit(400));
  short_for_dts[7] = 0xC0;  // announces a DTS the 5-byte field area does not hold
  Bytes long_header = TsBuilder::PesBytes(kAudioId, 93000, {}, AudioUnit(400));
  long_header[8] = 200;  // header longer than the collection buffer, split over packets
  const std::vector<Case> cases = {
      {"no pts", no_pts},
      {"bad start code", bad_prefix},
      {"not an elementary stream id", padding},
      {"too short for a dts", short_for_dts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<RecordingSink>();
    Attach();
    Tables(static_cast<std::uint8_t>(&c - cases.data() + 1));
    b_.Pes(257, kAudioId, 90000, {}, AudioUnit(100));
    // Send the raw bad PES in packets.
    for (std::size_t pos = 0; pos < c.pes.size(); pos += 184) {
      b_.Packet(257, pos == 0, Bytes(c.pes.begin() + pos, c.pes.begin() + std::min(pos + 184, c.pes.size())));
    }
    b_.Pes(257, kAudioId, 95000, {}, AudioUnit(100));
    b_.Pes(257, kAudioId, 97000, {}, AudioUnit(100));
    Feed();
    // The bad PES never reaches the assembler: the frame before it is written as it was when
    // the next good header arrives.
    const auto audio = Frames(1);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].pts, 90000u);
    EXPECT_EQ(audio[0].duration, 5000);
    EXPECT_EQ(audio[0].hash, testing::Fnv(AudioUnit(100)));
    EXPECT_EQ(audio[1].pts, 95000u);
  }
  {
    SCOPED_TRACE("header longer than 128 bytes");
    sink_ = std::make_shared<RecordingSink>();
    Attach();
    Tables(9);
    b_.Pes(257, kAudioId, 90000, {}, AudioUnit(100));
    // 100 header bytes in the first packet, the rest in the next.
    b_.Packet(257, true, Bytes(long_header.begin(), long_header.begin() + 100));
    b_.Packet(257, false, Bytes(long_header.begin() + 100, long_header.begin() + 284));
    b_.Packet(257, false, Bytes(long_header.begin() + 284, long_header.begin() + 400));
    b_.Pes(257, kAudioId, 95000, {}, AudioUnit(100));
    b_.Pes(257, kAudioId, 97000, {}, AudioUnit(100));
    Feed();
    const auto audio = Frames(1);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].size, 100u);
    EXPECT_EQ(audio[1].pts, 95000u);
  }
}

TEST_F(DemuxerTest, ZeroTimestamps) {
  Attach();
  Tables();
  b_.Pes(257, kAudioId, 0, {}, AudioUnit(100));  // PTS 0: DTS 0 too
  b_.Pes(257, kAudioId, 1920, {}, AudioUnit(101));
  b_.Pes(257, kAudioId, 3840, {}, AudioUnit(102));
  Feed();
  // The frame that started at 0 has no duration and is not written.
  const auto audio = Frames(1);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].pts, 1920u);
  EXPECT_EQ(audio[0].size, 101u);
  const auto out = logs_.OutLines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "Set PTS to 0\n"), 1);
}

TEST_F(DemuxerTest, ImplausibleDurationIsReported) {
  Attach();
  Tables();
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(256, kVideoId, 9000 + 1080000, 9000 + 1080000, H264Unit(false));  // exactly four 3 s segments
  Feed();
  EXPECT_FALSE(logs_.ErrHas("WARNING"));
  ASSERT_EQ(Frames(0).size(), 1u);
  EXPECT_EQ(Frames(0)[0].duration, 1080000);

  b_.Pes(256, kVideoId, 9000 + 2160001, 9000 + 2160001, H264Unit(false));
  b_.Pes(257, kAudioId, 500000, {}, AudioUnit());
  b_.Pes(257, kAudioId, 400000, {}, AudioUnit());  // backwards
  Feed();
  EXPECT_TRUE(logs_.ErrHas("[test] WARNING: Packet video duration: 12.000011s\n"));
  EXPECT_TRUE(logs_.ErrHas("[test] WARNING: Packet audio duration: -1.111111s\n"));
}

TEST_F(DemuxerTest, SinkAttachedMidStreamGetsTheContextFirst) {
  Tables();
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(256, kVideoId, 12600, 12600, H264Unit(false));
  Feed();
  EXPECT_TRUE(sink_->events.empty());
  output_.Set(sink_);
  b_.Pes(256, kVideoId, 16200, 16200, H264Unit(false));
  Feed();
  EXPECT_EQ(sink_->events, (std::vector<std::string>{"context", "write"}));
  EXPECT_EQ(sink_->frames[0].pts, 12600u);
}

TEST_F(DemuxerTest, AfterRestartNothingIsWrittenBeforeAVideoKeyFrame) {
  Attach();
  Tables();
  b_.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
  b_.Pes(256, kVideoId, 12600, 12600, H264Unit(false));
  Feed();
  ASSERT_EQ(sink_->frames.size(), 1u);
  demuxer_.Restart();
  sink_->frames.clear();
  TsBuilder b;  // the restarted demuxer learns the tables afresh
  b.Pat({{1, 4096}});
  b.Pmt(4096, 1, {{0x1B, 256}, {0x0F, 257}});
  std::uint64_t t = 90000;
  for (int i = 0; i < 4; ++i, t += 3600) {
    b.Pes(257, kAudioId, t, {}, AudioUnit());
    b.Pes(256, kVideoId, t, t, H264Unit(i == 2));
  }
  b.Pes(257, kAudioId, t, {}, AudioUnit());
  ASSERT_TRUE(demuxer_.Demux({}, b.out).ok());
  ASSERT_FALSE(sink_->frames.empty());
  // The first frame written is the key frame (third video unit); audio follows it.
  EXPECT_TRUE(sink_->frames.front().video);
  EXPECT_TRUE(sink_->frames.front().key);
  EXPECT_EQ(sink_->frames.front().pts, 90000u + 2 * 3600);
  for (const auto& f : sink_->frames) EXPECT_GE(f.pts, 90000u + 2 * 3600);
  ASSERT_EQ(Frames(1).size(), 1u);
  EXPECT_EQ(Frames(1)[0].pts, 90000u + 3 * 3600);
}

TEST_F(DemuxerTest, SyncErrors) {
  const Bytes garbage(500, 0x11);
  auto st = demuxer_.Demux({}, garbage);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "ts slicer: sync error");
  // With a packet pending, the same bytes complete it instead.
  Tables();
  const Bytes data = b_.out;
  ASSERT_TRUE(demuxer_.Demux({}, std::span(data).first(100)).ok());
  EXPECT_TRUE(demuxer_.Demux({}, std::span(garbage).first(88)).ok());
  EXPECT_TRUE(demuxer_.Demux({}, Bytes{}).ok());
}

TEST_F(DemuxerTest, StrayBytesBetweenPacketsAreSkipped) {
  Attach();
  Tables();
  std::uint64_t t = 9000;
  for (int i = 0; i < 20; ++i, t += 1920) b_.Pes(257, kAudioId, t, {}, AudioUnit(150 + i));
  Bytes clean = b_.out;
  b_.out.clear();
  // Insert bytes (one of them a false sync byte) after the tables, mid-chunk.
  Bytes dirty = clean;
  const std::size_t at = 2 * 188 + 5 * 188;
  dirty.insert(dirty.begin() + at, {0x00, 0x47, 0x13, 0x99, 0x47});
  const std::size_t sizes[] = {dirty.size(), 1000, 189};
  std::vector<std::vector<testing::WrittenFrame>> results;
  for (std::size_t size : sizes) {
    auto sink = std::make_shared<RecordingSink>();
    stream::OutputWriter out(sink);
    Demuxer d("stray", out);
    for (std::size_t pos = 0; pos < dirty.size(); pos += size) {
      ASSERT_TRUE(d.Demux({}, std::span(dirty).subspan(pos, std::min(size, dirty.size() - pos))).ok());
    }
    results.push_back(sink->frames);
  }
  // The frames after the damage come through, whatever the chunking.
  ASSERT_GE(results[0].size(), 15u);
  EXPECT_EQ(results[0].back().pts, t - 2 * 1920);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

// The codec and table code keeps no log: what it notices comes back to the demuxer, which
// writes the same lines the service always wrote.
TEST_F(DemuxerTest, LibraryNoticesReachTheLog) {
  Attach();
  Tables();
  // A service descriptor whose provider name runs past its end.
  const Bytes desc = {0x48, 0x08, 0x01, 0x40, 'a', 'b', 'c', 'd', 0x01, 'x'};
  Bytes body = {0x00, 0x01, 0xFF, 0x00, 0x01, 0xFC, 0x80, static_cast<std::uint8_t>(desc.size())};
  body.insert(body.end(), desc.begin(), desc.end());
  b_.Section(17, TsBuilder::LongSection(0x42, 1, 0, body));
  // An audio unit larger than the AAC assembler holds.
  b_.Pes(257, kAudioId, 90000, {}, AudioUnit(70000));
  b_.Pes(257, kAudioId, 91920, {}, AudioUnit());
  Feed();
  const auto err = logs_.ErrLines();
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) { return l.ends_with(" Desc_48: invalid format\n"); }),
            1);
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) { return l.ends_with(" AudioAAC buffer overflow\n"); }),
            1);
}

// The bound on a plausible frame duration (four segments) follows the segment length the
// demuxer is given, read as frames arrive.
TEST(DemuxerSegmentDuration, ImplausibleDurationFollowsTheGivenLength) {
  struct Case {
    const char* name;
    timing::SegmentDurationSource source;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"default 3 s: 5 s is plausible", {}, false},
      {"3 s given", [] { return std::chrono::nanoseconds(std::chrono::seconds(3)); }, false},
      {"1 s given: 5 s is not", [] { return std::chrono::nanoseconds(std::chrono::seconds(1)); }, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    TsBuilder b;
    auto sink = std::make_shared<RecordingSink>();
    stream::OutputWriter out(sink);
    timing::Options options;
    options.segmentDuration = c.source;
    Demuxer d("len", out, options);
    b.Pat({{1, 4096}});
    b.Pmt(4096, 1, {{0x1B, 256}});
    b.Pes(256, kVideoId, 9000, 9000, H264Unit(true));
    b.Pes(256, kVideoId, 9000 + 450000, 9000 + 450000, H264Unit(false));  // 5 s later
    b.Pes(256, kVideoId, 9000 + 453600, 9000 + 453600, H264Unit(false));
    ASSERT_TRUE(d.Demux({}, b.out).ok()) << c.name;
    EXPECT_EQ(logs.ErrHas("[len] WARNING: Packet video duration: 5s\n"), c.warned) << c.name;
  }
}

}  // namespace
}  // namespace vexa::transport::mpegts
