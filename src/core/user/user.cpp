/*
 * Handles roles, stored password tokens and bearer tokens for users. A password token is "salt:hex
 * SHA-256 of salt + password". A bearer holds the user id, an expiry, its own salt and a SHA-1 of
 * expiry, salt and the user's password hash part. Because the bearer is tied to that hash part,
 * changing the password makes every earlier bearer fail. Bearers travel as Base64 of compact JSON
 * and are checked by CheckBearer against the current user.
 */
#include "core/user/user.h"

#include <fmt/format.h>
#include <time.h>

#include "base/random.h"
#include "core/user/crypto.h"

namespace vexa::core::user {

namespace {
constexpr std::string_view kInvalidRole = "invalid user role";
constexpr std::size_t kPasswordSaltLen = 8;
constexpr std::size_t kBearerSaltLen = 4;
constexpr int kBearerDays = 30;
}  // namespace

std::string_view RoleText(Role role) {
  switch (role) {
    case Role::anonymous: return "anonymous";
    case Role::observer: return "observer";
    case Role::admin: return "admin";
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

Result<Role> ParseRole(std::string_view text) {
  for (Role r : {Role::anonymous, Role::observer, Role::admin}) {
    // Exact, case-sensitive match against the names RoleText gives.
    if (text == RoleText(r)) return r;
  }
  return Error(std::string(kInvalidRole), ErrorKind::kInvalid);
}

bool CheckPermission(Role role, int mask) {
  // A role passes when its numeric value shares a set bit with mask.
  return (static_cast<int>(role) & mask) != 0;
}

void to_json(json::Value& j, const Role& role) {
  j = std::string(RoleText(role));
}

void from_json(const json::Value& j, Role& role) {
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<Role> r = ParseRole(j.get_ref<const std::string&>());
  // Error text "invalid user role" reaches the client in the answer, as the tests show.
  if (!r.ok()) throw json::ValueError(&j, r.error().Text());
  role = *r;
}

void to_json(json::Value& j, const UserOptions& o) {
  j = json::Value::object();
  json::Put(j, "enable", o.enable);
  json::Put(j, "role", o.role);
}

void from_json(const json::Value& j, UserOptions& o) {
  json::RequireObject(j);
  json::Get(j, "enable", o.enable);
  json::Get(j, "role", o.role);
}

void to_json(json::Value& j, const User& u) {
  to_json(j, static_cast<const UserOptions&>(u));
  // The token key is written only when a token is set.
  json::PutOmitEmpty(j, "token", u.token);
}

void from_json(const json::Value& j, User& u) {
  from_json(j, static_cast<UserOptions&>(u));
  json::Get(j, "token", u.token);
}

void User::SetPassword(std::string_view password) {
  std::string salt = base::RandomString(kPasswordSaltLen);
  std::string hash = Sha256Hex(salt + std::string(password));
  // A new random salt on each call, so setting the same password twice gives different tokens.
  token = salt + ":" + hash;
}

bool User::CheckPassword(std::string_view password) const {
  auto colon = token.find(':');
  if (colon == std::string::npos) return false;
  std::string_view salt = std::string_view(token).substr(0, colon);
  std::string computed = Sha256Hex(std::string(salt) + std::string(password));
  // Compares in constant time against the part after the colon. A token without a colon never
  // matches.
  return ConstantTimeEqual(computed, HashPart());
}

std::string_view User::HashPart() const {
  auto colon = token.find(':');
  if (colon == std::string::npos) return {};
  return std::string_view(token).substr(colon + 1);
}

void to_json(json::Value& j, const Bearer& b) {
  j = json::Value::object();
  json::Put(j, "id", b.id);
  json::Put(j, "expire", b.expire);
  json::Put(j, "salt", b.salt);
  json::Put(j, "hash", b.hash);
}

void from_json(const json::Value& j, Bearer& b) {
  json::RequireObject(j);
  json::Get(j, "id", b.id);
  json::Get(j, "expire", b.expire);
  json::Get(j, "salt", b.salt);
  json::Get(j, "hash", b.hash);
}

std::int64_t BearerExpiry(std::int64_t now) {
  // Calendar days: the same wall-clock time 30 days on, across a daylight-saving change too.
  time_t t = static_cast<time_t>(now);
  struct tm local;
  // Falls back to exactly 30 × 86400 = 2,592,000 seconds when the local time cannot be computed.
  if (localtime_r(&t, &local) == nullptr) return now + std::int64_t{kBearerDays} * 86400;
  local.tm_mday += kBearerDays;
  // -1 lets mktime decide whether daylight saving applies on the target date.
  local.tm_isdst = -1;
  time_t later = mktime(&local);
  if (later == static_cast<time_t>(-1)) return now + std::int64_t{kBearerDays} * 86400;
  return static_cast<std::int64_t>(later);
}

std::string BearerHash(std::int64_t expire, std::string_view salt, std::string_view hash_part) {
  return Sha1Hex(fmt::format("{}{}{}", expire, salt, hash_part));
}

Bearer IssueBearer(const std::string& id, const User& u, std::int64_t now) {
  Bearer b;
  b.id = id;
  b.expire = BearerExpiry(now);
  b.salt = base::RandomString(kBearerSaltLen);
  b.hash = BearerHash(b.expire, b.salt, u.HashPart());
  return b;
}

std::string EncodeBearer(const Bearer& b) {
  return Base64Encode(json::EncodeCompact(b));
}

std::optional<Bearer> DecodeBearer(std::string_view token) {
  std::optional<std::string> text = Base64Decode(token, true);
  if (!text) return std::nullopt;
  Bearer b;
  if (!json::Decode(*text, b).ok()) return std::nullopt;
  return b;
}

namespace {

// Whether the bearer's fields have the form IssueBearer gives them. The signature covers expire
// and salt as one run of characters, so a salt of another length could hand a digit to expire.
bool IssuedForm(const Bearer& b) {
  constexpr std::string_view kSaltAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 40 characters is the length of a SHA-1 digest written in hex.
  if (b.expire <= 0 || b.salt.size() != kBearerSaltLen || b.hash.size() != 40) return false;
  for (char c : b.salt) {
    if (kSaltAlphabet.find(c) == std::string_view::npos) return false;
  }
  for (char c : b.hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool User::CheckBearer(const Bearer& b, std::int64_t now) const {
  if (!IssuedForm(b)) return false;
  std::string_view hash_part = HashPart();
  // A user without a stored hash never had a token signed for it.
  if (!enable || hash_part.empty()) return false;
  // The token stops working at the expire second itself.
  if (now >= b.expire) return false;
  return ConstantTimeEqual(BearerHash(b.expire, b.salt, hash_part), b.hash);
}

}  // namespace vexa::core::user
