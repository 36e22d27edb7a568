#include "base/random.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>

namespace vexa::base {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::uint64_t StartSeed() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  auto nanos =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  return nanos ^ static_cast<std::uint64_t>(getpid());
}

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{StartSeed()};  // guarded by mu
};

Generator& Shared() {
  static Generator g;
  return g;
}

// Seeds the generator when the process starts rather than at its first use.
[[maybe_unused]] const bool g_seeded = (Shared(), true);

}  // namespace

void CryptoRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a working random source no secret can be made safely.
      std::perror("getrandom");
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::uint32_t CryptoRandomUint32() {
  // One system call per 16 values; each thread keeps its own batch, so no lock is needed.
  thread_local std::uint32_t batch[16];
  thread_local std::size_t next = std::size(batch);
  if (next == std::size(batch)) {
    CryptoRandom(batch, sizeof batch);
    next = 0;
  }
  return batch[next++];
}

std::string RandomString(std::size_t n) {
  std::string s(n, '\0');
  CryptoRandom(s.data(), n);
  for (char& c : s) c = kAlphabet[static_cast<unsigned char>(c) % 62];
  return s;
}

std::string NewUUID() {
  unsigned char b[16];
  CryptoRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

std::uint64_t RandomUint64() {
  Generator& g = Shared();
  std::lock_guard lock(g.mu);
  return g.engine();
}

std::uint32_t RandomUint32() {
  return static_cast<std::uint32_t>(RandomUint64() >> 32);
}

std::int64_t RandomInt63n(std::int64_t n) {
  if (n <= 0) return 0;
  Generator& g = Shared();
  std::lock_guard lock(g.mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(g.engine);
}

double RandomFloat64() {
  // 53 random bits: every value is exactly representable and below 1.
  return static_cast<double>(RandomUint64() >> 11) * 0x1.0p-53;
}

void SeedRandom(std::uint64_t seed) {
  Generator& g = Shared();
  std::lock_guard lock(g.mu);
  g.engine.seed(seed);
}

}  // namespace vexa::base
