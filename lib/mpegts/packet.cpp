/*
 * Builds the null packet once, on first call, and returns that same object afterwards.
 */
#include "mpegts/packet.h"

namespace vexa::mpegts {

const Packet& NullPacket() {
  static const Packet packet = [] {
    Packet p;
    p.fill(0xFF);
    p[0] = kSyncByte;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
  }();
  return packet;
}

}  // namespace vexa::mpegts
