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

// The longest span from a token's start to its end that is issued and accepted. The signature
// covers start and end as one run of digits, so without a bound a digit moved from the start
// to the front of the end would make a token good for centuries.
inline constexpr std::chrono::seconds kMaxTokenLifetime{366 * 24 * 3600};

// Whether a token may be issued for this range: whole seconds with end not before start and at
// most kMaxTokenLifetime after it, start not before 1970 (a token writes it unsigned). Callers
// of Generate check this first: DoSecuretoken denies any other range.
Status CheckTokenRange(std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point end);

// Makes a token that DoSecuretoken accepts for `path` and `address` from `start` to `end`
// (whole Unix seconds, both inclusive), for a range CheckTokenRange accepts. The salt is 32
// bits of the cryptographic random source.
std::string Generate(std::string_view key, std::string_view path, std::string_view address,
                     std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);

// The token stage: a query that does not parse, a token whose fields are not in the issued form
// (salt of 8 lower-case hexadecimal digits, times as unsigned decimals without leading zeros), a
// range longer than kMaxTokenLifetime, a request outside the token's time range or a wrong
// signature deny; a query without a four-field token passes; a valid token allows. The key is
// never logged.
Action DoSecuretoken(std::string_view key, const Request& req);

// The first value of parameter `name` in a form-encoded query ('&'-separated, '+' for space,
// %XX escapes), or nothing when absent. A ';' separator or a malformed escape anywhere in the
// query is an error, so that a query is accepted or refused as a whole.
Result<std::optional<std::string>> FirstQueryValue(std::string_view query, std::string_view name);

}  // namespace vexa::core::ott::authorizer
