/*
 * Tests the packet view's header accessors and writers, payload location, PCR encoding, Fill
 * stuffing and the null packet. It also covers timestamp and PCR wraparound arithmetic and PES
 * header fields. Packets come from MakePacket, a few leading bytes over zeros, and are checked
 * against hand-computed bytes.
 */
#include "mpegts/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "mpegts/pes.h"
#include "mpegts/timestamp.h"

namespace vexa::mpegts {
namespace {

// head[0] overwrites the sync byte, so every caller passes 0x47 first.
Packet MakePacket(std::vector<std::uint8_t> head) {
  Packet p{};
  p[0] = kSyncByte;
  for (std::size_t i = 0; i < head.size(); ++i) p[i] = head[i];
  return p;
}

TEST(TimestampTest, ModularArithmetic) {
  // The timestamp modulus is 2^33 = 8589934592. So 100 - 8589934500 wraps to 100 + 92 = 192, and
  // 8589934590 + 5 wraps to 3. The PCR modulus is 2^33 × 300 = 2576980377600, which gives 10 + 10
  // = 20.
  EXPECT_EQ(Timestamp(100).Delta(8589934500ull), 192u);
  EXPECT_EQ(Timestamp(8589934590ull).Add(5), 3u);
  EXPECT_EQ(Timestamp(5000).Delta(1000), 4000u);
  EXPECT_EQ(Timestamp(1000).Add(500), 1500u);
  EXPECT_EQ(PCR(10).Delta(2576980377590ull), 20u);
  EXPECT_EQ(PCR(2576980377590ull).Add(20), 10u);
  EXPECT_EQ(PCR(100).Add(20), 120u);
  // 1 s of 27 MHz clock over 1,000,000 bytes is 8 Mbit/s.
  EXPECT_EQ(PCR(27000000).Bitrate(1000000), 8000000u);
  // The results scale as nanoseconds: 27,000,000 ticks give 1e9, and 27 ticks across the wrap give
  // 1000.
  EXPECT_EQ(PCR(27000000).Jitter(0), 1000000000);
  EXPECT_EQ(PCR(0).Jitter(kPCRModulus - 27), 1000);
  // Two PCRs 27,000 ticks over 1000 bytes: 500 bytes later the clock is 13,500 ticks on,
  // wrapping past the modulus.
  EXPECT_EQ(PCR(kPCRModulus - 100).EstimatedPCR(kPCRModulus - 27100, 1000, 500), 13400u);
}

TEST(PacketTest, HeaderFields) {
  // 0x5F sets PUSI and the PID's top five bits, so with 0xFF the PID is 0x1FFF. 0xD7 gives
  // scrambling 3, payload, no AF and counter 7.
  Packet p = MakePacket({0x47, 0x5F, 0xFF, 0xD7});
  TS ts(p.data());
  EXPECT_EQ(ts.PID(), 0x1FFF);
  EXPECT_TRUE(ts.HasPUSI());
  EXPECT_FALSE(ts.HasTEI());
  EXPECT_EQ(ts.CC(), 7);
  EXPECT_TRUE(ts.HasPayload());
  EXPECT_FALSE(ts.HasAF());
  EXPECT_EQ(ts.TSC(), 3);
  EXPECT_TRUE(ts.CheckCC(6).ok);
  EXPECT_FALSE(ts.CheckCC(7).ok);
  // Counter 0 follows 15 because the check wraps at 16.
  EXPECT_TRUE(TS(MakePacket({0x47, 0, 0, 0x10}).data()).CheckCC(15).ok);
  // Bit 7 clear: no scrambling even when bit 6 is set.
  Packet q = MakePacket({0x47, 0x00, 0x00, 0x50});
  EXPECT_EQ(TS(q.data()).TSC(), 0);

  MutableTS m(p.data());
  m.SetPID(0x0123);
  // 0x5F & 0xE0 keeps 0x40, and the PID's high bits add 0x01.
  EXPECT_EQ(p[1], 0x41);  // PUSI and top bits kept
  EXPECT_EQ(m.PID(), 0x0123);
  m.SetCC(15);
  m.IncrementCC();
  EXPECT_EQ(m.CC(), 0);
  // SetCC and IncrementCC change only the low nibble, so the 0xD flags nibble survives the wrap to
  // 0.
  EXPECT_EQ(p[3] & 0xF0, 0xD0);
  m.ClearPUSI();
  EXPECT_FALSE(m.HasPUSI());
  m.SetAF();
  EXPECT_TRUE(m.HasAF());
  m.ClearAF();
  EXPECT_FALSE(m.HasAF());
}

TEST(PacketTest, Payload) {
  struct Case {
    const char* name;
    std::uint8_t b1, b3, b4;
    std::size_t want;  // payload size, 0 for none
  };
  // The header is 5 + the AF length. 183 gives 188, no room; 182 gives 187 and one payload byte;
  // 255 runs past the packet.
  const Case cases[] = {
      {"plain", 0x00, 0x10, 0, 184},
      {"no payload flag", 0x00, 0x00, 0, 0},
      {"transport error", 0x80, 0x10, 0, 0},
      {"af filling the packet", 0x00, 0x30, 183, 0},
      {"af leaving one byte", 0x00, 0x30, 182, 1},
      {"af length past the packet", 0x00, 0x30, 255, 0},
      {"empty af", 0x00, 0x30, 0, 183},
  };
  for (const Case& c : cases) {
    Packet p = MakePacket({0x47, c.b1, 0x00, c.b3, c.b4});
    const auto payload = TS(p.data()).Payload();
    EXPECT_EQ(payload.size(), c.want) << c.name;
    if (c.want > 0) {
      EXPECT_EQ(payload.data() + payload.size(), p.data() + kPacketSize) << c.name;
    }
  }
}

TEST(PacketTest, PCRField) {
  // Bytes 6 to 9 are zero, so base = 0 × 2 + (0x81 >> 7) = 1. ext = ((0x81 & 1) << 8) | 0x2B =
  // 299, and 1 × 300 + 299 = 599.
  Packet p = MakePacket({0x47, 0x00, 0x00, 0x30, 7, 0x10, 0, 0, 0, 0, 0x81, 0x2B});
  // base 1, extension 299.
  EXPECT_TRUE(TS(p.data()).HasPCR());
  EXPECT_EQ(TS(p.data()).PCR(), 599u);
  Packet w = MakePacket({0x47, 0x00, 0x00, 0x30, 7, 0x00});
  MutableTS(w.data()).SetPCR(599);
  // 599 / 300 = 1 puts bit 7 in byte 10. The reserved 0x7E bits and 299 >> 8 = 1 make it 0xFF, and
  // 299 & 0xFF is 0x2B. The reader ignores the reserved bits, so 0x81 and 0xFF decode alike.
  const std::uint8_t want[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0x2B};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w[6 + i], want[i]) << i;
  EXPECT_EQ(w[5] & 0x10, 0x10);
  // The round trip includes the largest value below the modulus.
  for (std::uint64_t v : std::vector<std::uint64_t>{0, 1, 299, 300, 123456789012ull, kPCRModulus - 1}) {
    MutableTS(w.data()).SetPCR(v);
    EXPECT_EQ(TS(w.data()).PCR(), v);
  }
}

TEST(PacketTest, FillMovesPayloadAndStuffs) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;  // header bytes
    std::size_t payload;             // payload bytes after the header
  };
  // Traced through Fill: six bytes leave dst = 182, a flags byte 0 at 5, stuffing 6 to 181 and AF
  // length 177. 183 bytes leave dst = 5, no flags byte and length 0. 182 leave one flags byte and
  // length 1. With the PCR AF (header 12) stuffing starts at 12 and the length becomes 163.
  const Case cases[] = {
      {"no af, six bytes", {0x47, 0x01, 0x00, 0x10}, 6},
      {"no af, 183 bytes", {0x47, 0x01, 0x00, 0x10}, 183},
      {"no af, 182 bytes", {0x47, 0x01, 0x00, 0x10}, 182},
      {"af with pcr", {0x47, 0x01, 0x00, 0x30, 7, 0x10, 1, 2, 3, 4, 5, 6}, 20},
  };
  for (const Case& c : cases) {
    Packet p{};
    std::copy(c.head.begin(), c.head.end(), p.begin());
    const std::size_t h = c.head.size();
    for (std::size_t i = 0; i < c.payload; ++i) p[h + i] = static_cast<std::uint8_t>(0xA0 + i);
    MutableTS(p.data()).Fill(h + c.payload);
    TS ts(p.data());
    ASSERT_TRUE(ts.HasAF()) << c.name;
    EXPECT_EQ(p[4], 183 - c.payload) << c.name;
    const auto payload = ts.Payload();
    ASSERT_EQ(payload.size(), c.payload) << c.name;
    for (std::size_t i = 0; i < c.payload; ++i)
      EXPECT_EQ(payload[i], static_cast<std::uint8_t>(0xA0 + i)) << c.name;
    // Everything between the adaptation field's own content and the payload is stuffing.
    std::size_t stuff_from = h == 4 ? (c.payload >= 183 ? 5 : 6) : h;
    if (h == 4 && c.payload < 183) {
      EXPECT_EQ(p[5], 0x00) << c.name;
    }
    for (std::size_t i = stuff_from; i < kPacketSize - c.payload; ++i)
      EXPECT_EQ(p[i], 0xFF) << c.name << " @" << i;
    // The PCR bytes come through Fill intact because stuffing starts after the old
    // adaptation-field content.
    if (h > 4) {
      EXPECT_EQ(TS(p.data()).PCR(), TS(c.head.data()).PCR()) << c.name;
    }
  }
}

