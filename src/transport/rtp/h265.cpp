/*
 * Turns H.265 RTP payloads into start-code-prefixed NAL units through the NalDepacketizer base.
 * Decode sorts each payload into a fragmentation unit, an aggregation packet, a PACI packet or a
 * single NAL unit; fragment starts go to startNal, and whole units go through single to wholeNal.
 * The inFragment_ flag marks an open fragmented unit; any other packet type closes it and reports
 * the unit as damaged. StartsUnit keeps no state and only inspects the payload.
 */
#include "transport/rtp/h265.h"

#include "base/log.h"

namespace vexa::transport::rtp {

namespace {

constexpr int kAggregation = 48;
constexpr int kFragmentation = 49;
constexpr int kPaci = 50;

int Kind(int type) {
  if (type >= 16 && type <= 21) return NalDepacketizer::kKey;  // BLA, IDR, CRA
  if (type < 32) return NalDepacketizer::kSlice;
  switch (type) {
    case 32: return RtpH265::kVPS;
    case 33: return RtpH265::kSPS;
    case 34: return RtpH265::kPPS;
    default: return NalDepacketizer::kOther;
  }
}

// The six bits after the forbidden bit; for example, 0x62 gives (0x62 >> 1) & 0x3F = 49, a
// fragmentation unit.
int Type(std::uint8_t first) {
  return (first >> 1) & 0x3F;
}

}  // namespace

RtpH265::RtpH265(const std::vector<std::vector<std::uint8_t>>& sets) : NalDepacketizer(3, sets) {}

void RtpH265::single(encoding::Encoder& enc, std::span<const std::uint8_t> nal) {
  // Types above 47 are the payload formats' own; inside an aggregate they are not NAL units.
  const int type = Type(nal[0]);
  if (type > 47) return;
  wholeNal(enc, Kind(type), nal);
}

bool RtpH265::Decode(std::span<const std::uint8_t> p, encoding::Encoder& enc) {
  if (p.size() < 2) return true;
  const int type = Type(p[0]);
  if (type == kFragmentation) {
    if (p.size() < 3) {
      log::Print("RtpH265) Decode: payload is too short");
      return false;
    }
    const std::uint8_t fu = p[2];
    const bool start = fu & 0x80;
    const bool end = fu & 0x40;
    if (start && end) {
      log::Print(
          "RtpH265) Decode: invalid fragmentation unit (can't contain start == true and end  == true)");
      return false;
    }
    bool ok = true;
    if (start) {
      // A start while a fragment is still open means the earlier unit was cut short, so the unit
      // is reported damaged, but the new fragment is still started.
      ok = !inFragment_;
      // Keeps the forbidden bit and the top layer-id bit (0x81) and puts the fragment's type into
      // bits 1 to 6. For example, 0x62 with FU header 0x93 gives 0x00 | 0x13 << 1 = 0x26, then
      // 0x01.
      const std::uint8_t header[] = {static_cast<std::uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1]};
      startNal(enc, Kind(fu & 0x3F), header);
      inFragment_ = true;
    } else if (!inFragment_) {
      return false;
    }
    enc.Assemble(p.subspan(3));
    if (end) inFragment_ = false;
    return ok;
  }
  const bool cut = inFragment_;
  inFragment_ = false;
  if (type == kAggregation) {
    for (std::size_t pos = 2; pos < p.size();) {
      if (p.size() - pos < 2) return false;
      const std::size_t n = std::size_t{p[pos]} << 8 | p[pos + 1];
      pos += 2;
      // Sizes below 2 are rejected because a unit must at least hold its two-byte header.
      if (n < 2 || n > p.size() - pos) return false;
      single(enc, p.subspan(pos, n));
      pos += n;
    }
    return !cut;
  }
  if (type == kPaci) {
    log::Print("RtpH265) Decode: PACI packets are not supported");
    return !cut;
  }
  // Types above 50 are dropped without being reported.
  if (type < kAggregation) single(enc, p);
  return !cut;
}

}  // namespace vexa::transport::rtp

namespace vexa::transport::rtp {

namespace {

// A NAL unit of type `type` (its 2-byte header left out of `rest`) that can open a picture: not
// a slice segment, or one with first_slice_segment_in_pic_flag set.
bool OpensPicture(int type, std::span<const std::uint8_t> rest) {
  if (type > 31) return true;
  return !rest.empty() && (rest[0] & 0x80) != 0;
}

}  // namespace

bool RtpH265::StartsUnit(std::span<const std::uint8_t> p) const {
  if (p.size() < 3) return false;
  const int type = Type(p[0]);
  if (type == kFragmentation) return (p[2] & 0x80) && OpensPicture(p[2] & 0x3F, p.subspan(3));
  // The first aggregated unit's header starts at p[4], after the two-byte payload header and its
  // two-byte size.
  if (type == kAggregation) return p.size() > 5 && OpensPicture(Type(p[4]), p.subspan(6));
  return type < kAggregation && OpensPicture(type, p.subspan(2));
}

}  // namespace vexa::transport::rtp
