/*
 * Checks MacKey::Sum against fixed expected digests for a key whose bytes count up. It also checks
 * that splitting one message into several spans, empty ones included, gives the same digest. Two
 * default-constructed keys must give different sums, and one key must give a stable sum from four
 * threads at once. Finally, ConstantTimeEqual must treat spans of different length as unequal.
 */
#include "base/mac.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

// The span points into the storage of s, so it is valid only while that storage lives; the
// literals passed here outlive each call.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Hex(const MacKey::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, MacKey::kSize> CountingKey() {
  std::array<std::uint8_t, MacKey::kSize> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(MacKey, MatchesHmacSha256AndIgnoresHowTheInputIsSplit) {
  // Expected values from `openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f`.
  MacKey key(CountingKey());
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL inside the view; a plain literal would end the view at
  // "segment".
  const std::string_view message = "segment\0name"sv;
  const std::string want = "235d3c14ecd482809243072f3a11d3bce60bedba4940ad7413176d4918a5ddce";
  EXPECT_EQ(Hex(key.Sum({Bytes(message)})), want);
  EXPECT_EQ(Hex(key.Sum({Bytes("seg"), Bytes(""), Bytes(message.substr(3))})), want);
  EXPECT_EQ(Hex(key.Sum({})), "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
}

TEST(MacKey, FreshKeysDifferAndSumsAreSafeAcrossThreads) {
  MacKey a, b;
  EXPECT_NE(a.Sum({Bytes("x")}), b.Sum({Bytes("x")}));
  const MacKey::Digest want = a.Sum({Bytes("same input")});
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread adds only to its own slot of wrong, so the counters need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) wrong[t] += a.Sum({Bytes("same "), Bytes("input")}) != want;
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(ConstantTimeEqual, ComparesWholeSpans) {
  const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 3}, c[] = {1, 2, 4};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(std::span(a, 2), a));
  EXPECT_TRUE(ConstantTimeEqual(std::span<const std::uint8_t>(), std::span<const std::uint8_t>()));
}

}  // namespace
}  // namespace vexa::base
