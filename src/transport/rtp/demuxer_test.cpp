// The RTP demuxer: packet sequences into frames with their bytes and timestamps, through the
// timing stage into a recording sink.
#include "transport/rtp/demuxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/rtp/rtp_test_util.h"

namespace vexa::transport::rtp {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Frame;
using testing::RecordingSink;
using testing::Rtp;

const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes kSC = {0, 0, 1};
// The parameter sets of a 320x240 x264 stream (the key-frame check reads the SPS).
const Bytes kSps = {0x67, 0x64, 0x00, 0x0D, 0xAC, 0xD9, 0x41, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00,
                    0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0x99, 0x60};
const Bytes kPps = {0x68, 0xEF, 0xBC, 0xB0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43};
// Slices of a P picture: the first (first_mb_in_slice 0) and a later one.
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x03};
const Bytes kLaterSlice = {0x41, 0x4A, 0x05, 0x06};

Bytes Sized(const Bytes& nal) {
  return Cat({{static_cast<std::uint8_t>(nal.size() >> 8), static_cast<std::uint8_t>(nal.size())}, nal});
}

Bytes Sr(std::uint64_t ntp, std::uint32_t rtp) {
  Bytes p = {0x80, 200, 0x00, 0x06, 0x12, 0x34, 0x56, 0x78};
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(ntp >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(rtp >> (8 * i)));
  p.insert(p.end(), 8, 0);  // packet and octet counts
  return p;
}

Bytes Aac(std::size_t size) {
  Bytes p = {0x00, 0x10, static_cast<std::uint8_t>(size >> 5), static_cast<std::uint8_t>((size & 0x1F) << 3)};
  p.insert(p.end(), size, 0x21);
  return p;
}

const Track kH264{TrackCodec::kH264, 90000, {kSps, kPps}, {}};
const Track kAAC{TrackCodec::kAAC, 48000, {}, {0x11, 0x90}};

class RtpDemuxer : public ::testing::Test {
 protected:
  // A session's demuxer; sessions share the fixture's timeline unless given their own.
  std::unique_ptr<Demuxer> NewDemuxer(Timeline* own = nullptr) {
    timing::Options options;
    options.clock = [this] { return now; };
    return std::make_unique<Demuxer>("cam", output, own ? *own : timeline, options);
  }
  // Feeds packets of one media in order, numbering them from `seq`.
  void Feed(Demuxer& d, int media, std::uint16_t& seq, std::uint32_t ts, const std::vector<Bytes>& payloads,
            bool marker = true) {
    for (std::size_t i = 0; i < payloads.size(); ++i)
      d.OnRTP({}, media, Rtp(seq++, ts, marker && i + 1 == payloads.size(), payloads[i]));
  }
  std::vector<std::int64_t> Pts(int index) const {
    std::vector<std::int64_t> out;
    for (const auto& f : sink->Of(index)) out.push_back(f.pts);
    return out;
  }

  std::int64_t now = 1'000'000'000;  // wall clock, 90 kHz
  Timeline timeline{[this] { return now; }};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<stream::OutputWriter> output = std::make_shared<stream::OutputWriter>(sink);
};

TEST_F(RtpDemuxer, TracksBuildTheContext) {
  auto d = NewDemuxer();
  EXPECT_TRUE(d->SetMedia(0, kH264));
  EXPECT_TRUE(d->SetMedia(3, kAAC));
  EXPECT_FALSE(d->SetMedia(3, kAAC));  // taken
  EXPECT_FALSE(d->SetMedia(16, kAAC));
  EXPECT_FALSE(d->SetMedia(-1, kAAC));
  EXPECT_FALSE(d->SetMedia(5, Track{TrackCodec::kH265, 0, {}, {}}));
  EXPECT_EQ(d->TrackCount(), 2u);
  auto& els = d->Context().Elements;
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0]->GetCodec(), stream::Codec::kH264);
  EXPECT_EQ(els[1]->GetCodec(), stream::Codec::kAAC);
  EXPECT_EQ(els[0]->Timescale, 90000);
  EXPECT_EQ(els[1]->Timescale, 90000);
  // The sink learnt each extension of the list.
  EXPECT_EQ(sink->contexts, (std::vector<std::size_t>{1, 2}));
  // Packets of media without a track are ignored.
  d->OnRTP({}, 1, Rtp(1, 0, true, kIdr));
  d->OnRTP({}, 16, Rtp(1, 0, true, kIdr));
  EXPECT_EQ(d->stats().packets, 0u);
}

