#pragma once
// Operator accounts of the management API: roles, the per-user options and the stored password
// hash, in the form the configuration file keeps them under "users".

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

// One account: its options plus the stored password hash, "salt:hex(sha256(salt+password))".
struct User : UserOptions {
  std::string token;  // omitted from the file when empty
};

// Keys "enable", "role".
void to_json(json::Value& j, const UserOptions& o);
void from_json(const json::Value& j, UserOptions& o);
// Keys "enable", "role", "token" (omitted when empty), in one object.
void to_json(json::Value& j, const User& u);
void from_json(const json::Value& j, User& u);

}  // namespace vexa::core::user
