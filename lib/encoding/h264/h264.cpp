#include "encoding/h264/h264.h"

#include <algorithm>

#include "bitstream/bitstream.h"
#include "encoding/decode_util.h"

namespace vexa::encoding::h264 {

namespace {

using bitstream::Bitstream;

Error PastEnd() {
  return Error("h264: index out of range", ErrorKind::kInvalid);
}

bool HighProfile(uint8_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128: return true;
    default: return false;
  }
}

}  // namespace

void VideoH264::Assemble(std::span<const uint8_t> data) {
  // An oversized unit is cut silently: video units this large only come from broken sources.
  buffer.Append(data);
}

void VideoH264::Clear() {
  buffer.Clear();
  valid = false;
}

void VideoH264::DecodeFrame() {
  valid = true;
  keyFrame = false;
  sliceType = 2;
  seiRecoveryFrameCnt = -1;
  separateColourPlaneFlag = 0;
  frameNum = 0;
  if (!decode().ok()) valid = false;
}

Status VideoH264::decode() {
  const auto unit = buffer.View();
  const auto window = unit.first(std::min(unit.size(), kExamined));
  bitstream::NalIterator it(window);
  while (auto nal = it.Next()) {
    // A unit cut by the window may end right after a start code; such an empty unit says nothing.
    if (nal->empty()) continue;
    const int type = (*nal)[0] & 0x1F;
    const auto payload = nal->subspan(1);
    switch (type) {
      case 5:
        keyFrame = true;
        sliceType = 2;
        break;
      case 6: VEXA_CHECK(decodeSEI(payload)); break;
      case 1:
        if (seiRecoveryFrameCnt >= 0) keyFrame = true;
        break;
      case 7:
        if (ProfileIDC == 0) VEXA_CHECK(decodeSPS(payload));
        break;
      default: break;
    }
  }
  return Ok();
}

Status VideoH264::decodeSEI(std::span<const uint8_t> p) {
  size_t pos = 0;
  while (p.size() - pos > 2) {
    uint32_t payload_type = 0;
    while (pos < p.size() && p[pos] == 0xFF) {
      payload_type += 255;
      ++pos;
    }
    if (pos >= p.size()) return PastEnd();
    payload_type += p[pos++];
    uint32_t payload_size = 0;
    while (pos < p.size() && p[pos] == 0xFF) {
      payload_size += 255;
      ++pos;
    }
    if (pos >= p.size()) return PastEnd();
    payload_size += p[pos++];

    // The size counts bytes without emulation prevention: widen the body by one byte for
    // every 00 00 03 inside it.
    size_t end = pos + payload_size;
    for (size_t i = pos; i + 2 < std::min(end, p.size()); ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 3) {
        ++end;
        i += 2;
      }
    }
    if (payload_type == 6) {
      // recovery_point: recovery_frame_cnt comes first.
      Bitstream bs(p.subspan(pos, std::min(end, p.size()) - pos));
      VEXA_TRY(cnt, bs.GetUE());
      seiRecoveryFrameCnt = static_cast<int>(std::min<uint32_t>(cnt, INT32_MAX));
    }
    // A body that runs past the examined bytes ends the SEI: the window, not the stream, cut it.
    if (end >= p.size()) break;
    pos = end;
  }
  return Ok();
}

Status VideoH264::decodeSPS(std::span<const uint8_t> p) {
  if (p.size() < 3) return PastEnd();
  ProfileIDC = p[0];
  ConstraintFlags = p[1];
  LevelIDC = p[2];
  Bitstream bs(p);
  VEXA_CHECK(bs.Skip(24));
  VEXA_CHECK(SkipGolomb(bs));  // seq_parameter_set_id

  if (HighProfile(ProfileIDC)) {
    VEXA_TRY(chroma, bs.GetUE());
    if (chroma > 3) return Error("invalid chroma format", ErrorKind::kInvalid);
    ChromaFormat = static_cast<int>(chroma);
    if (chroma == 3) {
      VEXA_TRY(sep, bs.GetBits(1));
      separateColourPlaneFlag = static_cast<uint8_t>(sep);
    }
    VEXA_CHECK(SkipGolomb(bs, 2));  // bit depths
    VEXA_CHECK(bs.Skip(1));         // qpprime_y_zero_transform_bypass_flag
    VEXA_TRY(scaling, bs.GetBits(1));
    if (scaling) return Error("not implemented", ErrorKind::kInvalid);
  } else {
    ChromaFormat = 1;
  }

  VEXA_TRY(log2_max_frame_num, bs.GetUE());
  maxFrameNum = log2_max_frame_num + 4 < 32 ? (1u << (log2_max_frame_num + 4)) : 0;

  VEXA_TRY(poc_type, bs.GetUE());
  if (poc_type == 0) {
    VEXA_CHECK(SkipGolomb(bs));
  } else if (poc_type == 1) {
    VEXA_CHECK(bs.Skip(1));
    VEXA_CHECK(SkipGolomb(bs, 2));  // two se(v): same code length as ue(v)
    VEXA_TRY(cycle, bs.GetUE());
    // Each code takes at least one bit, so a bogus count runs out of bits quickly.
    for (uint32_t i = 0; i < cycle; ++i) VEXA_CHECK(SkipGolomb(bs));
  }

  VEXA_CHECK(SkipGolomb(bs));  // max_num_ref_frames
  VEXA_CHECK(bs.Skip(1));      // gaps_in_frame_num_value_allowed_flag
  VEXA_TRY(w, bs.GetUE());
  VEXA_TRY(h, bs.GetUE());
  VEXA_TRY(frame_mbs_only, bs.GetBits(1));
  if (frame_mbs_only == 0) VEXA_CHECK(bs.Skip(1));  // mb_adaptive_frame_field_flag
  VEXA_CHECK(bs.Skip(1));                           // direct_8x8_inference_flag
  VEXA_TRY(cropping, bs.GetBits(1));

  const int64_t f = frame_mbs_only;
  int64_t wide = (int64_t{w} + 1) * 16;
  int64_t high = (int64_t{h} + 1) * 16 * (2 - f);
  if (cropping) {
    VEXA_TRY(left, bs.GetUE());
    VEXA_TRY(right, bs.GetUE());
    VEXA_TRY(top, bs.GetUE());
    VEXA_TRY(bottom, bs.GetUE());
    int64_t unit_x = 1;
    int64_t unit_y = 2 - f;
    if (ChromaFormat == 1) {
      unit_x = 2;
      unit_y = 2 * (2 - f);
    } else if (ChromaFormat == 2) {
      unit_x = 2;
    }
    wide -= unit_x * (int64_t{left} + right);
    high -= unit_y * (int64_t{top} + bottom);
  }
  width = static_cast<int>(wide);
  height = static_cast<int>(high);
  return Ok();
}

}  // namespace vexa::encoding::h264