TEST_F(RtpDemuxer, PacketSequencesIntoFrames) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  std::uint16_t seq = 65533;  // the numbering wraps on the way
  const std::uint32_t t0 = 1000;
  // A single-packet key frame: not merged into the next frame.
  Feed(*d, 0, seq, t0, {kIdr});
  // FU-A in three fragments.
  Feed(*d, 0, seq, t0 + 3600, {{0x5C, 0x81, 0x9A, 1}, {0x5C, 0x01, 2}, {0x5C, 0x41, 3}});
  // Four slices of one picture.
  Feed(*d, 0, seq, t0 + 7200, {kSlice, kLaterSlice, kLaterSlice, kLaterSlice});
  // Parameter sets in STAP-A before a key slice.
  Feed(*d, 0, seq, t0 + 10800, {Cat({{0x78}, Sized(kSps), Sized(kPps)}), kIdr});
  // No marker: the timestamp change ends the unit.
  Feed(*d, 0, seq, t0 + 14400, {kSlice}, false);
  Feed(*d, 0, seq, t0 + 18000, {kSlice}, false);
  Feed(*d, 0, seq, t0 + 21600, {kSlice});

  const auto frames = sink->Of(0);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].bytes, Cat({kAud, kSC, kSps, kSC, kPps, kSC, kIdr}));
  EXPECT_EQ(frames[1].bytes, Cat({kAud, kSC, {0x41, 0x9A, 1, 2, 3}}));
  EXPECT_EQ(frames[2].bytes, Cat({kAud, kSC, kSlice, kSC, kLaterSlice, kSC, kLaterSlice, kSC, kLaterSlice}));
  EXPECT_EQ(frames[3].bytes, Cat({kAud, kSC, kSps, kSC, kPps, kSC, kIdr}));
  EXPECT_EQ(frames[4].bytes, Cat({kAud, kSC, kSlice}));
  std::vector<bool> keys;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    keys.push_back(frames[i].key);
    // Each frame carries its own timestamp, and its duration up to the next.
    EXPECT_EQ(frames[i].pts, Timeline::kFirstStart + 3600 * static_cast<std::int64_t>(i)) << i;
    EXPECT_EQ(frames[i].dts, frames[i].pts);
    EXPECT_EQ(frames[i].duration, 3600) << i;
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
  EXPECT_EQ(d->stats().gaps, 0u);
}

TEST_F(RtpDemuxer, NothingBeforeTheFirstKeyFrame) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  std::uint16_t seq = 1;
  Feed(*d, 0, seq, 0, {kSlice});
  Feed(*d, 0, seq, 3600, {kIdr});
  Feed(*d, 0, seq, 7200, {kSlice});
  Feed(*d, 0, seq, 10800, {kSlice});
  EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{90000 + 3600, 90000 + 7200}));
}

TEST_F(RtpDemuxer, LossDropsTheDamagedFrame) {
  // Frames at 0, 1, 2, 3 (x 3600): 0 a key frame, 1 in FU-A fragments, 2 in two slices, 3 one
  // packet; then frame 4 ends frame 3. Packets are numbered in order; `lost` are not sent.
  struct Case {
    const char* name;
    std::vector<int> lost;
    std::vector<int> written;  // frame numbers
  };
  // Packets: 0 key | 1 2 3 FU-A of frame 1 | 4 5 slices of frame 2 | 6 frame 3 | 7 frame 4
  const std::vector<Case> cases = {
      {"none lost", {}, {0, 1, 2, 3}},
      {"middle fragment", {2}, {0, 2, 3}},
      {"last fragment with the marker", {3}, {0, 2, 3}},
      {"first fragment", {1}, {0, 2, 3}},
      {"a whole frame", {4, 5}, {0, 1, 3}},
      {"first slice of a picture", {4}, {0, 1, 3}},
      {"last slice of a picture", {5}, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    sink->frames.clear();
    Timeline fresh([this] { return now; });
    auto d = NewDemuxer(&fresh);
    ASSERT_TRUE(d->SetMedia(0, kH264));
    const std::vector<std::pair<int, Bytes>> packets = {
        {0, kIdr},   {1, {0x7C, 0x81, 0x9A, 1}}, {1, {0x7C, 0x01, 2}}, {1, {0x7C, 0x41, 3}},
        {2, kSlice}, {2, kLaterSlice},           {3, kSlice},          {4, kSlice},
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto [frame, payload] = packets[i];
      const bool last = i + 1 == packets.size() || packets[i + 1].first != frame;
      if (std::find(c.lost.begin(), c.lost.end(), static_cast<int>(i)) != c.lost.end()) continue;
      d->OnRTP(
          {}, 0,
          Rtp(static_cast<std::uint16_t>(i + 100), 3600u * static_cast<std::uint32_t>(frame), last, payload));
    }
    std::vector<int> written;
    for (const auto& f : sink->Of(0)) written.push_back(static_cast<int>((f.pts - 90000) / 3600));
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(d->stats().gaps, c.lost.empty() ? 0u : 1u) << c.name;
  }
}

TEST_F(RtpDemuxer, LateAndDuplicatePacketsDropped) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  d->OnRTP({}, 0, Rtp(10, 0, true, kIdr));
  d->OnRTP({}, 0, Rtp(10, 0, true, kIdr));  // duplicate
  d->OnRTP({}, 0, Rtp(9, 0, true, kIdr));   // late
  d->OnRTP({}, 0, Rtp(11, 3600, true, kSlice));
  d->OnRTP({}, 0, Rtp(12, 7200, true, kSlice));
  ASSERT_EQ(sink->Of(0).size(), 2u);
  EXPECT_EQ(sink->Of(0)[0].bytes, Cat({kAud, kSC, kSps, kSC, kPps, kSC, kIdr}));
  EXPECT_EQ(d->stats().late, 2u);
  EXPECT_EQ(d->stats().gaps, 0u);
}

