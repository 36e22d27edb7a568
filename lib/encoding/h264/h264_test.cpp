/*
 * Exercises VideoH264 on access units built from NAL pieces: Sps writes a parameter set bit by bit
 * from SpsParams, Nal adds a start code, Concat joins the units, and Decode clears, assembles and
 * decodes them in a fresh or reused encoder. The tests check key-frame detection inside the
 * 200-byte window, the size derived from the SPS and its cropping, that only the first SPS counts
 * even when it failed, and that overflow drops data without a report.
 */
#include "encoding/h264/h264.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/bit_writer.h"

namespace vexa::encoding::h264 {
namespace {

using Bytes = std::vector<uint8_t>;
using bitstream::BitWriter;

// The defaults describe a baseline-profile, frame-only, uncropped SPS of 120 by 68 macroblocks,
// which the decoder reads as 1920x1088.
struct SpsParams {
  uint8_t profile = 66;
  uint32_t chroma = 1;
  bool scaling_matrix = false;
  uint32_t poc_type = 0;
  uint32_t width_mbs_minus1 = 119;
  uint32_t height_map_units_minus1 = 67;
  bool frame_mbs_only = true;
  bool crop = false;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

// An SPS NAL unit (header byte 0x67 included).
Bytes Sps(const SpsParams& p) {
  BitWriter w;
  // Profile, a zero constraint byte, level 40 and seq_parameter_set_id 0, in the order decodeSPS
  // reads them.
  w.Bits(p.profile, 8).Bits(0, 8).Bits(40, 8).UE(0);
  // Only profile 100 writes the chroma and bit-depth fields, matching the profiles HighProfile
  // accepts; any other profile is read with chroma format 1.
  if (p.profile == 100) {
    w.UE(p.chroma);
    if (p.chroma == 3) w.Bit(false);  // separate_colour_plane_flag
    w.UE(0).UE(0).Bit(false).Bit(p.scaling_matrix);
  }
  // log2_max_frame_num_minus4 of 0, then the POC type; type 2 writes nothing more, as the decoder
  // expects.
  w.UE(0).UE(p.poc_type);
  if (p.poc_type == 0) w.UE(2);
  // Type 1: a flag, two offsets, a cycle count of 2 and its two entries, all of which the decoder
  // skips.
  if (p.poc_type == 1) w.Bit(false).SE(-1).SE(2).UE(2).SE(3).SE(-4);
  // max_num_ref_frames 4 and the gaps flag, then the size in macroblocks and frame_mbs_only.
  w.UE(4).Bit(false).UE(p.width_mbs_minus1).UE(p.height_map_units_minus1).Bit(p.frame_mbs_only);
  if (!p.frame_mbs_only) w.Bit(false);
  w.Bit(true).Bit(p.crop);
  if (p.crop) w.UE(p.crop_left).UE(p.crop_right).UE(p.crop_top).UE(p.crop_bottom);
  // The VUI flag is written as 0; decodeSPS returns before reading it.
  w.Bit(false).Trailing();
  // 0x67 & 0x1F is 7, the type that decode hands to decodeSPS.
  Bytes out = {0x67};
  out.insert(out.end(), w.Bytes().begin(), w.Bytes().end());
  return out;
}

// long_code gives the four-byte start code, used for the first unit in the cases below.
Bytes Nal(const Bytes& nal, bool long_code = false) {
  Bytes out = long_code ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header bytes give NAL types through & 0x1F: 9 and 8 are ignored, 5 (IDR) marks a key frame, and
// 1 counts only after a recovery-point SEI.
const Bytes kAud = {0x09, 0xF0};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x11};
// SEI with one recovery-point message: type 6, size 1, recovery_frame_cnt ue(0) = '1'.
const Bytes kRecoverySei = {0x06, 0x06, 0x01, 0xC4, 0x80};

// Clears first so a reused encoder starts with an empty buffer while keeping the profile and size
// of earlier units. Returns nullptr when reuse is given; the caller then reads its own encoder.
std::unique_ptr<VideoH264> Decode(const Bytes& unit, VideoH264* reuse = nullptr) {
  std::unique_ptr<VideoH264> fresh;
  if (reuse == nullptr) {
    fresh = VideoH264::New();
    reuse = fresh.get();
  }
  reuse->Clear();
  reuse->Assemble(unit);
  reuse->DecodeFrame();
  return fresh;
}

TEST(VideoH264, KeyFrameDetection) {
  const Bytes sps = Sps({.crop = true, .crop_bottom = 4});
  // x264-style SEI (user data) that is long enough to push what follows out of the window.
  Bytes big_sei = {0x06, 0x05, 0xC8};
  // The size byte declares a body as long as this padding, so with the AUD and SPS before it the
  // IDR lies past the examined bytes; decodeSEI breaks without error because the body ends beyond
  // the window.
  big_sei.resize(big_sei.size() + 200, 0x42);
  big_sei.push_back(0x80);
  struct Case {
    std::string name;
    Bytes unit;
    bool key;
    bool ready;
  };
  // A recovery SEI after the slice comes too late: type 1 is checked when reached, before the SEI
  // sets seiRecoveryFrameCnt. An empty unit is still ready, since decode finds no NAL and returns
  // Ok.
  const std::vector<Case> cases = {
      {"aud sps pps idr", Concat({Nal(kAud, true), Nal(sps), Nal(kPps), Nal(kIdr)}), true, true},
      {"recovery sei before non-idr slice", Concat({Nal(kAud, true), Nal(kRecoverySei), Nal(kSlice)}), true,
       true},
      {"non-idr slice alone", Concat({Nal(kAud, true), Nal(kSlice)}), false, true},
      {"recovery sei after the slice", Concat({Nal(kSlice), Nal(kRecoverySei)}), false, true},
      {"idr beyond the examined bytes", Concat({Nal(kAud, true), Nal(sps), Nal(big_sei), Nal(kIdr)}), false,
       true},
      {"no start code", Bytes(300, 0x65), false, true},
      {"empty unit", Bytes{}, false, true},
  };
  for (const auto& c : cases) {
    auto enc = Decode(c.unit);
    EXPECT_EQ(enc->IsKeyFrame(), c.key) << c.name;
    EXPECT_EQ(enc->IsReady(), c.ready) << c.name;
  }
}

TEST(VideoH264, IdrUnitGivesProfileAndSize) {
  // Width is (119 + 1) * 16 = 1920; height is (67 + 1) * 16 = 1088 minus 4 crop units of 2 rows
  // (4:2:0, frame only) = 1080.
  auto enc =
      Decode(Concat({Nal(kAud, true), Nal(Sps({.crop = true, .crop_bottom = 4})), Nal(kPps), Nal(kIdr)}));
  EXPECT_TRUE(enc->IsKeyFrame());
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1080));
  EXPECT_EQ(enc->ProfileIDC, 66);
  EXPECT_EQ(enc->LevelIDC, 40);
  // The frame keeps every byte: 6 for the AUD with its four-byte start code, then 3 start-code
  // bytes before each other unit.
  EXPECT_EQ(enc->Frame().size(),
            6u + 3 + Sps({.crop = true, .crop_bottom = 4}).size() + 3 + kPps.size() + 3 + kIdr.size());
}

TEST(VideoH264, SpsSizes) {
  struct Case {
    std::string name;
    SpsParams sps;
    int width, height;
  };
  // Crop units by case: interlaced 4:2:0 uses 2 * 2 rows, so 34 * 32 = 1088 minus 2 * 4 = 1080;
  // 4:2:2 uses 2 columns and 1 row, giving 1918 and 1084; 4:4:4 uses 1 and 1, giving 1917 and
  // 1086; POC type 2 gives 40 * 16 = 640 and 23 * 16 - 8 = 360.
  const std::vector<Case> cases = {
      {"1080p cropped", {.crop = true, .crop_bottom = 4}, 1920, 1080},
      {"1080p uncropped", {}, 1920, 1088},
      {"interlaced", {.height_map_units_minus1 = 33, .frame_mbs_only = false}, 1920, 1088},
      {"interlaced cropped",
       {.height_map_units_minus1 = 33, .frame_mbs_only = false, .crop = true, .crop_bottom = 2},
       1920,
       1080},
      {"high profile 4:2:0", {.profile = 100, .crop = true, .crop_bottom = 4}, 1920, 1080},
      {"high profile 4:2:2 crop units",
       {.profile = 100, .chroma = 2, .crop = true, .crop_left = 1, .crop_bottom = 4},
       1918,
       1084},
      {"high profile 4:4:4 crop units",
       {.profile = 100, .chroma = 3, .crop = true, .crop_right = 3, .crop_top = 2},
       1917,
       1086},
      {"poc type 1", {.poc_type = 1, .width_mbs_minus1 = 19, .height_map_units_minus1 = 14}, 320, 240},
      {"poc type 2",
       {.poc_type = 2, .width_mbs_minus1 = 39, .height_map_units_minus1 = 22, .crop = true, .crop_bottom = 4},
       640,
       360},
  };
  for (const auto& c : cases) {
    auto enc = Decode(Concat({Nal(Sps(c.sps)), Nal(kIdr)}));
    EXPECT_TRUE(enc->IsReady()) << c.name;
    EXPECT_TRUE(enc->IsKeyFrame()) << c.name;
    EXPECT_EQ(enc->GetResolution(), std::make_pair(c.width, c.height)) << c.name;
  }
}

TEST(VideoH264, OnlyTheFirstSpsIsUsed) {
  auto enc = VideoH264::New();
  // ProfileIDC is nonzero after this SPS, so decode skips every later one; the 320x240 SPS below
  // changes nothing.
  Decode(Concat({Nal(Sps({})), Nal(kIdr)}), enc.get());
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1088));
  Decode(Concat({Nal(Sps({.width_mbs_minus1 = 19, .height_map_units_minus1 = 14})), Nal(kIdr)}), enc.get());
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1088));
  // The size survives Clear.
  enc->Clear();
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1088));
  // Clear marks the unit not decoded.
  EXPECT_FALSE(enc->IsReady());
}

