#include "encoding/h265/h265.h"

#include <algorithm>
#include <array>

#include "bitstream/bitstream.h"
#include "encoding/decode_util.h"

namespace vexa::encoding::h265 {

namespace {

// The fields the decoder reads end well before this many bytes of an SPS (the largest
// profile-tier-level part with seven sub-layers takes about 100 bytes).
constexpr size_t kSpsPrefix = 512;

bool IsKeyNal(int type) {
  // BLA_W_LP .. CRA_NUT: the intra random access points.
  return type >= 16 && type <= 21;
}

}  // namespace

void VideoH265::Assemble(std::span<const uint8_t> data) {
  buffer.Append(data);
}

void VideoH265::Clear() {
  buffer.Clear();
  valid = false;
}

void VideoH265::DecodeFrame() {
  valid = true;
  isKeyFrame = false;
  sliceType = '-';
  if (!decode().ok()) {
    valid = false;
    isKeyFrame = false;
    sliceType = '?';
  }
}

Status VideoH265::decode() {
  bitstream::NalIterator it(buffer.View());
  while (auto nal = it.Next()) {
    if (nal->empty()) continue;
    const int type = ((*nal)[0] >> 1) & 0x3F;
    if (IsKeyNal(type)) {
      isKeyFrame = true;
    } else if (type == 35) {
      if (nal->size() < 3) return Error("h265: access unit delimiter too short", ErrorKind::kInvalid);
      if ((*nal)[2] < 32) {  // pic_type 0: I slices only
        isKeyFrame = true;
        sliceType = 'I';
      }
    } else if (type == 33) {
      VEXA_CHECK(decodeSPS(*nal));
    }
  }
  return Ok();
}

Status VideoH265::decodeSPS(std::span<const uint8_t> nal) {
  if (nal.size() < 2) return Ok();
  // Remove emulation prevention from the part of the SPS that is read.
  std::array<uint8_t, kSpsPrefix> rbsp;
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 2; i < nal.size() && n < rbsp.size(); ++i) {
    const uint8_t b = nal[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp[n++] = b;
  }
  bitstream::Bitstream bs(std::span<const uint8_t>(rbsp.data(), n));

  VEXA_CHECK(bs.Skip(4));  // sps_video_parameter_set_id
  VEXA_TRY(max_sub_layers_minus1, bs.GetBits(3));
  VEXA_CHECK(bs.Skip(1));  // sps_temporal_id_nesting_flag

  // profile_tier_level(1, max_sub_layers_minus1)
  VEXA_CHECK(bs.Skip(2 + 1 + 5 + 32 + 48 + 8));
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    VEXA_TRY(p, bs.GetBits(1));
    VEXA_TRY(l, bs.GetBits(1));
    profile_present[i] = p != 0;
    level_present[i] = l != 0;
  }
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) VEXA_CHECK(bs.Skip(2));
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) VEXA_CHECK(bs.Skip(88));
    if (level_present[i]) VEXA_CHECK(bs.Skip(8));
  }

  VEXA_CHECK(SkipGolomb(bs));  // sps_seq_parameter_set_id
  VEXA_TRY(chroma_format_idc, bs.GetUE());
  if (chroma_format_idc == 3) VEXA_CHECK(bs.Skip(1));  // separate_colour_plane_flag
  VEXA_TRY(w, bs.GetUE());
  VEXA_TRY(h, bs.GetUE());
  VEXA_TRY(conformance_window, bs.GetBits(1));
  if (conformance_window) VEXA_CHECK(SkipGolomb(bs, 4));
  VEXA_CHECK(SkipGolomb(bs, 2));  // bit depths
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return Ok();
}

}  // namespace vexa::encoding::h265
