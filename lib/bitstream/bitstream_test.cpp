#include "bitstream/bitstream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"

namespace vexa::bitstream {
namespace {

// Packs a string of '0'/'1' characters into bytes, padding the last byte with zeros.
std::vector<uint8_t> Bits(const std::string& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

TEST(Bitstream, GetBitsReadsMostSignificantFirstAcrossBytes) {
  const std::vector<uint8_t> data = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
  Bitstream bs(data);
  EXPECT_EQ(*bs.GetBits(0), 0u);
  EXPECT_EQ(*bs.GetBits(3), 0b101u);
  EXPECT_EQ(*bs.GetBits(7), 0b0010100u);
  EXPECT_EQ(*bs.GetBits(6), 0b111100u);
  EXPECT_EQ(*bs.GetBits(24), 0xFF0180u);
  EXPECT_EQ(bs.BitsLeft(), 0u);
  EXPECT_FALSE(bs.GetBits(1).ok());
}

TEST(Bitstream, GetBits32) {
  const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF, 0x80};
  Bitstream bs(data);
  ASSERT_TRUE(bs.GetBits(1).ok());
  EXPECT_EQ(*bs.GetBits(32), 0xBD5B7DDFu);
}

TEST(Bitstream, ReadingPastTheEndFailsAndKeepsPosition) {
  const std::vector<uint8_t> data = {0xFF};
  Bitstream bs(data);
  ASSERT_TRUE(bs.GetBits(5).ok());
  EXPECT_FALSE(bs.GetBits(4).ok());
  EXPECT_EQ(bs.Position(), 5u);
  EXPECT_FALSE(bs.Skip(4).ok());
  EXPECT_TRUE(bs.Skip(3).ok());
  EXPECT_FALSE(bs.GetUE().ok());
}

TEST(Bitstream, ExpGolomb) {
  struct Case {
    std::string bits;
    uint32_t ue;
    int32_t se;
  };
  const Case cases[] = {
      {"1", 0, 0},
      {"010", 1, 1},
      {"011", 2, -1},
      {"00100", 3, 2},
      {"00101", 4, -2},
      {"0001000", 7, 4},
      {"000010001", 16, -8},
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu,
       std::numeric_limits<int32_t>::min() + 1},
  };
  for (const auto& c : cases) {
    const auto data = Bits(c.bits);
    Bitstream ue(data);
    auto u = ue.GetUE();
    ASSERT_TRUE(u.ok()) << c.bits;
    EXPECT_EQ(*u, c.ue) << c.bits;
    EXPECT_EQ(ue.Position(), c.bits.size()) << c.bits;
    Bitstream se(data);
    auto s = se.GetSE();
    ASSERT_TRUE(s.ok()) << c.bits;
    EXPECT_EQ(*s, c.se) << c.bits;
  }
}

TEST(Bitstream, ExpGolombFailures) {
  // 32 leading zeros is beyond what ue(v) may carry.
  const auto too_long = Bits(std::string(32, '0') + "1" + std::string(32, '0'));
  Bitstream a(too_long);
  auto r = a.GetUE();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid golomb size");
  EXPECT_EQ(a.Position(), 0u);

  // The suffix runs past the end.
  const auto truncated = Bits("11110001");
  Bitstream b(truncated);
  ASSERT_TRUE(b.Skip(4).ok());
  EXPECT_FALSE(b.GetUE().ok());
  EXPECT_EQ(b.Position(), 4u);

  // Only zeros.
  const std::vector<uint8_t> zeros = {0, 0};
  Bitstream c(zeros);
  EXPECT_FALSE(c.GetUE().ok());
}

TEST(Bitstream, ReadsBackWhatTheWriterWrote) {
  const uint32_t ues[] = {0, 1, 2, 7, 255, 65535, 0xFFFFFFFEu};
  const int32_t ses[] = {0, 1, -1, 100, -100, 1 << 20, -(1 << 20)};
  BitWriter w;
  for (auto v : ues) w.UE(v);
  for (auto v : ses) w.SE(v);
  w.Bits(0x5A, 7);
  Bitstream bs(w.Bytes());
  for (auto v : ues) EXPECT_EQ(*bs.GetUE(), v);
  for (auto v : ses) EXPECT_EQ(*bs.GetSE(), v);
  EXPECT_EQ(*bs.GetBits(7), 0x5Au);
}

TEST(NalIterator, SplitsAtStartCodes) {
  const std::vector<uint8_t> data = {0xAA, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01,
                                     0x67, 0x42, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x01, 0x65, 0x88};
  NalIterator it(data);
  std::vector<std::vector<uint8_t>> nals;
  while (auto nal = it.Next()) nals.emplace_back(nal->begin(), nal->end());
  const std::vector<std::vector<uint8_t>> want = {
      {0x09, 0xF0, 0x00},                    // leading zero of the next four-byte start code
      {0x67, 0x42, 0x00, 0x00, 0x03, 0x01},  // emulation prevention kept
      {0x65, 0x88},
  };
  EXPECT_EQ(nals, want);
}

TEST(NalIterator, NoStartCodeYieldsNothing) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, {0x00}, {0x00, 0x00}, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00}};
  for (const auto& in : inputs) {
    NalIterator it(in);
    EXPECT_FALSE(it.Next().has_value());
  }
}

TEST(NalIterator, EmptyUnitsAndTrailingStartCode) {
  const std::vector<uint8_t> data = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01};
  NalIterator it(data);
  auto a = it.Next();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  auto b = it.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->end()), std::vector<uint8_t>{0x41});
  auto c = it.Next();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
  EXPECT_FALSE(it.Next());
}

}  // namespace
}  // namespace vexa::bitstream
