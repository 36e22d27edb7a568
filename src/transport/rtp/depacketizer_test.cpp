// The depacketizers on their own: payloads in, access-unit bytes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "transport/rtp/aac.h"
#include "transport/rtp/h264.h"
#include "transport/rtp/h265.h"
#include "transport/rtp/rtp_test_util.h"
#include "transport/stream/context.h"

namespace vexa::transport::rtp {
namespace {

using base::testing::LogCapture;
using testing::Bytes;
using testing::Cat;
using ::testing::HasSubstr;

const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes kSC = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x03};

Bytes Sized(const Bytes& nal) {
  return Cat({{static_cast<std::uint8_t>(nal.size() >> 8), static_cast<std::uint8_t>(nal.size())}, nal});
}

// Feeds one unit's payloads; returns the unit's bytes, or nullopt when a payload damaged it.
struct Feeder {
  std::unique_ptr<stream::Element> el;
  Depacketizer* dec;
  std::optional<Bytes> Unit(const std::vector<Bytes>& payloads) {
    el->Encoder->Clear();
    dec->Begin();
    bool ok = true;
    for (const auto& p : payloads) ok = dec->Decode(p, *el->Encoder) && ok;
    if (!ok) return std::nullopt;
    const auto f = el->Encoder->Frame();
    return Bytes(f.begin(), f.end());
  }
};

TEST(RtpH264, PacketKinds) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::optional<Bytes> unit;
  };
  const std::vector<Case> cases = {
      {"single slice", {kSlice}, Cat({kAud, kSC, kSlice})},
      {"FU-A in three",
       {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3}, {0x7C, 0x45, 4, 5}},
       Cat({kAud, kSC, {0x65, 1, 2, 3, 4, 5}})},
      {"FU-A keeps the NRI bits", {{0x5C, 0xC1, 7, 7}}, Cat({kAud, kSC, {0x41, 7, 7}})},
      {"STAP-A unpacked",
       {Cat({{0x78}, Sized(kSps), Sized(kPps), Sized({0x06, 5, 1, 0x80})})},
       Cat({kAud, kSC, kSps, kSC, kPps, kSC, {0x06, 5, 1, 0x80}})},
      {"STAP-A size beyond the packet", {Cat({{0x78}, Sized(kSps), {0x00, 0x09, 0x68, 0xCE}})}, std::nullopt},
      {"STAP-A zero size", {Cat({{0x78}, {0x00, 0x00}, Sized(kPps)})}, std::nullopt},
      {"STAP-A cut in a size", {Cat({{0x78}, Sized(kSps), {0x00}})}, std::nullopt},
      {"FU-A continuation without its start", {{0x7C, 0x05, 3}, {0x7C, 0x45, 4}}, std::nullopt},
      {"FU-A start before the last one ended", {{0x7C, 0x81, 1}, {0x7C, 0x81, 2}}, std::nullopt},
      {"single NAL after an unfinished FU-A", {{0x7C, 0x81, 1}, kSlice}, std::nullopt},
      {"in-band delimiter not repeated", {{0x09, 0xF0, 0x00}, kSlice}, Cat({kAud, kSC, kSlice})},
      {"interleaved-mode packets dropped",
       {{0x19, 0, 1, 2}, {0x1A, 0, 1, 2}, {0x1B, 0, 1, 2}, {0x1D, 0x85, 1}},
       Bytes{}},
      {"too short to hold anything", {{0x41, 0x9A}}, Bytes{}},
  };
  for (const auto& c : cases) {
    RtpH264 dec;
    Feeder run{stream::NewElement(stream::Codec::kH264), &dec};
    EXPECT_EQ(run.Unit(c.payloads), c.unit) << c.name;
  }
}

