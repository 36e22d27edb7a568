#pragma once
// Digests, Base64 and random hex on OpenSSL, for whatever needs them: the accounts' password
// hashes and bearer tokens, the RTSP client's Basic and Digest credentials.
// Every function is pure (RandomHex aside) and safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::crypto {

// Standard Base64 with "=" fill characters.
std::string Base64Encode(std::string_view data);
// Strict standard Base64: correct fill, nothing outside the alphabet. Line breaks ("\r", "\n")
// are skipped when `skip_line_breaks` is set. nullopt for anything malformed.
std::optional<std::string> Base64Decode(std::string_view text, bool skip_line_breaks = false);

// Lower-case hexadecimal digests.
std::string Md5Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Compares without an early exit, so the time taken does not tell how much of a secret matched.
// Texts of different length are unequal (their length is no secret: all hashes are fixed-size).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `bytes` bytes from the OpenSSL generator, as 2 * `bytes` lower-case hexadecimal digits.
std::string RandomHex(size_t bytes);

}  // namespace vexa::crypto
