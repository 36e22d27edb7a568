#include "base/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

#include "base/random.h"

namespace vexa::base {

namespace {

[[noreturn]] void Fail(const char* what) {
  // Without a working MAC no name can be checked safely; this only happens when the crypto
  // library itself is broken.
  std::fprintf(stderr, "hmac: %s failed\n", what);
  std::abort();
}

}  // namespace

// A context keyed once; every Sum works on a copy, so the key schedule is not redone per call
// and concurrent callers never share mutable state.
struct MacKey::Impl {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;

  explicit Impl(std::span<const std::uint8_t, kSize> key) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) Fail("EVP_MAC_fetch");
    keyed = EVP_MAC_CTX_new(mac);
    if (keyed == nullptr) Fail("EVP_MAC_CTX_new");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed, key.data(), key.size(), params) != 1) Fail("EVP_MAC_init");
  }
  ~Impl() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
};

MacKey::MacKey() {
  std::array<std::uint8_t, kSize> key;
  CryptoRandom(key.data(), key.size());
  impl_ = std::make_unique<Impl>(key);
  OPENSSL_cleanse(key.data(), key.size());
}

MacKey::MacKey(std::span<const std::uint8_t, kSize> key) : impl_(std::make_unique<Impl>(key)) {}

MacKey::~MacKey() = default;

MacKey::Digest MacKey::Sum(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(impl_->keyed);
  if (ctx == nullptr) Fail("EVP_MAC_CTX_dup");
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) Fail("EVP_MAC_update");
  }
  Digest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) Fail("EVP_MAC_final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexa::base