TEST(RtpH264, ParameterSetsGoBeforeKeySlicesThatLackThem) {
  const Bytes sdpSps = {0x67, 0x64, 0x00, 0x1F};
  const Bytes sdpPps = {0x68, 0xEB};
  RtpH264 dec({sdpSps, sdpPps});
  Feeder run{stream::NewElement(stream::Codec::kH264), &dec};
  // From the description, before the first key slice only (a picture of two slices).
  EXPECT_EQ(run.Unit({kIdr, {0x65, 0x08, 1}}),
            Cat({kAud, kSC, sdpSps, kSC, sdpPps, kSC, kIdr, kSC, {0x65, 0x08, 1}}));
  // Not before other pictures.
  EXPECT_EQ(run.Unit({kSlice}), Cat({kAud, kSC, kSlice}));
  // A key picture that brings its own keeps them and gets nothing more; they are remembered.
  EXPECT_EQ(run.Unit({Cat({{0x78}, Sized(kSps), Sized(kPps)}), kIdr}),
            Cat({kAud, kSC, kSps, kSC, kPps, kSC, kIdr}));
  EXPECT_EQ(dec.ParameterSet(RtpH264::kSPS), kSps);
  // The remembered ones go before the next key picture, also one sent in fragments; only the
  // missing one goes in when the picture carries the other.
  EXPECT_EQ(run.Unit({{0x7C, 0x85, 1}, {0x7C, 0x45, 2}}),
            Cat({kAud, kSC, kSps, kSC, kPps, kSC, {0x65, 1, 2}}));
  EXPECT_EQ(run.Unit({kPps, kIdr}), Cat({kAud, kSC, kPps, kSC, kSps, kSC, kIdr}));
  // Sets repeated between the slices of a picture are remembered but not written.
  const Bytes newPps = {0x68, 0xEE};
  EXPECT_EQ(run.Unit({Cat({{0x78}, Sized(kSps), Sized(kPps)}),
                      kIdr,
                      Cat({{0x78}, Sized(kSps), Sized(newPps)}),
                      {0x65, 0x08, 1}}),
            Cat({kAud, kSC, kSps, kSC, kPps, kSC, kIdr, kSC, {0x65, 0x08, 1}}));
  EXPECT_EQ(dec.ParameterSet(RtpH264::kPPS), newPps);
}

TEST(RtpH264, StartsUnit) {
  RtpH264 dec;
  EXPECT_TRUE(dec.StartsUnit(Bytes{0x65, 0x88}));         // first_mb_in_slice 0
  EXPECT_FALSE(dec.StartsUnit(Bytes{0x41, 0x4A}));        // first_mb_in_slice 1
  EXPECT_TRUE(dec.StartsUnit(Bytes{0x67, 0x42, 0x00}));   // SPS
  EXPECT_TRUE(dec.StartsUnit(Bytes{0x7C, 0x85, 0x88}));   // FU-A start, first slice
  EXPECT_FALSE(dec.StartsUnit(Bytes{0x7C, 0x85, 0x08}));  // FU-A start, later slice
  EXPECT_FALSE(dec.StartsUnit(Bytes{0x7C, 0x05, 0x88}));  // FU-A continuation
  EXPECT_TRUE(dec.StartsUnit(Cat({{0x78}, Sized(kSps)})));
}

TEST(RtpH265, PacketKinds) {
  LogCapture logs;
  const Bytes idr = {0x26, 0x01, 0xAF, 0x11};    // IDR_W_RADL
  const Bytes trail = {0x02, 0x01, 0xD0, 0x22};  // TRAIL_R
  const Bytes vps = {0x40, 0x01, 0x0C};
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::optional<Bytes> unit;
  };
  const std::vector<Case> cases = {
      {"single", {trail}, Cat({kSC, trail})},
      {"aggregation unpacked", {Cat({{0x60, 0x01}, Sized(vps), Sized(trail)})}, Cat({kSC, vps, kSC, trail})},
      {"aggregation size beyond the packet",
       {Cat({{0x60, 0x01}, Sized(vps), {0x00, 0x20, 1}})},
       std::nullopt},
      {"aggregation unit shorter than a header", {Cat({{0x60, 0x01}, {0x00, 0x01, 0x40}})}, std::nullopt},
      // FU of an IDR (type 19) with layer id and temporal id kept from the payload header.
      {"fragmentation unit in three",
       {{0x62, 0x01, 0x93, 1, 2}, {0x62, 0x01, 0x13, 3}, {0x62, 0x01, 0x53, 4}},
       Cat({kSC, {0x26, 0x01, 1, 2, 3, 4}})},
      {"continuation without its start", {{0x62, 0x01, 0x13, 3}}, std::nullopt},
      {"start and end at once", {{0x62, 0x01, 0xD3, 3}}, std::nullopt},
      {"fragment too short", {{0x62, 0x01}}, std::nullopt},
      {"PACI dropped", {{0x64, 0x01, 0, 0}}, Bytes{}},
  };
  for (const auto& c : cases) {
    RtpH265 dec;
    Feeder run{stream::NewElement(stream::Codec::kH265), &dec};
    EXPECT_EQ(run.Unit(c.payloads), c.unit) << c.name;
  }
  const auto text = logs.All();
  EXPECT_THAT(text, HasSubstr("RtpH265) Decode: payload is too short"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "RtpH265) Decode: invalid fragmentation unit (can't contain start == true and end  == true)"));
  EXPECT_THAT(text, HasSubstr("RtpH265) Decode: PACI packets are not supported"));

  // The description's sets go before an IRAP picture that lacks them.
  const Bytes sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
  RtpH265 dec({vps, sps, pps});
  Feeder run{stream::NewElement(stream::Codec::kH265), &dec};
  EXPECT_EQ(run.Unit({idr}), Cat({kSC, vps, kSC, sps, kSC, pps, kSC, idr}));
  EXPECT_EQ(run.Unit({trail}), Cat({kSC, trail}));
  EXPECT_TRUE(dec.StartsUnit(idr));
  EXPECT_FALSE(dec.StartsUnit(Bytes{0x02, 0x01, 0x50}));
  EXPECT_TRUE(dec.StartsUnit(Bytes{0x62, 0x01, 0x93, 0x80}));
  EXPECT_FALSE(dec.StartsUnit(Bytes{0x62, 0x01, 0x13, 0x80}));
}