TEST(VideoH264, FailedSpsMakesTheUnitNotReady) {
  struct Case {
    std::string name;
    Bytes sps;
  };
  // Only the header byte and five bytes remain: the profile bytes are stored, then the bit reads
  // run past the end.
  Bytes truncated = Sps({});
  truncated.resize(6);
  // Chroma format 4 exceeds 3 and a scaling matrix is refused; the last SPS begins its first
  // Exp-Golomb code with a long run of zero bits, which the test expects the reader to refuse.
  const std::vector<Case> cases = {
      {"scaling matrix", Sps({.profile = 100, .scaling_matrix = true})},
      {"chroma format 4", Sps({.profile = 100, .chroma = 4})},
      {"truncated", truncated},
      {"golomb code too long", Bytes{0x67, 66, 0, 30, 0, 0, 0, 0, 0x01}},
  };
  for (const auto& c : cases) {
    auto enc = VideoH264::New();
    Decode(Concat({Nal(c.sps), Nal(kIdr)}), enc.get());
    // IsKeyFrame also requires valid, and decode returns at the SPS error before reaching the IDR.
    EXPECT_FALSE(enc->IsReady()) << c.name;
    EXPECT_FALSE(enc->IsKeyFrame()) << c.name;
    // The profile is stored before the failure, so no later SPS is tried.
    Decode(Concat({Nal(Sps({})), Nal(kIdr)}), enc.get());
    EXPECT_TRUE(enc->IsReady()) << c.name;
    EXPECT_TRUE(enc->IsKeyFrame()) << c.name;
    // Neither SPS stored a size, so it stays at its initial 0x0 while the IDR alone makes the unit
    // a ready key frame.
    EXPECT_EQ(enc->GetResolution(), std::make_pair(0, 0)) << c.name;
  }
}

TEST(VideoH264, OverflowDropsSilently) {
  std::vector<std::string> lines;
  auto enc = VideoH264::New();
  enc->SetReporter([&](std::string_view l) { lines.emplace_back(l); });
  const Bytes piece(1024 * 1024, 0x11);
  // Three 1 MiB pieces fill the 3 MiB buffer exactly; any further byte is dropped.
  for (int i = 0; i < 3; ++i) enc->Assemble(piece);
  enc->Assemble(Bytes(10, 0x22));  // does not fit: dropped
  EXPECT_EQ(enc->Frame().size(), VideoH264::kBufferSize);
  EXPECT_EQ(enc->Frame().back(), 0x11);
  enc->Clear();
  // A piece one byte over the cap is dropped whole, leaving an empty frame; VideoH264::Assemble
  // ignores Append's result, so nothing is reported.
  enc->Assemble(Bytes(VideoH264::kBufferSize + 1, 0x33));
  EXPECT_TRUE(enc->Frame().empty());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vexa::encoding::h264
