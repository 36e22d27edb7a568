/*
 * Table-driven tests for the descriptor-loop walker, the service and enhanced AC-3 descriptor
 * decoders, and stream-type classification from a PMT stream type plus its descriptor loop. Each
 * case feeds a byte vector to Descriptors, Desc_48, Desc_7A or ClassifyStreamType and compares
 * validity, the error text and any decoded fields. Failing cases print their input bytes so the
 * offending row can be found.
 */
#include "mpegts/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpegts/stream_type.h"

namespace vexa::mpegts {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DescriptorsTest, Check) {
  struct Case {
    Bytes loop;
    bool valid;
  };
  // The empty loop passes. {0x0A, 0x00, 0x0B} fails because the first descriptor takes two bytes
  // and leaves 0x0B with no length byte. {0x0A} alone fails the same way.
  const Case cases[] = {
      {{}, true},
      {{0x0A, 0x01, 0x00}, true},
      {{0x0A, 0x02, 0x00}, false},  // body runs past the end
      {{0x0A, 0x00, 0x0B}, false},  // second pair does not fit
      {{0x0A, 0x00, 0x0B, 0x00}, true},
      {{0x0A}, false},
      {{0x48, 0x03, 1, 2, 3, 0x7A, 0x00}, true},
  };
  for (const Case& c : cases) {
    const Status st = Descriptors(c.loop).Check();
    EXPECT_EQ(st.ok(), c.valid) << ::testing::PrintToString(c.loop);
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), "descriptor: invalid format");
    }
  }
}

TEST(DescriptorsTest, NextWalksTheLoop) {
  // The walk consumes 5 bytes (0x48, length 3), then 2 (0x0A, length 0), then 3 (0x7A, length 1).
  // That is 10 bytes, the whole loop, so Empty stops it after three tags.
  const Bytes loop = {0x48, 0x03, 1, 2, 3, 0x0A, 0x00, 0x7A, 0x01, 0x00};
  Descriptors d(loop);
  // Check comes first because Next is only defined on a checked loop.
  ASSERT_TRUE(d.Check().ok());
  std::vector<int> tags;
  for (; !d.Empty(); d = d.Next()) tags.push_back(d.Tag());
  EXPECT_EQ(tags, (std::vector<int>{0x48, 0x0A, 0x7A}));
}

// The declared length counts three bytes besides the two names: the service type 0x01 and the two
// name-length bytes. For "abc" and "hello" it is 3 + 3 + 5 = 11, and the whole descriptor is 13
// bytes.
Bytes ServiceDescriptor(const std::string& provider, const std::string& name) {
  Bytes b = {0x48, static_cast<std::uint8_t>(3 + provider.size() + name.size()), 0x01,
             static_cast<std::uint8_t>(provider.size())};
  b.insert(b.end(), provider.begin(), provider.end());
  b.push_back(static_cast<std::uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

TEST(DescriptorsTest, ServiceDescriptor) {
  Desc_48 d;
  ASSERT_TRUE(d.Decode(ServiceDescriptor("abc", "hello")).ok());
  EXPECT_EQ(d.Provider, "abc");
  EXPECT_EQ(d.Name, "hello");

  Bytes bad = ServiceDescriptor("abc", "hello");
  // The provider length becomes 200, and cutting the vector to 8 bytes leaves only four bytes
  // after it.
  bad[3] = 200;
  bad.resize(8);
  Bytes long_name = ServiceDescriptor("abc", "hello");
  // Index 7 is the name-length byte: tag, length, type and provider length are bytes 0 to 3, and
  // "abc" fills 4 to 6.
  long_name[7] = 6;  // service name one byte longer than given
  Bytes wrong_tag = ServiceDescriptor("abc", "hello");
  wrong_tag[0] = 0x47;
  // The last input declares a zero-length body, so the type and both name lengths are missing.
  for (const Bytes& b : {bad, long_name, wrong_tag, Bytes{0x48, 0x00, 0x01}}) {
    Desc_48 x;
    const Status st = x.Decode(b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "descriptor: invalid format");
  }
}

TEST(DescriptorsTest, EnhancedAC3Descriptor) {
  struct Case {
    Bytes bytes;
    bool valid;
    std::uint8_t flags, component, bsid, mainid, asvc, sub1, sub2, sub3;
  };
  // With flags 0xC0 the next two body bytes go, in order, to ComponentType and Bsid. Flags 0x3F
  // announce five one-byte fields after the flags; bit 0x08 takes no byte. So a body of 6 is
  // needed, and those five bytes fill Mainid through Substream3.
  const Case cases[] = {
      {{0x7A, 0x00}, true, 0, 0, 0, 0, 0, 0, 0, 0},
      {{0x7A, 0x03, 0xC0, 0x11, 0x22}, true, 0xC0, 0x11, 0x22, 0, 0, 0, 0, 0},
      {{0x7A, 0x05, 0x3F, 0x01, 0x02, 0x03, 0x04}, false, 0, 0, 0, 0, 0, 0, 0, 0},  // 5 fields announced, 4
                                                                                    // given
      {{0x7A, 0x06, 0x3F, 0x01, 0x02, 0x03, 0x04, 0x05}, true, 0x3F, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05},
      {{0x7A, 0x02, 0x08, 0x99}, true, 0x08, 0, 0, 0, 0, 0, 0, 0},  // mixinfoexists takes no byte
      {{0x7A, 0x04, 0x80}, false, 0, 0, 0, 0, 0, 0, 0, 0},          // body cut short
      {{0x6A, 0x00}, false, 0, 0, 0, 0, 0, 0, 0, 0},
      {{0x7A}, false, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Desc_7A d;
    const Status st = d.Decode(c.bytes);
    EXPECT_EQ(st.ok(), c.valid) << ::testing::PrintToString(c.bytes);
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), "descriptor: invalid format");
      continue;
    }
    // Length and Body are copied as given: Body is everything after the tag and length bytes.
    EXPECT_EQ(d.Length, c.bytes[1]);
    EXPECT_EQ(d.Body, Bytes(c.bytes.begin() + 2, c.bytes.end()));
    EXPECT_EQ(d.Flags, c.flags);
    EXPECT_EQ(d.ComponentType, c.component);
    EXPECT_EQ(d.Bsid, c.bsid);
    EXPECT_EQ(d.Mainid, c.mainid);
    EXPECT_EQ(d.Asvc, c.asvc);
    EXPECT_EQ(d.Substream1, c.sub1);
    EXPECT_EQ(d.Substream2, c.sub2);
    EXPECT_EQ(d.Substream3, c.sub3);
  }
}

