#pragma once
// Keyed message authentication (HMAC-SHA-256) for values the service hands out and must later
// recognise as its own, such as segment names: without the key nobody can make a value that
// passes the check, and values made with one key say nothing about those made with another.
//
// Threads: a MacKey is immutable after construction; Sum may be called from any thread at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace vexa::base {

class MacKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, 32>;

  // A fresh key from the system's cryptographic random source.
  MacKey();
  // A given key, for tests that need repeatable values.
  explicit MacKey(std::span<const std::uint8_t, kSize> key);
  ~MacKey();
  MacKey(const MacKey&) = delete;
  MacKey& operator=(const MacKey&) = delete;

  // HMAC-SHA-256 of the concatenation of the parts.
  Digest Sum(std::initializer_list<std::span<const std::uint8_t>> parts) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compares without an early exit, so the time taken does not tell how many bytes matched.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vexa::base
