#include "encoding/h262/h262.h"

#include "bitstream/bitstream.h"

namespace vexa::encoding::h262 {

void VideoH262::Assemble(std::span<const uint8_t> data) {
  // One line per burst of oversized units: a broken source would otherwise log every packet.
  if (buffer.Append(data) == decltype(buffer)::Appended::kBurstStart) Report("VideoH262 buffer overflow");
}

void VideoH262::Clear() {
  buffer.Clear();
  valid = false;
}

void VideoH262::DecodeFrame() {
  valid = true;
  isKeyFrame = false;
  sliceType = '-';
  // Each unit begins with the start-code value; headers shorter than they need are skipped,
  // so nothing in here can fail.
  bitstream::NalIterator it(buffer.View());
  while (auto unit = it.Next()) {
    const auto u = *unit;
    if (u.empty()) continue;
    switch (u[0]) {
      case 0xB3:  // sequence header
        isKeyFrame = true;
        if (u.size() > 7) {
          width = (u[1] << 4) | (u[2] >> 4);
          height = ((u[2] & 0x0F) << 8) | u[3];
        }
        break;
      case 0xB8:  // group of pictures
        isKeyFrame = true;
        break;
      case 0xB5:  // extension; id 1 is the sequence extension
        if ((u.size() > 6) && (u[1] >> 4) == 1) {
          const int horizontal = ((u[2] & 0x01) << 1) | (u[3] >> 7);
          const int vertical = (u[3] >> 5) & 0x03;
          width |= horizontal << 12;
          height |= vertical << 12;
        }
        break;
      case 0x00:  // picture header
        if (u.size() > 2) {
          switch ((u[2] >> 3) & 0x07) {
            case 1:
              sliceType = 'I';
              isKeyFrame = true;
              break;
            case 2: sliceType = 'P'; break;
            case 3: sliceType = 'B'; break;
            default: break;
          }
        }
        break;
      default: break;
    }
  }
}

}  // namespace vexa::encoding::h262
