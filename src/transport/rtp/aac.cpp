/*
 * Rewrites RFC 3640 high-bit-rate AAC payloads as ADTS frames. NewRtpAAC reads the object type,
 * sampling index and channel count from the AudioSpecificConfig with a most-significant-first bit
 * reader. Decode then walks the 16-bit AU headers and writes, for each access unit, a packADTS
 * header built from those fields followed by the unit's bytes into the encoder. The config must be
 * parsed before Decode, or every header carries zeros.
 */
#include "transport/rtp/aac.h"

namespace vexa::transport::rtp {

namespace {

// Reads bits most significant first; past the end it fails and reads nothing.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool Read(int n, std::uint32_t& out) {
    if (pos_ + static_cast<std::size_t>(n) > data_.size() * 8) return false;
    std::uint32_t v = 0;
    // Bit pos_ lives in byte pos_/8, counted from its top bit; for example, reading 5 bits from
    // 0x12 (00010010) gives 00010, which is 2.
    for (int i = 0; i < n; ++i, ++pos_) v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    out = v;
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

void parseASC(std::span<const std::uint8_t> config, RtpAAC& aac) {
  BitReader r(config);
  std::uint32_t v = 0;
  if (!r.Read(5, v)) return;
  // The value 31 is an escape: the real type is a further 6 bits plus 32.
  if (v == 31) {
    if (!r.Read(6, v)) return;
    v += 32;
  }
  aac.AudioObjectType = static_cast<std::uint8_t>(v);
  if (!r.Read(4, v)) return;
  aac.SamplingFrequencyIndex = static_cast<std::uint8_t>(v);
  // Index 15 means an explicit 24-bit frequency follows, which is read past and dropped; the
  // stored index stays 15.
  if (v == 15 && !r.Read(24, v)) return;
  if (!r.Read(4, v)) return;
  aac.ChannelConfiguration = static_cast<std::uint8_t>(v);
}

std::array<std::uint8_t, 7> packADTS(const RtpAAC& aac, std::size_t auSize) {
  // The ADTS length counts the 7 header bytes too, so a 200-byte unit gives 207.
  const std::size_t length = (auSize + 7) & 0x1FFF;
  // The ADTS profile is the object type minus 1, so type 2 gives profile 1.
  const unsigned profile = (aac.AudioObjectType - 1u) & 0x03;
  const unsigned sfi = aac.SamplingFrequencyIndex & 0x0F;
  const unsigned channels = aac.ChannelConfiguration & 0x07;
  // The 13-bit length is split into 2 high bits, 8 middle bits and 3 low bits; for 207, these are
  // 0, 0x19 and 7, so the sixth byte is 0xFF.
  return {
      0xFF,
      0xF1,
      static_cast<std::uint8_t>(profile << 6 | sfi << 2 | channels >> 2),
      static_cast<std::uint8_t>((channels & 0x03) << 6 | length >> 11),
      static_cast<std::uint8_t>(length >> 3),
      static_cast<std::uint8_t>((length & 0x07) << 5 | 0x1F),
      0xFC,
  };
}

std::unique_ptr<RtpAAC> NewRtpAAC(std::span<const std::uint8_t> config) {
  auto aac = std::make_unique<RtpAAC>();
  parseASC(config, *aac);
  return aac;
}

bool RtpAAC::Decode(std::span<const std::uint8_t> p, encoding::Encoder& enc) {
  if (p.size() < 2) return false;
  // The first 16 bits give the header section's length in bits, rounded up to bytes; for example,
  // 16 bits is 2 bytes, which is one AU header.
  const std::size_t headerBytes = ((std::size_t{p[0]} << 8 | p[1]) + 7) / 8;
  if (headerBytes > p.size() - 2) return false;
  const auto headers = p.subspan(2, headerBytes);
  auto units = p.subspan(2 + headerBytes);
  bool ok = true;
  // Each header is a 13-bit size and a 3-bit index, and the index is ignored; a trailing odd byte
  // is never read.
  for (std::size_t h = 0; h + 2 <= headers.size(); h += 2) {
    // For example, header bytes 0x0C 0x80 give 0x0C80 >> 3, which is 400 bytes.
    const std::size_t size = (std::size_t{headers[h]} << 8 | headers[h + 1]) >> 3;
    if (size > units.size()) {
      ok = false;
      break;
    }
    // Units of 0 bytes, or of 8185 to 8191 bytes, which an ADTS length cannot hold, are not
    // written, but their bytes are still stepped over.
    if (size > 0 && size <= kMaxUnit) {
      const auto adts = packADTS(*this, size);
      enc.Assemble(adts);
      enc.Assemble(units.first(size));
    }
    units = units.subspan(size);
  }
  // A packet whose every unit was cut leaves nothing to pass on; the demuxer sees an empty frame.
  return ok || !enc.Frame().empty();
}

}  // namespace vexa::transport::rtp