// For 0x06 the descriptors decide, and a later descriptor in the loop can still set the type (0x52
// then 0x6A). An invalid loop falls back to kPrivateData even when a deciding tag is present. Most
// other types ignore descriptors: 0x1B with 0x7A stays kH264 and 0x07 with 0x6A stays private.
// Type 0x05 becomes kAIT only with 0x6F.
TEST(StreamTypeTest, Classification) {
  struct Case {
    std::uint8_t type;
    Bytes descriptors;
    StreamType want;
  };
  const Case cases[] = {
      {0x01, {}, StreamType::kMPEG1Video},
      {0x02, {}, StreamType::kMPEG2Video},
      {0x10, {}, StreamType::kMPEG4Visual},
      {0x1B, {0x7A, 0x00}, StreamType::kH264},
      {0x24, {}, StreamType::kH265},
      {0x03, {}, StreamType::kMP2},
      {0x04, {}, StreamType::kMP3},
      {0x0F, {}, StreamType::kAAC},
      {0x11, {}, StreamType::kLATM},
      {0x81, {}, StreamType::kAC3},
      {0x87, {}, StreamType::kEAC3},
      {0x86, {}, StreamType::kSCTE35},
      {0x06, {0x52, 0x01, 0x00, 0x6A, 0x00}, StreamType::kAC3},
      {0x06, {0x52, 0x01, 0x00}, StreamType::kPrivateData},
      {0x06, {0x7A, 0x01, 0x00, 0x56, 0x00}, StreamType::kEAC3},
      {0x06, {0x56, 0x00}, StreamType::kTeletext},
      {0x06, {0x59, 0x00}, StreamType::kSubtitles},
      {0x06, {0x81, 0x00}, StreamType::kAC3},
      {0x06, {0x52, 0x05, 0x00, 0x6A, 0x00}, StreamType::kPrivateData},  // runs past the end
      {0x06, {}, StreamType::kPrivateData},
      {0x05, {0x0A, 0x00, 0x6F, 0x00}, StreamType::kAIT},
      {0x05, {0x0A, 0x00}, StreamType::kPrivateData},
      {0x07, {0x6A, 0x00}, StreamType::kPrivateData},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyStreamType(c.type, c.descriptors), c.want)
        << int(c.type) << " " << ::testing::PrintToString(c.descriptors);
  // String gives the display name of each classified type.
  EXPECT_EQ(String(StreamType::kH264), "Video H.264/14496-10 (MPEG-4/AVC)");
  EXPECT_EQ(String(StreamType::kTeletext), "Teletext");
  EXPECT_EQ(String(StreamType::kPrivateData), "Private Data");
  EXPECT_EQ(String(StreamType::kEAC3), "Audio E-AC-3 (Dolby Digital Plus)");
}

}  // namespace
}  // namespace vexa::mpegts
