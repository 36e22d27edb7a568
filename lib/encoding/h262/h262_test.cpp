/*
 * Exercises VideoH262 with units built from byte pieces: sequence header, sequence extension,
 * group-of-pictures header, picture header and slice are joined, passed to Assemble, then
 * DecodeFrame runs and the key-frame flag, picture type and size are checked. Most cases use a
 * fresh encoder; the persistence test reuses one across Clear, and the overflow tests count the
 * lines a reporter collects to see how bursts are reported.
 */
#include "encoding/h262/h262.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::encoding::h262 {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the pieces in order into one unit; each piece carries its own start code.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 1920x1080, aspect 3, 25 fps, then bit rate and the rest.
const Bytes kSeq1080 = {0, 0, 1, 0xB3, 0x78, 0x04, 0x38, 0x33, 0x00, 0x75, 0x30, 0xA3};
// Same layout as kSeq1080; the size test expects it to read as 320x240.
const Bytes kSeq320 = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0x00, 0x75, 0x30, 0xA3};
// Sequence extension: id 1, profile/level 0x48, progressive, 4:2:0, size extensions h and v.
Bytes SeqExt(int h, int v) {
  // The decoder reads the horizontal extension from the low bit of this byte (the high bit of h)
  // and the top bit of the next (the low bit of h); 0x8A has its low bit clear, so OR-ing h >> 1
  // sets exactly that bit.
  const auto b2 = static_cast<uint8_t>(0x8A | (h >> 1));
  // v sits in bits 5 and 6, read back as (u[3] >> 5) & 3; for h = 1, v = 2 the decoder recovers 1
  // and 2 and ORs 1 << 12 into width and 2 << 12 into height.
  const auto b3 = static_cast<uint8_t>(((h & 1) << 7) | (v << 5) | 0x01);
  // Seven bytes follow the start code, one more than the decoder's size > 6 check needs.
  return {0, 0, 1, 0xB5, 0x14, b2, b3, 0x00, 0x01, 0x00};
}
// Any group-of-pictures header marks a key frame; its contents are not read.
const Bytes kGop = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};
Bytes Picture(int type) {
  // The picture coding type lands in bits 3 to 5 of the second byte after the 0x00 code byte,
  // where the decoder reads it: 1 gives 'I', 2 'P', 3 'B'.
  return {0, 0, 1, 0x00, 0x00, static_cast<uint8_t>((type << 3) | 0x07), 0xFF, 0xF8};
}
// Its code byte matches no case in the decoder's switch, so it only pads the unit after the
// headers.
const Bytes kSlice = {0, 0, 1, 0x01, 0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B};

TEST(VideoH262, PictureTypesAndKeyFrames) {
  struct Case {
    std::string name;
    Bytes unit;
    bool key;
    uint8_t slice_type;
  };
  // A P picture after a GOP header is a key frame of type 'P'; the short picture header has only
  // two bytes after its start code, so the type is not read and sliceType stays '-'.
  const std::vector<Case> cases = {
      {"sequence, gop, I picture", Concat({kSeq1080, SeqExt(0, 0), kGop, Picture(1), kSlice}), true, 'I'},
      {"I picture alone", Concat({Picture(1), kSlice}), true, 'I'},
      {"P picture", Concat({Picture(2), kSlice}), false, 'P'},
      {"B picture", Concat({Picture(3), kSlice}), false, 'B'},
      {"gop before a P picture", Concat({kGop, Picture(2), kSlice}), true, 'P'},
      {"short picture header", Concat({kSlice, Bytes{0, 0, 1, 0x00, 0x00}}), false, '-'},
      {"no start code", Bytes(100, 0xB3), false, '-'},
  };
  for (const auto& c : cases) {
    auto enc = VideoH262::New();
    enc->Assemble(c.unit);
    enc->DecodeFrame();
    // DecodeFrame sets valid before scanning and has no failing path, so every case is ready.
    EXPECT_TRUE(enc->IsReady()) << c.name;
    EXPECT_EQ(enc->IsKeyFrame(), c.key) << c.name;
    EXPECT_EQ(enc->sliceType, c.slice_type) << c.name;
  }
}

