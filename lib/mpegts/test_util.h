#pragma once
// Helpers shared by the MPEG-TS library tests.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vexa::mpegts::testing {

// Counts every operator new of the test process (see alloc_counter_test.cpp).
extern std::atomic<long> g_allocations;

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Fixture(const std::string& name) {
  return std::string(VEXA_SOURCE_DIR) + "/testdata/" + name;
}

}  // namespace vexa::mpegts::testing