// The AU-header section of an AAC payload for units of these sizes.
Bytes AacPayload(const std::vector<std::size_t>& sizes, const std::vector<Bytes>& units) {
  Bytes p = {static_cast<std::uint8_t>(sizes.size() * 16 >> 8), static_cast<std::uint8_t>(sizes.size() * 16)};
  for (std::size_t s : sizes) {
    p.push_back(static_cast<std::uint8_t>(s >> 5));
    p.push_back(static_cast<std::uint8_t>((s & 0x1F) << 3));
  }
  for (const auto& u : units) p.insert(p.end(), u.begin(), u.end());
  return p;
}

TEST(RtpAAC, ThreeUnitsBecomeThreeAdtsFrames) {
  auto dec = NewRtpAAC(Bytes{0x11, 0x90});  // AAC LC, 48 kHz, stereo
  EXPECT_EQ(dec->AudioObjectType, 2);
  EXPECT_EQ(dec->SamplingFrequencyIndex, 3);
  EXPECT_EQ(dec->ChannelConfiguration, 2);
  const Bytes a(100, 0xA1), b(5, 0xB2), c(300, 0xC3);
  Feeder run{stream::NewElement(stream::Codec::kAAC), dec.get()};
  const auto unit = run.Unit({AacPayload({100, 5, 300}, {a, b, c})});
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->size(), 3 * 7 + 405u);
  // Walk the ADTS frames by their own length fields.
  std::vector<std::size_t> lengths;
  for (std::size_t pos = 0; pos + 7 <= unit->size();) {
    const auto* h = unit->data() + pos;
    ASSERT_EQ(h[0], 0xFF);
    ASSERT_EQ(h[1], 0xF1);
    const std::size_t len = (std::size_t{h[3]} & 3) << 11 | std::size_t{h[4]} << 3 | h[5] >> 5;
    lengths.push_back(len);
    pos += len;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{107, 12, 307}));
  EXPECT_EQ(Bytes(unit->begin(), unit->begin() + 7), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}));
  EXPECT_EQ(Bytes(unit->begin() + 7, unit->begin() + 107), a);
}

TEST(RtpAAC, SizesChecked) {
  auto dec = NewRtpAAC(Bytes{0x11, 0x90});
  Feeder run{stream::NewElement(stream::Codec::kAAC), dec.get()};
  // The second unit is cut short: the first is kept, the rest dropped.
  const auto cut = run.Unit({AacPayload({4, 9}, {{1, 2, 3, 4}, {5, 6}})});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 11u);
  // Nothing whole at all.
  EXPECT_EQ(run.Unit({AacPayload({9}, {{1}})}), std::nullopt);
  // A header section longer than the payload, or no section length.
  EXPECT_EQ(run.Unit({{0x00, 0x40, 0x00, 0x08}}), std::nullopt);
  EXPECT_EQ(run.Unit({{0x00}}), std::nullopt);
  // An odd header length in bits rounds up to whole bytes.
  EXPECT_EQ(run.Unit({{0x00, 0x11, 0x00, 0x08, 0x00, 0x55}})->size(), 8u);
}

TEST(RtpAAC, AudioSpecificConfig) {
  struct Case {
    Bytes config;
    int aot, sfi, channels;
  };
  const std::vector<Case> cases = {
      {{0x12, 0x10}, 2, 4, 2},                     // LC, 44.1 kHz, stereo
      {{0x11, 0x88}, 2, 3, 1},                     // LC, 48 kHz, mono
      {{0x2B, 0x92, 0x08}, 5, 7, 2},               // SBR, 22.05 kHz
      {{0xF8, 0x06, 0x40}, 32, 3, 2},              // escaped object type
      {{0x17, 0x80, 0x5D, 0xC0, 0x10}, 2, 15, 2},  // explicit frequency skipped
      {{0x11}, 2, 0, 0},                           // runs out
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    RtpAAC aac;
    parseASC(c.config, aac);
    EXPECT_EQ(aac.AudioObjectType, c.aot);
    EXPECT_EQ(aac.SamplingFrequencyIndex, c.sfi);
    EXPECT_EQ(aac.ChannelConfiguration, c.channels);
  }
}

}  // namespace
}  // namespace vexa::transport::rtp
