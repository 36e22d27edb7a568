#pragma once
// One HLS segment on its way from the network to the demuxer: its body in pool blocks, read
// straight from the response and, for AES-128, decrypted in place.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "m3u8/m3u8.h"
#include "receiver/http/pool/pool.h"
#include "transport/http/client.h"

namespace vexa::receiver::http::hls {

using Key = std::array<uint8_t, 16>;

struct Segment {
  int64_t sequence = 0;
  std::chrono::nanoseconds duration{0};     // never below 1 second
  std::string tsURL;                        // absolute
  std::string base;                         // the address of the playlist that listed it
  std::string playlist;                     // the media playlist polled for it
  std::shared_ptr<const m3u8::ExtKey> key;  // in force for the segment; null: clear text
  size_t size = 0;                          // bytes in blocks
  // The body in order: every block but the last is full, and none is empty.
  std::vector<std::unique_ptr<pool::Block>> blocks;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() { Clear(); }

  // Reads the rest of `body` into blocks from the pool (any earlier content is dropped). The
  // read's own failure is returned; when `stop` ends it, every block goes back to the pool.
  Status ReadFrom(std::stop_token stop, transport::http::Response& body);
  // Gives every block back to the pool.
  void Clear();
};

// The IV of a segment whose key tag has none: its media sequence number as a 16-byte
// big-endian number.
Key SequenceIV(int64_t sequence);

// AES-128-CBC decryption with one cipher context kept for reuse (OpenSSL picks AES-NI where
// the processor has it). Not thread-safe; one per download task.
class Decryptor {
 public:
  Decryptor();
  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // Decrypts the segment in place, the chain running on from block to block, and removes its
  // PKCS#7 padding. Errors: "unexpected EOF" (kEof: nothing to decrypt, or only padding),
  // "short buffer" (a size that is not a multiple of 16), "invalid padding: ..." (kInvalid:
  // the key or IV does not fit the segment).
  Status Decrypt(Segment& segment, const Key& key, const Key& iv);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

}  // namespace vexa::receiver::http::hls
