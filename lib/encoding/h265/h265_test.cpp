/*
 * Builds H.265 byte streams by hand and checks what VideoH265 reports after Assemble and
 * DecodeFrame: key frames found from NAL types and access-unit delimiters, picture size from an
 * SPS written field by field in the order decodeSPS reads it, failure on a truncated SPS or
 * delimiter, and what Clear keeps. Each case uses a fresh encoder from New, except where state
 * across Clear is the point.
 */
#include "encoding/h265/h265.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/bit_writer.h"

namespace vexa::encoding::h265 {
namespace {

using Bytes = std::vector<uint8_t>;
using bitstream::BitWriter;

// Inserts emulation-prevention bytes as an encoder does.
Bytes Escape(const Bytes& rbsp) {
  // Adds a 3 whenever two zeros are followed by a byte of 0 to 3, so {0,0,1} becomes {0,0,3,1};
  // decodeSPS drops a 3 that follows two zeros, which undoes it.
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes NalHeader(int type) {
  // The type goes in bits 1 to 6 of the first byte, where decode reads it with (b >> 1) & 0x3F;
  // decode never reads the second byte.
  return {static_cast<uint8_t>(type << 1), 0x01};
}

struct SpsParams {
  uint32_t sub_layers_minus1 = 0;
  uint32_t chroma = 1;
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool conformance_window = true;
};

Bytes Sps(const SpsParams& p) {
  BitWriter w;
  w.Bits(0, 4).Bits(p.sub_layers_minus1, 3).Bit(true);
  // general profile_tier_level: Main profile, level 4.0
  w.Bits(0, 2).Bit(false).Bits(1, 5).Bits(0x60000000, 32).Bits(0x9000, 16).Bits(0, 32).Bits(120, 8);
  // Profile-present is set only for sub-layer 0 and level-present for all of them, so below only
  // sub-layer 0 gets the 88 profile bits while every sub-layer gets its 8 level bits, as decodeSPS
  // skips them.
  for (uint32_t i = 0; i < p.sub_layers_minus1; ++i) w.Bit(i == 0).Bit(true);
  if (p.sub_layers_minus1 > 0) {
    // Writes 8 - sub_layers_minus1 two-bit pairs, e.g. six for 2 and one for 7, the same count
    // decodeSPS skips.
    for (uint32_t i = p.sub_layers_minus1; i < 8; ++i) w.Bits(0, 2);
  }
  for (uint32_t i = 0; i < p.sub_layers_minus1; ++i) {
    if (i == 0) w.Bits(0, 32).Bits(0, 32).Bits(0, 24);  // 88 bits of sub-layer profile
    w.Bits(0, 8);                                       // sub-layer level
  }
  w.UE(0).UE(p.chroma);
  if (p.chroma == 3) w.Bit(false);
  w.UE(p.width).UE(p.height).Bit(p.conformance_window);
  // Four offsets, the last being 4; decodeSPS skips them, so the 1080p case still reports 1080
  // rather than a cropped height.
  if (p.conformance_window) w.UE(0).UE(0).UE(0).UE(4);
  w.UE(0).UE(0).UE(4).Trailing();  // bit depths, then the rest of an SPS begins
  Bytes out = NalHeader(33);
  // Only the payload is escaped, not the two header bytes, because decodeSPS starts removing
  // escapes at byte 2.
  const Bytes body = Escape(w.Bytes());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Unit(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes Slice(int type) {
  Bytes s = NalHeader(type);
  s.insert(s.end(), {0xAF, 0x12, 0x34, 0x00, 0x00, 0x00, 0x56});
  return s;
}

Bytes Aud(int pic_type) {
  // 0x46 gives type 35; the third byte is pic_type << 5 | 0x10, so pic_type 0 gives 16, under the
  // 32 that decode takes as intra-only, while pic_type 2 gives 80.
  return {0x46, 0x01, static_cast<uint8_t>((pic_type << 5) | 0x10)};
}

TEST(VideoH265, KeyFrames) {
  struct Case {
    std::string name;
    Bytes unit;
    bool key;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"idr_w_radl", Unit({Aud(2), Sps({}), Slice(19)}), true, true},
      {"idr_n_lp", Unit({Slice(20)}), true, true},
      {"cra", Unit({Aud(2), Slice(21)}), true, true},
      {"bla", Unit({Slice(16)}), true, true},
      {"intra-only aud", Unit({Aud(0), Slice(1)}), true, true},
      {"trail_r only", Unit({Aud(2), Slice(1), Slice(1)}), false, true},
      {"trail_n only", Unit({Slice(0)}), false, true},
      {"radl after an irap is no random access point", Unit({Aud(2), Slice(7)}), false, true},
      {"rasl", Unit({Slice(9)}), false, true},
      {"short aud fails", Unit({Slice(19), Bytes{0x46, 0x01}}), false, false},
      {"no start code", Bytes(64, 0x26), false, true},
  };
  for (const auto& c : cases) {
    auto enc = VideoH265::New();
    enc->Assemble(c.unit);
    // DecodeFrame turns any decode error into ready false and key false, so the short-delimiter
    // case reports no key frame even though its IDR slice came first.
    enc->DecodeFrame();
    EXPECT_EQ(enc->IsKeyFrame(), c.key) << c.name;
    EXPECT_EQ(enc->IsReady(), c.ready) << c.name;
  }
}

TEST(VideoH265, SpsSizes) {
  struct Case {
    std::string name;
    SpsParams sps;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"1080p, conformance window not applied", {}, 1920, 1080},
      {"sub-layers", {.sub_layers_minus1 = 2, .width = 320, .height = 240}, 320, 240},
      {"seven sub-layers", {.sub_layers_minus1 = 7, .width = 3840, .height = 2160}, 3840, 2160},
      {"4:4:4", {.chroma = 3, .width = 640, .height = 360, .conformance_window = false}, 640, 360},
  };
  for (const auto& c : cases) {
    auto enc = VideoH265::New();
    enc->Assemble(Unit({Sps(c.sps), Slice(19)}));
    enc->DecodeFrame();
    EXPECT_TRUE(enc->IsReady()) << c.name;
    EXPECT_TRUE(enc->IsKeyFrame()) << c.name;
    EXPECT_EQ(enc->GetResolution(), std::make_pair(c.width, c.height)) << c.name;
  }
}

TEST(VideoH265, EverySpsIsDecodedAndSizeSurvivesClear) {
  auto enc = VideoH265::New();
  enc->Assemble(Unit({Sps({}), Slice(19)}));
  enc->DecodeFrame();
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1080));
  // Clear empties the buffer and drops valid but leaves width and height, so the old size is still
  // reported until a new SPS is read.
  enc->Clear();
  EXPECT_FALSE(enc->IsReady());
  EXPECT_TRUE(enc->Frame().empty());
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1080));
  enc->Assemble(Unit({Sps({.width = 1280, .height = 720}), Slice(19)}));
  enc->DecodeFrame();
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1280, 720));
}

