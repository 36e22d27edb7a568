/*
 * Walks and decodes descriptor runs laid out as a tag byte, a length byte and that many body
 * bytes. Check validates a whole run, Next steps past the first descriptor, and the two Decode
 * methods read single descriptors, returning ErrDescriptorInvalid when a length points past the
 * bytes.
 */
#include "mpegts/descriptors.h"

#include "mpegts/errors.h"

namespace vexa::mpegts {

Status Descriptors::Check() const {
  std::size_t offset = 0;
  // Each step skips a two-byte header plus its length. For bytes {tag, 3, a, b, c} the offset
  // lands exactly on 5 and the run is valid, whereas a length of 4 would leave it at 6 and fail
  // below.
  while (offset < bytes_.size()) {
    if (offset + 2 > bytes_.size()) return ErrDescriptorInvalid();
    offset += 2u + bytes_[offset + 1];
  }
  if (offset > bytes_.size()) return ErrDescriptorInvalid();
  return Ok();
}

Descriptors Descriptors::Next() const {
  if (bytes_.size() < 2) return {};
  const std::size_t n = 2u + bytes_[1];
  // Returns empty both when the first descriptor is the last one and when its length runs past the
  // bytes.
  if (n >= bytes_.size()) return {};
  return Descriptors(bytes_.subspan(n));
}

Status Desc_48::Decode(std::span<const std::uint8_t> b) {
  bool ok = b.size() >= 8 && b[0] == 0x48;
  if (ok) {
    const std::size_t l1 = b[3];
    // The service-name length byte follows the provider name; it must be inside the bytes.
    ok = 5 + l1 <= b.size();
    if (ok) {
      const std::size_t l2 = b[4 + l1];
      ok = 5 + l1 + l2 <= b.size();
      if (ok) {
        Provider.assign(reinterpret_cast<const char*>(b.data() + 4), l1);
        Name.assign(reinterpret_cast<const char*>(b.data() + 5 + l1), l2);
      }
    }
  }
  if (!ok) return ErrDescriptorInvalid();
  return Ok();
}

Status Desc_7A::Decode(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != 0x7A) return ErrDescriptorInvalid();
  Length = b[1];
  const std::size_t n = std::min<std::size_t>(Length, b.size() - 2);
  Body.assign(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  // Fields are zeroed first, so any whose flag is clear read 0. Because Body is clipped to the
  // bytes present, an overlong Length fails only when a flagged field's byte is missing.
  Flags = ComponentType = Bsid = Mainid = Asvc = Substream1 = Substream2 = Substream3 = 0;
  if (Length == 0) return Ok();
  if (Body.empty()) return ErrDescriptorInvalid();
  Flags = Body[0];
  std::size_t pos = 1;
  struct Field {
    std::uint8_t flag;
    std::uint8_t* out;
  };
  // Each flagged field takes one byte after the flags byte, in this order; bit 0x08 has no field.
  const Field fields[] = {{0x80, &ComponentType}, {0x40, &Bsid},       {0x20, &Mainid},    {0x10, &Asvc},
                          {0x04, &Substream1},    {0x02, &Substream2}, {0x01, &Substream3}};
  for (const Field& f : fields) {
    if ((Flags & f.flag) == 0) continue;
    if (pos >= Body.size()) return ErrDescriptorInvalid();
    *f.out = Body[pos++];
  }
  return Ok();
}

}  // namespace vexa::mpegts