// Byte 3 of the null packet is 0x10: payload only, counter 0, so the whole 184 bytes are payload.
TEST(PacketTest, NullPacket) {
  const Packet& n = NullPacket();
  TS ts(n.data());
  EXPECT_EQ(ts.PID(), kNullPID);
  EXPECT_EQ(ts.CC(), 0);
  EXPECT_EQ(ts.Payload().size(), 184u);
  for (std::uint8_t b : ts.Payload()) EXPECT_EQ(b, 0xFF);
}

TEST(PesTest, TimestampFields) {
  struct Case {
    std::uint64_t pts;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {0, {0x21, 0x00, 0x01, 0x00, 0x01}},
      {1ull << 32, {0x29, 0x00, 0x01, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    std::uint8_t buf[19] = {};
    MutablePES pes(buf);
    pes.SetPTS(c.pts);
    EXPECT_TRUE(pes.HasPTS());
    EXPECT_FALSE(pes.HasDTS());
    EXPECT_EQ(std::vector<std::uint8_t>(buf + 9, buf + 14), c.want) << c.pts;
    EXPECT_EQ(pes.PTS(), c.pts);
  }
  std::uint8_t buf[19] = {};
  MutablePES pes(buf);
  pes.SetPTS(0);
  pes.SetDTS(0);
  // With a DTS present the PTS prefix becomes 0011 (0x31), and the DTS field starts with prefix
  // 0001 (0x11).
  EXPECT_EQ(buf[9], 0x31);
  EXPECT_EQ(std::vector<std::uint8_t>(buf + 14, buf + 19),
            (std::vector<std::uint8_t>{0x11, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_TRUE(pes.HasDTS());
  for (std::uint64_t t : std::vector<std::uint64_t>{1, 90000, 123456789, kTimestampModulus - 1}) {
    pes.SetPTS(t + 7);
    pes.SetDTS(t);
    // Setting t + 7 past the modulus wraps: for kTimestampModulus - 1 the read PTS is 6.
    EXPECT_EQ(pes.PTS(), (t + 7) & (kTimestampModulus - 1));
    EXPECT_EQ(pes.DTS(), t);
  }
  // Only 33 bits are written.
  pes.SetPTS(kTimestampModulus + 5);
  EXPECT_EQ(pes.PTS(), 5u);
  EXPECT_EQ(buf[8], 0) << "setters leave the header data length alone";
}

TEST(PesTest, PrefixStreamIdAndLength) {
  std::uint8_t buf[19] = {};
  MutablePES pes(buf);
  EXPECT_FALSE(pes.CheckPrefix());
  pes.SetPrefix();
  pes.SetStreamID(0xE0);
  pes.SetLength(0x1234);
  EXPECT_TRUE(pes.CheckPrefix());
  EXPECT_EQ(PES(buf).StreamID(), 0xE0);
  EXPECT_EQ(buf[4], 0x12);
  EXPECT_EQ(buf[5], 0x34);
  // All 256 IDs are checked, so IsES must be false for exactly these eight and true for every
  // other.
  for (int id = 0; id < 256; ++id) {
    const bool non_es = id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
                        id == 0xF8 || id == 0xFF;
    pes.SetStreamID(static_cast<std::uint8_t>(id));
    EXPECT_EQ(pes.IsES(), !non_es) << id;
  }
}

}  // namespace
}  // namespace vexa::mpegts
