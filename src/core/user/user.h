#pragma once
// Operator accounts of the management API: roles, the per-user options and the stored password
// hash, in the form the configuration file keeps them under "users".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vexa::core::user {

// What a request may do. The values are bit masks so a route can accept several roles at once.
enum class Role : int {
  anonymous = 0,
  observer = 64,
  admin = 128,
};

// Route requirements.
inline constexpr int kAdminOnly = 128;
inline constexpr int kObserverOrAdmin = 192;

// "anonymous", "observer", "admin"; empty for a value that is none of them.
std::string_view RoleText(Role role);
// The inverse of RoleText; any other text fails with "invalid user role".
Result<Role> ParseRole(std::string_view text);
// True when the role's value shares a bit with the mask.
bool CheckPermission(Role role, int mask);

// A role is written as its text; reading an unknown text is an error naming "invalid user role".
void to_json(json::Value& j, const Role& role);
void from_json(const json::Value& j, Role& role);

// What the GET user route shows, and what a request user carries.
struct UserOptions {
  bool enable = false;
  Role role = Role::anonymous;

  bool operator==(const UserOptions&) const = default;
};

struct Bearer;

// One account: its options plus the stored password hash, "salt:hex(sha256(salt+password))".
struct User : UserOptions {
  std::string token;  // omitted from the file when empty

  // Stores a fresh 8-character salt and the hash of salt + password.
  void SetPassword(std::string_view password);
  // Whether the password hashes to the stored hash; false when no hash is stored.
  bool CheckPassword(std::string_view password) const;
  // Whether the bearer was issued for this user's current password, the user is enabled and now
  // (Unix seconds) is before its expiry. Its fields must have the issued form (a 4-character
  // salt, 40 hexadecimal digits of hash). The caller makes sure the bearer names this user.
  bool CheckBearer(const Bearer& b, std::int64_t now) const;
  // The hash part of the stored token (after the first ":"), "" when there is none.
  std::string_view HashPart() const;
};

// The content of a bearer token issued at login. The token carries no role: it is signed with
// the user's stored password hash, so changing the password revokes every token issued before.
struct Bearer {
  std::string id;           // user id
  std::int64_t expire = 0;  // Unix seconds
  std::string salt;
  std::string hash;  // hex(sha1(expire salt hashPart))
};

// Keys "id", "expire", "salt", "hash", in that order.
void to_json(json::Value& j, const Bearer& b);
void from_json(const json::Value& j, Bearer& b);

// How long a bearer token stays valid: 30 calendar days in local time.
std::int64_t BearerExpiry(std::int64_t now);
// The signature of a bearer for the user's stored hash part.
std::string BearerHash(std::int64_t expire, std::string_view salt, std::string_view hash_part);
// A new bearer for the user, valid until BearerExpiry(now).
Bearer IssueBearer(const std::string& id, const User& u, std::int64_t now);
// Base64 of the bearer's compact JSON form (without the trailing newline of the login answer).
std::string EncodeBearer(const Bearer& b);
// The inverse of EncodeBearer; line breaks in the text are ignored. nullopt when malformed.
std::optional<Bearer> DecodeBearer(std::string_view token);

// Keys "enable", "role".
void to_json(json::Value& j, const UserOptions& o);
void from_json(const json::Value& j, UserOptions& o);
// Keys "enable", "role", "token" (omitted when empty), in one object.
void to_json(json::Value& j, const User& u);
void from_json(const json::Value& j, User& u);

}  // namespace vexa::core::user
