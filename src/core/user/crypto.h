#pragma once
// The few digests and codings the accounts need, on OpenSSL.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::core::user {

// Lower-case hexadecimal digests.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);

// Standard Base64 with "=" fill characters.
std::string Base64Encode(std::string_view data);
// Strict standard Base64: correct fill, nothing outside the alphabet. Line breaks ("\r", "\n")
// are skipped when `skip_line_breaks` is set. nullopt for anything malformed.
std::optional<std::string> Base64Decode(std::string_view text, bool skip_line_breaks);

// Compares without an early exit, so the time taken does not tell how much of a secret matched.
// Texts of different length are unequal (their length is no secret: all hashes are fixed-size).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vexa::core::user
