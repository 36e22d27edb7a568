#pragma once
// Random values. Secrets and anything a client must not predict (salts, tokens, session ids,
// name keys) come from the system's cryptographic source; everything else that only needs to
// vary draws from one process-wide pseudo-random generator, seeded at start with the Unix time
// in nanoseconds XOR the process id.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::base {

// n characters of "0-9A-Za-z", each one cryptographic random byte taken modulo 62.
std::string RandomString(std::size_t n);

// Fills buf with bytes of the system's cryptographic random source.
void CryptoRandom(void* buf, std::size_t n);
// 32 bits of the cryptographic source, for values a client must not be able to guess (viewer
// session ids). Thread-safe; bytes are fetched in small batches per thread.
std::uint32_t CryptoRandomUint32();

// A random UUID (version 4) in its canonical 36-character lower-case form.
std::string NewUUID();

// The process-wide pseudo-random generator. Thread-safe.
std::uint64_t RandomUint64();
std::uint32_t RandomUint32();
// Uniform in [0, n); n must be positive.
std::int64_t RandomInt63n(std::int64_t n);
// Uniform in [0, 1).
double RandomFloat64();
// Reseeds the generator, so that tests can make its sequence repeatable.
void SeedRandom(std::uint64_t seed);

}  // namespace vexa::base