TEST(VideoH265, TruncatedSpsFails) {
  Bytes sps = Sps({});
  // Two header bytes and ten payload bytes remain, fewer than the 104 bits decodeSPS reads up to
  // the end of the general profile-tier-level, so a read fails before width and height are set and
  // the size stays 0 by 0.
  sps.resize(12);
  auto enc = VideoH265::New();
  enc->Assemble(Unit({Slice(19), sps}));
  enc->DecodeFrame();
  EXPECT_FALSE(enc->IsReady());
  EXPECT_FALSE(enc->IsKeyFrame());
  EXPECT_EQ(enc->sliceType, '?');
  EXPECT_EQ(enc->GetResolution(), std::make_pair(0, 0));
  // A one-byte SPS is ignored.
  enc->Clear();
  // 0x42 gives type 33, but decodeSPS returns Ok for an SPS shorter than two bytes, so the unit
  // stays ready and the IDR slice still marks a key frame.
  enc->Assemble(Unit({Slice(19), Bytes{0x42}}));
  enc->DecodeFrame();
  EXPECT_TRUE(enc->IsReady());
  EXPECT_TRUE(enc->IsKeyFrame());
}

TEST(VideoH265, OverflowDropsSilently) {
  std::vector<std::string> lines;
  auto enc = VideoH265::New();
  enc->SetReporter([&](std::string_view l) { lines.emplace_back(l); });
  // Appends kBufferSize + 2 bytes in all; the expectations are that the buffer then holds exactly
  // kBufferSize bytes, ends with the last appended 7, and reports nothing.
  enc->Assemble(Bytes(VideoH265::kBufferSize - 1, 0));
  enc->Assemble(Bytes(2, 0));
  enc->Assemble(Bytes(1, 7));
  EXPECT_EQ(enc->Frame().size(), VideoH265::kBufferSize);
  EXPECT_EQ(enc->Frame().back(), 7);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vexa::encoding::h265
