/*
 * Issues and checks signed viewer tokens. Generate signs path, address, start, end, key and a
 * random salt with SHA-1 through Signature. DoSecuretoken takes the token from the query with
 * FirstQueryValue and splits it into four fields. It checks the field forms, the lifetime and the
 * request time, then recomputes the signature and compares it in constant time. ParseTime and
 * IsIssuedSalt accept only what Generate writes, which keeps digits from shifting between the
 * unseparated parts of the signed message.
 */
#include "core/ott/authorizer/securetoken.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/random.h"

namespace vexa::core::ott::authorizer {

namespace {

// Accepts both letter cases because it only decodes %XX escapes; -1 marks a non-hex character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to space and %XX to one byte; any byte value, NUL included, may result.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Fewer than two characters follow the '%': for "a%4" (size 3, i = 1), 3 >= 3 refuses it.
      if (i + 2 >= s.size()) return Error("invalid URL escape", ErrorKind::kInvalid);
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error("invalid URL escape", ErrorKind::kInvalid);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// SHA-1 gives 20 bytes, so the result is 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The parts are concatenated without separators. Reserving the full length keeps every append in
// one buffer, so the cleanse below covers the only copy of the key made here.
std::string Signature(std::string_view path, std::string_view address, std::string_view start,
                      std::string_view end, std::string_view key, std::string_view salt) {
  std::string msg;
  msg.reserve(path.size() + address.size() + start.size() + end.size() + key.size() + salt.size());
  msg.append(path).append(address).append(start).append(end).append(key).append(salt);
  std::string sig = Sha1Hex(msg);
  OPENSSL_cleanse(msg.data(), msg.size());  // the buffer held the key
  return sig;
}

// A time field as Generate writes it: an unsigned decimal without leading zeros that fits in
// 64 bits. Anything else could only come from moving digits between fields.
std::optional<int64_t> ParseTime(std::string_view s) {
  // A leading zero is refused except in "0" itself, so "01700003600" cannot stand for 1700003600.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars fails on overflow, as for twenty nines. A short parse such as "1 " leaves p before
  // the end. A leading '-' parses but is refused by v < 0.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The salt as Generate writes it: eight lower-case hexadecimal digits.
bool IsIssuedSalt(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Floors toward negative infinity, so 999 ms past a second still counts as that second.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Scanning goes on after a match so that a malformed part later in the query still makes the whole
// query an error.
Result<std::optional<std::string>> FirstQueryValue(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  std::optional<Error> first_error;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The semicolon test runs on the raw part, so a "%3B" that decodes to ';' is accepted.
    if (part.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query", ErrorKind::kInvalid);
      continue;
    }
    // Empty parts from "&&" or a trailing '&' are skipped. A part without '=' yields an empty
    // value, so "&&token&" gives "".
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view raw_key = part.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    Result<std::string> k = Unescape(raw_key);
    if (!k.ok()) {
      if (!first_error) first_error = k.error();
      continue;
    }
    Result<std::string> v = Unescape(raw_value);
    if (!v.ok()) {
      if (!first_error) first_error = v.error();
      continue;
    }
    // The key is compared after decoding, so "to%6Ben" matches "token"; later duplicates are still
    // validated but ignored.
    if (!found && *k == name) found = std::move(*v);
  }
  if (first_error) return *first_error;
  return found;
}

Status CheckTokenRange(std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point end) {
  // With 0 <= s <= e, e - s cannot overflow. The bound is 366 * 24 * 3600 = 31,622,400 seconds.
  int64_t s = UnixSeconds(start), e = UnixSeconds(end);
  if (s < 0) return Error("token start before 1970", ErrorKind::kInvalid);
  if (e < s) return Error("token end before its start", ErrorKind::kInvalid);
  if (e - s > kMaxTokenLifetime.count())
    return Error("token lifetime longer than 366 days", ErrorKind::kInvalid);
  return Ok();
}

std::string Generate(std::string_view key, std::string_view path, std::string_view address,
                     std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
  // 32 random bits printed as eight lower-case hex digits, the exact form IsIssuedSalt accepts.
  uint32_t salt_bits = 0;
  base::CryptoRandom(&salt_bits, sizeof salt_bits);
  std::string salt = fmt::format("{:08x}", salt_bits);
  std::string start_text = fmt::format("{}", UnixSeconds(start));
  std::string end_text = fmt::format("{}", UnixSeconds(end));
  std::string sig = Signature(path, address, start_text, end_text, key, salt);
  // The token stores end before start, while the signature takes start before end.
  return fmt::format("{}-{}-{}-{}", sig, salt, end_text, start_text);
}

Action DoSecuretoken(std::string_view key, const Request& req) {
  Result<std::optional<std::string>> token = FirstQueryValue(req.query, "token");
  // A query that does not parse denies outright. An absent token becomes an empty view, which
  // splits into one field and passes.
  if (!token.ok()) return Action::deny;
  std::string_view t = token->has_value() ? std::string_view(**token) : std::string_view();

  // The views point into the string held by `token`, which lives until the function returns.
  std::vector<std::string_view> fields;
  while (true) {
    size_t dash = t.find('-');
    fields.push_back(t.substr(0, dash));
    // Splitting stops once a fifth field is taken, so "a-b-1-2-3" and "----" both end with five
    // fields.
    if (dash == std::string_view::npos || fields.size() > 4) break;
    t.remove_prefix(dash + 1);
  }
  // Any count other than four is treated as no token and passes to the next stage rather than
  // denying.
  if (fields.size() != 4) return Action::pass;

  std::optional<int64_t> end = ParseTime(fields[2]);
  std::optional<int64_t> start = ParseTime(fields[3]);
  if (!end || !start || !IsIssuedSalt(fields[1])) return Action::deny;
  // Without this bound, start "170000000" and end "51700003605" would keep the signed digit run of
  // a one-hour token and stay valid for centuries.
  if (*end < *start || *end - *start > kMaxTokenLifetime.count()) return Action::deny;
  int64_t now = UnixSeconds(req.date);
  // Both ends are inclusive whole seconds; a request at end plus 999 ms floors to end and is still
  // accepted.
  if (now < *start || now > *end) return Action::deny;

  // Start goes before end, as in Generate. The address is req.ip.String(), so the issuer must have
  // signed the same textual form of the address.
  std::string want = Signature(req.path, req.ip.String(), fields[3], fields[2], key, fields[1]);
  std::string_view got = fields[0];
  // The length of a SHA-1 signature is public; only the digits must not leak through timing.
  if (got.size() != want.size()) return Action::deny;
  // CRYPTO_memcmp compares a fixed length, hence the size check first. Hex digits in the wrong
  // case differ as bytes and deny.
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0 ? Action::allow : Action::deny;
}

}  // namespace vexa::core::ott::authorizer