TEST(VideoH262, SequenceHeaderSizes) {
  struct Case {
    std::string name;
    Bytes unit;
    int width, height;
  };
  Bytes short_seq = kSeq320;
  short_seq.resize(10);  // 7 bytes after the start code: too short to be read
  Bytes short_ext = SeqExt(1, 1);
  short_ext.resize(9);  // 6 bytes after the start code: too short to be read
  // The short extension leaves the header's 320x240 untouched; the short header leaves the initial
  // 0x0 because no size is ever stored.
  const std::vector<Case> cases = {
      {"short sequence extension", Concat({kSeq320, short_ext, Picture(1)}), 320, 240},
      {"1080", Concat({kSeq1080, Picture(1)}), 1920, 1080},
      {"1080 with zero extensions", Concat({kSeq1080, SeqExt(0, 0), Picture(1)}), 1920, 1080},
      {"size extensions", Concat({kSeq320, SeqExt(1, 2), Picture(1)}), 320 | (1 << 12), 240 | (2 << 12)},
      {"short sequence header", Concat({short_seq, Picture(1)}), 0, 0},
  };
  for (const auto& c : cases) {
    auto enc = VideoH262::New();
    enc->Assemble(c.unit);
    enc->DecodeFrame();
    EXPECT_EQ(enc->GetResolution(), std::make_pair(c.width, c.height)) << c.name;
  }
}

// DecodeFrame and Clear reset the key flag but never width or height, so a B picture without a
// sequence header keeps 1920x1080 and is not a key frame.
TEST(VideoH262, SizePersistsAcrossUnits) {
  auto enc = VideoH262::New();
  enc->Assemble(Concat({kSeq1080, Picture(1), kSlice}));
  enc->DecodeFrame();
  enc->Clear();
  enc->Assemble(Concat({Picture(3), kSlice}));
  enc->DecodeFrame();
  EXPECT_EQ(enc->GetResolution(), std::make_pair(1920, 1080));
  EXPECT_FALSE(enc->IsKeyFrame());
}

TEST(VideoH262, OverflowIsLogged) {
  std::vector<std::string> lines;
  auto enc = VideoH262::New();
  enc->SetReporter([&](std::string_view l) { lines.emplace_back(l); });
  // Ten bytes remain after this piece; the 11-byte piece is dropped whole and opens a burst (one
  // line), then the 10-byte piece fills the buffer exactly to kBufferSize.
  enc->Assemble(Bytes(VideoH262::kBufferSize - 10, 0));
  enc->Assemble(Bytes(11, 1));
  enc->Assemble(Bytes(10, 2));
  EXPECT_EQ(enc->Frame().size(), VideoH262::kBufferSize);
  EXPECT_EQ(enc->Frame().back(), 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "VideoH262 buffer overflow");
}

TEST(VideoH262, OverflowIsLoggedOncePerBurst) {
  std::vector<std::string> lines;
  auto enc = VideoH262::New();
  enc->SetReporter([&](std::string_view l) { lines.emplace_back(l); });
  const Bytes packet(184, 0);
  auto unit = [&](size_t packets) {
    enc->Clear();
    for (size_t n = 0; n < packets; ++n) enc->Assemble(packet);
  };
  // 2849 packets of 184 bytes fit in the 524288-byte buffer, so each such unit drops its last 100
  // packets.
  const size_t too_many = VideoH262::kBufferSize / 184 + 100;
  for (int i = 0; i < 10; ++i) unit(too_many);
  const size_t first_burst = lines.size();
  // The ten oversized units form one burst. This clean unit ends it only when the next call clears
  // it, so the next oversized unit reports again and the one after stays in that second burst.
  unit(20);
  unit(too_many);
  unit(too_many);
  EXPECT_EQ(first_burst, 1u);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace vexa::encoding::h262
