#include "transport/rtp/h264.h"

namespace vexa::transport::rtp {

namespace {

constexpr std::uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

constexpr int kStapA = 24;
constexpr int kFuA = 28;

int Kind(int type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4: return NalDepacketizer::kSlice;
    case 5: return NalDepacketizer::kKey;
    case 7: return RtpH264::kSPS;
    case 8: return RtpH264::kPPS;
    default: return NalDepacketizer::kOther;
  }
}

}  // namespace

RtpH264::RtpH264(const std::vector<std::vector<std::uint8_t>>& sets) : NalDepacketizer(2, sets) {}

void RtpH264::beforeFirstNal(encoding::Encoder& enc) {
  enc.Assemble(kAccessUnitDelimiter);
}

bool RtpH264::single(encoding::Encoder& enc, std::span<const std::uint8_t> nal) {
  const int type = nal[0] & 0x1F;
  // Our own delimiter opens every unit; a second one would split it.
  if (type == 9) return true;
  if (type == 0 || type > 23) return true;
  wholeNal(enc, Kind(type), nal);
  return true;
}

bool RtpH264::Decode(std::span<const std::uint8_t> p, encoding::Encoder& enc) {
  if (p.size() < 3) return true;
  const int type = p[0] & 0x1F;
  if (type == kFuA) {
    const std::uint8_t fu = p[1];
    const bool start = fu & 0x80;
    const bool end = fu & 0x40;
    bool ok = true;
    if (start) {
      // A fragment without its end before a new start: that NAL unit was cut short.
      ok = !inFragment_;
      const std::uint8_t header[] = {static_cast<std::uint8_t>((p[0] & 0xE0) | (fu & 0x1F))};
      startNal(enc, Kind(fu & 0x1F), header);
      inFragment_ = true;
    } else if (!inFragment_) {
      return false;
    }
    enc.Assemble(p.subspan(2));
    if (end) inFragment_ = false;
    return ok;
  }
  // Any other packet type ends a fragmented unit still open, which was then cut short.
  const bool cut = inFragment_;
  inFragment_ = false;
  if (type == kStapA) {
    for (std::size_t pos = 1; pos < p.size();) {
      if (p.size() - pos < 2) return false;
      const std::size_t n = std::size_t{p[pos]} << 8 | p[pos + 1];
      pos += 2;
      if (n == 0 || n > p.size() - pos) return false;
      single(enc, p.subspan(pos, n));
      pos += n;
    }
    return !cut;
  }
  if (type >= 1 && type <= 23) {
    single(enc, p);
    return !cut;
  }
  // STAP-B, MTAP16, MTAP24 and FU-B belong to the interleaved mode, which is not set up.
  return !cut;
}

}  // namespace vexa::transport::rtp

namespace vexa::transport::rtp {

namespace {

// A NAL unit (header byte `header`, then `rest`) that can open a picture: not a slice, or a
// slice whose first_mb_in_slice (the first Exp-Golomb code) is 0, a lone 1 bit.
bool OpensPicture(std::uint8_t header, std::span<const std::uint8_t> rest) {
  const int type = header & 0x1F;
  if (type < 1 || type > 5) return true;
  return !rest.empty() && (rest[0] & 0x80) != 0;
}

}  // namespace

bool RtpH264::StartsUnit(std::span<const std::uint8_t> p) const {
  if (p.size() < 2) return false;
  const int type = p[0] & 0x1F;
  if (type == kFuA) return (p[1] & 0x80) && OpensPicture(p[1], p.subspan(2));
  if (type == kStapA) return p.size() > 3 && OpensPicture(p[3], p.subspan(4));
  return type >= 1 && type <= 23 && OpensPicture(p[0], p.subspan(1));
}

}  // namespace vexa::transport::rtp
