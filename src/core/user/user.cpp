#include "core/user/user.h"

namespace vexa::core::user {

namespace {
constexpr std::string_view kInvalidRole = "invalid user role";
}  // namespace

std::string_view RoleText(Role role) {
  switch (role) {
    case Role::anonymous: return "anonymous";
    case Role::observer: return "observer";
    case Role::admin: return "admin";
  }
  return {};
}

Result<Role> ParseRole(std::string_view text) {
  for (Role r : {Role::anonymous, Role::observer, Role::admin}) {
    if (text == RoleText(r)) return r;
  }
  return Error(std::string(kInvalidRole), ErrorKind::kInvalid);
}

bool CheckPermission(Role role, int mask) {
  return (static_cast<int>(role) & mask) != 0;
}

void to_json(json::Value& j, const Role& role) {
  j = std::string(RoleText(role));
}

void from_json(const json::Value& j, Role& role) {
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<Role> r = ParseRole(j.get_ref<const std::string&>());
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
  json::PutOmitEmpty(j, "token", u.token);
}

void from_json(const json::Value& j, User& u) {
  from_json(j, static_cast<UserOptions&>(u));
  json::Get(j, "token", u.token);
}

}  // namespace vexa::core::user
