// The digests, Base64 and random hex the accounts and the RTSP credentials share.

#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::crypto {
namespace {

TEST(Crypto, DigestsAreLowerCaseHexOfStandardVectors) {
  // RFC 1321 appendix A.5 and the Digest example of RFC 2617 (HA1 of Mufasa's credentials).
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("123"), "40bd001563085fc35165329ea1ff5c5ecbdbbeef");
}

TEST(Crypto, Base64StandardVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(plain), coded) << coded;
    std::optional<std::string> back = Base64Decode(coded, false);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(*back, plain) << coded;
  }
}

TEST(Crypto, Base64RefusesMalformedText) {
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v!A==", "Z===", "=Zg=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "Zg=A"}) {
    EXPECT_FALSE(Base64Decode(bad, false).has_value()) << bad;
  }
  std::optional<std::string> wrapped = Base64Decode("Zm9v\r\nYmFy\n", true);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobar");
  EXPECT_FALSE(Base64Decode("Zm9v YmFy", true).has_value());
}

TEST(Crypto, ConstantTimeEqualTable) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {{"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
                        {"abc", "ab", false}, {"", "a", false},     {"xbc", "abc", false}};
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Crypto, RandomHexHasTheAskedLengthAndVaries) {
  EXPECT_EQ(RandomHex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string h = RandomHex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace vexa::crypto