TEST_F(RtpDemuxer, TimestampsWrapAndRescale) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  std::uint16_t seq = 0;
  Feed(*d, 0, seq, 0xFFFFFFFFu - 295, {kIdr});  // 2^32 - 296
  Feed(*d, 0, seq, 200, {kSlice});
  Feed(*d, 0, seq, 3800, {kSlice});
  const auto v = sink->Of(0);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].duration, 496);
  EXPECT_EQ(v[1].pts, 90000 + 496);

  // Audio at 48 kHz: 1024 samples are 1920 ticks at 90 kHz, exactly, also across a wrap.
  sink->frames.clear();
  Timeline fresh([this] { return now; });
  auto a = NewDemuxer(&fresh);
  ASSERT_TRUE(a->SetMedia(0, kAAC));
  seq = 0;
  for (std::uint32_t i = 0; i < 6; ++i) Feed(*a, 0, seq, 0xFFFFF000u + 1024 * i, {Aac(10)});
  EXPECT_EQ(Pts(0),
            (std::vector<std::int64_t>{90000, 90000 + 1920, 90000 + 3840, 90000 + 5760, 90000 + 7680}));
  for (const auto& f : sink->Of(0)) {
    EXPECT_EQ(f.duration, 1920);
    EXPECT_EQ(f.bytes.size(), 17u);
  }
}

TEST_F(RtpDemuxer, TracksAlignedByRtpInfo) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  ASSERT_TRUE(d->SetMedia(1, kAAC));
  d->SetRtpInfo(0, 7, 50000);
  d->SetRtpInfo(1, 3, 7000);
  std::uint16_t vs = 7, as = 3;
  // Video starts 100 ms after the RTP-Info instant, audio 200 ms after it.
  Feed(*d, 0, vs, 50000 + 9000, {kIdr});
  Feed(*d, 0, vs, 50000 + 12600, {kSlice});
  for (std::uint32_t i = 0; i < 4; ++i) Feed(*d, 1, as, 7000 + 9600 + 1024 * i, {Aac(10)});
  EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{90000 + 9000}));
  ASSERT_FALSE(sink->Of(1).empty());
  EXPECT_EQ(sink->Of(1)[0].pts, 90000 + 18000);
}

TEST_F(RtpDemuxer, FirstPacketsCountAsOneInstantWithoutRtpInfo) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  ASSERT_TRUE(d->SetMedia(1, kAAC));
  std::uint16_t vs = 500, as = 9;
  Feed(*d, 0, vs, 123456, {kIdr});
  Feed(*d, 0, vs, 123456 + 3600, {kSlice});
  for (std::uint32_t i = 0; i < 3; ++i) Feed(*d, 1, as, 999 + 1024 * i, {Aac(10)});
  EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{90000}));
  EXPECT_EQ(Pts(1), (std::vector<std::int64_t>{90000, 90000 + 1920}));
}

