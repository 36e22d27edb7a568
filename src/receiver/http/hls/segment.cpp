/*
 * Carries one HLS segment body from an HTTP response into pool blocks and, when it is encrypted,
 * decrypts it in place with AES-128-CBC. ReadFrom fills the blocks so that every one but the last
 * is full. Decrypt depends on that layout to run the cipher chain across blocks and to find the
 * PKCS#7 padding inside the last block. SequenceIV supplies the IV when the key tag gives none.
 */
#include "receiver/http/hls/segment.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <span>

#include "base/log.h"
#include "receiver/input/input.h"

namespace vexa::receiver::http::hls {

namespace {

EVP_CIPHER_CTX* Ctx(void* p) {
  return static_cast<EVP_CIPHER_CTX*>(p);
}

Error UnexpectedEof() {
  return Error("unexpected EOF", ErrorKind::kEof);
}

}  // namespace

Status Segment::ReadFrom(std::stop_token stop, transport::http::Response& body) {
  Clear();
  // The blocks read before are released first, so a retried read starts empty.
  blocks.reserve(8);
  for (;;) {
    // Stop is checked only between reads; a read already blocking is not interrupted from here.
    if (stop.stop_requested()) {
      Clear();
      return input::Cancelled();
    }
    // A fresh block is taken only once the last is full, which keeps every earlier block at
    // kBlockSize.
    if (blocks.empty() || blocks.back()->Size == pool::kBlockSize) blocks.push_back(pool::Get());
    pool::Block& b = *blocks.back();
    Result<size_t> n = body.Read(std::span<uint8_t>(b.Buffer.data() + b.Size, pool::kBlockSize - b.Size));
    if (!n.ok() || *n == 0) {
      // A body that ends on a block boundary leaves no empty block behind.
      if (blocks.back()->Size == 0) {
        pool::Release(std::move(blocks.back()));
        blocks.pop_back();
      }
      if (!n.ok()) {
        // On a plain read failure the bytes read so far stay in the segment; only a stop empties
        // it.
        if (stop.stop_requested()) Clear();
        return n.error();
      }
      return Ok();
    }
    b.Size += *n;
    size += *n;
  }
}

void Segment::Clear() {
  for (auto& b : blocks) pool::Release(std::move(b));
  blocks.clear();
  size = 0;
}

// Bytes 0 to 7 stay zero; sequence 258 gives 0x01 in byte 14 and 0x02 in byte 15.
Key SequenceIV(int64_t sequence) {
  Key iv{};
  auto v = static_cast<uint64_t>(sequence);
  for (int i = 15; i >= 8; --i) {
    iv[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return iv;
}

Decryptor::Decryptor() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) {
    log::Errorf("hls: EVP_CIPHER_CTX_new failed");
    // Aborting here means ctx_ is never null once the Decryptor exists.
    std::abort();
  }
}

Decryptor::~Decryptor() {
  EVP_CIPHER_CTX_free(Ctx(ctx_));
}

Status Decryptor::Decrypt(Segment& segment, const Key& key, const Key& iv) {
  if (segment.blocks.empty() || segment.size == 0) return UnexpectedEof();
  if (segment.size % 16 != 0) return Error("short buffer");
  EVP_CIPHER_CTX* c = Ctx(ctx_);
  // Initialising on every call restarts the chain at the given IV. With padding turned off,
  // OpenSSL hands back every byte and leaves the padding check to the code below.
  if (EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    return Error("aes-128-cbc: cannot set up the cipher");
  }
  for (auto& b : segment.blocks) {
    int out = 0;
    // In place: OpenSSL allows the output to be exactly the input.
    if (EVP_DecryptUpdate(c, b->Buffer.data(), &out, b->Buffer.data(), static_cast<int>(b->Size)) != 1 ||
        static_cast<size_t>(out) != b->Size) {
      return Error("aes-128-cbc: decryption failed");
    }
  }
  // Every block but the last is full and a block's size is a multiple of 16, so the last
  // block holds at least 16 bytes: the padding lies within it.
  pool::Block& last = *segment.blocks.back();
  const uint8_t p = last.Buffer[last.Size - 1];
  // PKCS#7 allows from 1 to 16 padding bytes, each one equal to the count.
  if (p < 1 || p > 16) return Error(fmt::format("invalid padding: last byte {}", p), ErrorKind::kInvalid);
  for (size_t i = last.Size - p; i < last.Size; ++i) {
    if (last.Buffer[i] != p) {
      return Error(fmt::format("invalid padding: {} padding bytes that differ", p), ErrorKind::kInvalid);
    }
  }
  // Padding that takes up the whole segment leaves no payload.
  if (p >= segment.size) return UnexpectedEof();
  last.Size -= p;
  segment.size -= p;
  // A last block of exactly 16 bytes with 16 bytes of padding ends up empty. It is released so
  // that no empty block stays.
  if (last.Size == 0) {
    pool::Release(std::move(segment.blocks.back()));
    segment.blocks.pop_back();
  }
  return Ok();
}

}  // namespace vexa::receiver::http::hls
