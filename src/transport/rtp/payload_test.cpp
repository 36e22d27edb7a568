// The RTP fixed header: where the payload lies in each header variant, and the fields read.
#include "transport/rtp/payload.h"

#include <gtest/gtest.h>

#include "transport/rtp/rtp_test_util.h"

namespace vexa::transport::rtp {
namespace {

using testing::Bytes;
using testing::Cat;

// A header with the given first byte (version, padding, extension, CSRC count).
Bytes Head(std::uint8_t first) {
  // Twelve bytes, the fixed header length: the given first byte, then 0x60 (marker clear, payload
  // type 96), sequence 1, timestamp 0x10 and SSRC 0xAABBCCDD.
  return {first, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0xAA, 0xBB, 0xCC, 0xDD};
}

struct PayloadCase {
  const char* name;
  Bytes packet;
  std::optional<Bytes> payload;
};

TEST(Payload, HeaderVariants) {
  const Bytes data = {1, 2, 3, 4, 5};
  const Bytes csrc2(8, 0xEE);
  // A one-word extension: the 0xBEDE profile, a length of 1 counted in 32-bit words after these
  // four bytes, then four bytes of data, eight bytes in all.
  const Bytes ext1 = {0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9};
  // Only version 2 (top bits 10 in the first byte) is accepted, and an empty payload is rejected,
  // also when padding takes all of it. Traced: 0x8F asks for 15 CSRCs (60 bytes) where 13 follow;
  // length 0x0100 asks for 256 extension words; under 0xB1 the last byte 3 strips the three
  // trailing bytes after data.
  const std::vector<PayloadCase> cases = {
      {"plain", Cat({Head(0x80), data}), data},
      {"version 1", Cat({Head(0x40), data}), std::nullopt},
      {"version 3", Cat({Head(0xC0), data}), std::nullopt},
      {"header only", Head(0x80), std::nullopt},
      {"shorter than a header", {0x80, 0x60, 0, 1, 0, 0, 0, 0x10}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"padding of 2", Cat({Head(0xA0), data, {0, 2}}), data},
      {"padding of 1, the count byte itself", Cat({Head(0xA0), data, {1}}), data},
      {"padding count as long as the payload", Cat({Head(0xA0), {0, 0, 3}}), std::nullopt},
      {"padding count beyond the payload", Cat({Head(0xA0), {9, 9, 200}}), std::nullopt},
      {"two CSRCs", Cat({Head(0x82), csrc2, data}), data},
      {"CSRCs filling the packet", Cat({Head(0x82), csrc2}), std::nullopt},
      {"CSRCs beyond the packet", Cat({Head(0x8F), csrc2, data}), std::nullopt},
      {"extension of one word", Cat({Head(0x90), ext1, data}), data},
      {"extension header only", Cat({Head(0x90), {0xBE, 0xDE, 0x00, 0x00}}), std::nullopt},
      {"extension of no words", Cat({Head(0x90), {0xBE, 0xDE, 0x00, 0x00}, data}), data},
      {"extension filling the packet", Cat({Head(0x90), ext1}), std::nullopt},
      {"extension length beyond the packet", Cat({Head(0x90), {0xBE, 0xDE, 0x01, 0x00}, data}), std::nullopt},
      {"CSRC, extension and padding", Cat({Head(0xB1), {7, 7, 7, 7}, ext1, data, {0, 0, 3}}), data},
      {"padding eats into the extension", Cat({Head(0xB0), ext1, {0, 2}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Payload(c.packet);
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.name;
    if (got) {
      // The payload is copied into Bytes only so it can be compared.
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.payload) << c.name;
    }
  }
}

TEST(Payload, HeaderFields) {
  // Sequence and timestamp sit near the top of their ranges, so a sign-extended read of their high
  // bytes would show; the helper always writes SSRC 0x12345678.
  const Bytes p = testing::Rtp(0xFFFE, 0xFFFFFED8, true, {1}, 97);
  const auto h = ReadHeader(p);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payloadType, 97);
  EXPECT_EQ(h->sequence, 0xFFFE);
  EXPECT_EQ(h->timestamp, 0xFFFFFED8u);
  EXPECT_EQ(h->ssrc, 0x12345678u);
  EXPECT_FALSE(testing::Rtp(1, 2, false, {})[1] & 0x80);
  // Eleven bytes, one short of a header, are rejected, and so is a full header of version 1.
  EXPECT_FALSE(ReadHeader(Bytes(11, 0x80)));
  EXPECT_FALSE(ReadHeader(Cat({Head(0x40)})));
}

}  // namespace
}  // namespace vexa::transport::rtp