TEST_F(RtpDemuxer, TracksAlignedBySenderReports) {
  const std::uint64_t ntp = std::uint64_t{3'900'000'000} << 32;
  const std::uint64_t half = std::uint64_t{1} << 31;  // 0.5 s
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  ASSERT_TRUE(d->SetMedia(1, kAAC));
  // The reports tie video 90000 and audio 400000 to instants half a second apart.
  d->OnRTCP(0, Sr(ntp, 90000));
  d->OnRTCP(1, Cat({Sr(ntp + half, 400000), {0x81, 202, 0x00, 0x00}}));
  std::uint16_t vs = 0, as = 0;
  // Video from the instant of its report, audio from 0.6 s after it: 100 ms after audio's.
  Feed(*d, 0, vs, 90000, {kIdr});
  Feed(*d, 0, vs, 90000 + 3600, {kSlice});
  for (std::uint32_t i = 0; i < 3; ++i) Feed(*d, 1, as, 400000 + 4800 + 1024 * i, {Aac(10)});
  EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{90000}));
  ASSERT_FALSE(sink->Of(1).empty());
  EXPECT_EQ(sink->Of(1)[0].pts, 90000 + 54000);

  // Reports that come once both tracks run move the later track's frames once; the reference
  // track keeps its clock.
  sink->frames.clear();
  Timeline fresh([this] { return now; });
  auto late = NewDemuxer(&fresh);
  ASSERT_TRUE(late->SetMedia(0, kH264));
  ASSERT_TRUE(late->SetMedia(1, kAAC));
  vs = 0;
  as = 0;
  Feed(*late, 0, vs, 90000, {kIdr});
  Feed(*late, 1, as, 400000 + 4800, {Aac(10)});
  Feed(*late, 0, vs, 90000 + 3600, {kSlice});
  Feed(*late, 1, as, 400000 + 4800 + 1024, {Aac(10)});
  late->OnRTCP(0, Sr(ntp, 90000));
  late->OnRTCP(1, Sr(ntp + half, 400000));
  late->OnRTCP(1, Sr(ntp + 2 * half, 400000 + 24000));  // later reports change nothing more
  Feed(*late, 1, as, 400000 + 4800 + 2048, {Aac(10)});
  Feed(*late, 1, as, 400000 + 4800 + 3072, {Aac(10)});
  Feed(*late, 0, vs, 90000 + 7200, {kSlice});
  EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{90000, 90000 + 3600}));
  // The frame that ends at the move is dropped by the stage's audio check.
  EXPECT_EQ(Pts(1), (std::vector<std::int64_t>{90000, 90000 + 54000 + 3840}));

  // A malformed report changes nothing.
  auto e = NewDemuxer();
  ASSERT_TRUE(e->SetMedia(0, kAAC));
  Bytes cut = Sr(ntp, 1);
  cut.resize(20);
  e->OnRTCP(0, cut);
  e->OnRTCP(0, Bytes{0x80, 200, 0xFF, 0xFF});
}

TEST_F(RtpDemuxer, ReconnectContinuesTheOutputTime) {
  std::int64_t last = 0;
  {
    auto d = NewDemuxer();
    ASSERT_TRUE(d->SetMedia(0, kH264));
    std::uint16_t seq = 40000;
    for (std::uint32_t i = 0; i < 5; ++i) Feed(*d, 0, seq, 777777 + 3600 * i, {i == 0 ? kIdr : kSlice});
    last = sink->frames.back().pts + 3600;  // the held frame, never written
  }
  now += 2 * 90000;  // two seconds to reconnect
  sink->frames.clear();
  {
    auto d = NewDemuxer();
    ASSERT_TRUE(d->SetMedia(0, kH264));
    std::uint16_t seq = 7;
    Feed(*d, 0, seq, 5, {kIdr});
    Feed(*d, 0, seq, 3605, {kSlice});
    EXPECT_EQ(Pts(0), (std::vector<std::int64_t>{last + 2 * 90000}));
  }
}

TEST_F(RtpDemuxer, BytesCountedAndContextResent) {
  auto d = NewDemuxer();
  ASSERT_TRUE(d->SetMedia(0, kH264));
  const std::uint64_t before = output->ReadTotalBytes.load();
  d->OnRTP({}, 0, Rtp(1, 0, true, kIdr));
  d->OnRTP({}, 0, Bytes{0x40, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2});  // version 1
  Bytes padded = Rtp(2, 3600, true, Cat({kSlice, {0, 0, 3}}));
  padded[0] |= 0x20;
  d->OnRTP({}, 0, padded);
  EXPECT_EQ(output->ReadTotalBytes.load() - before, kIdr.size() + kSlice.size());
  EXPECT_EQ(d->stats().invalid, 1u);
  // A sink attached later learns the context before its first frame.
  auto next = std::make_shared<RecordingSink>();
  output->Attach(next);
  d->OnRTP({}, 0, Rtp(3, 7200, true, kSlice));
  EXPECT_EQ(next->contexts, (std::vector<std::size_t>{1}));
  ASSERT_EQ(next->frames.size(), 1u);
  EXPECT_EQ(next->frames[0].bytes, Cat({kAud, kSC, kSlice}));
}

}  // namespace
}  // namespace vexa::transport::rtp
