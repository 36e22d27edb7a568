/*
 * Checks the random helpers by what callers can see. RandomString must keep its alphabet, length
 * and spread, and NewUUID its canonical version-4 form. The cryptographic values must ignore
 * SeedRandom, while reseeding repeats the shared generator's sequence and its ranges hold. Draws
 * from several threads must never collide.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

TEST(RandomString, AlphabetLengthAndVariety) {
  // An empty request gives an empty string, with CryptoRandom asked for zero bytes.
  EXPECT_EQ(RandomString(0), "");
  std::string s = RandomString(4096);
  ASSERT_EQ(s.size(), 4096u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << int(c);
  // 4096 draws over 62 symbols: every symbol shows up unless the source is broken.
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_NE(RandomString(32), RandomString(32));
}

TEST(NewUUID, CanonicalVersion4) {
  // The third group starts with the version nibble 4 and the fourth with 8, 9, a or b, the bits
  // NewUUID forces in bytes 6 and 8.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(CryptoRandomUint32, VariesAndIgnoresTheProcessSeed) {
  SeedRandom(9);
  std::vector<std::uint32_t> a;
  for (int i = 0; i < 40; ++i) a.push_back(CryptoRandomUint32());
  // Reseeding with the same value must not repeat the draws, since they come from getrandom in
  // per-thread batches of 16, not from the seeded engine.
  SeedRandom(9);
  std::vector<std::uint32_t> b;
  for (int i = 0; i < 40; ++i) b.push_back(CryptoRandomUint32());
  EXPECT_NE(a, b);
  std::set<std::uint32_t> distinct(a.begin(), a.end());
  distinct.insert(b.begin(), b.end());
  EXPECT_GE(distinct.size(), 79u);  // a repeat among 80 draws of 32 bits is a one-in-a-million event
}

TEST(ProcessRandom, SeedRepeatsSequenceAndRangesHold) {
  SeedRandom(42);
  std::vector<std::uint64_t> a{RandomUint64(), RandomUint64(), RandomUint64()};
  SeedRandom(42);
  std::vector<std::uint64_t> b{RandomUint64(), RandomUint64(), RandomUint64()};
  EXPECT_EQ(a, b);
  EXPECT_NE(a[0], a[1]);
  std::set<std::int64_t> values;
  for (int i = 0; i < 1000; ++i) {
    std::int64_t v = RandomInt63n(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    values.insert(v);
    double f = RandomFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // With 1000 draws over the ten values 0 to 9, each value should appear.
  EXPECT_EQ(values.size(), 10u);
}

TEST(ProcessRandom, SharedAcrossThreads) {
  // Concurrent draws must neither race (the sanitizers watch) nor repeat each other.
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn)
    threads.emplace_back([&d] {
      for (int i = 0; i < 500; ++i) d.push_back(RandomUint64());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace vexa::base
