#pragma once
// Signed, time-limited viewer tokens: "<signature>-<salt>-<end>-<start>", where the signature is
// the lower-case hexadecimal SHA-1 of path, address, start, end, key and salt concatenated.
// Tokens arrive in the viewer's query string, so the check takes arbitrary bytes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/ott/authorizer/action.h"
#include "core/ott/authorizer/request.h"

namespace vexa::core::ott::authorizer {

// Makes a token that DoSecuretoken accepts for `path` and `address` from `start` to `end`
// (whole Unix seconds, both inclusive). The salt is 32 bits of the cryptographic random source.
std::string Generate(std::string_view key, std::string_view path, std::string_view address,
                     std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);

// The token stage: a query that does not parse, a token with a malformed time, a request outside
// the token's time range or a wrong signature deny; a query without a four-field token passes;
// a valid token allows. The key is never logged.
Action DoSecuretoken(std::string_view key, const Request& req);

// The first value of parameter `name` in a form-encoded query ('&'-separated, '+' for space,
// %XX escapes), or nothing when absent. A ';' separator or a malformed escape anywhere in the
// query is an error, so that a query is accepted or refused as a whole.
Result<std::optional<std::string>> FirstQueryValue(std::string_view query, std::string_view name);

}  // namespace vexa::core::ott::authorizer
