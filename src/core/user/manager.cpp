/*
 * Implements the account manager: the JSON codings of the request types, request authentication,
 * throttled password checks and account edits. Lookups and password checks take the users lock
 * shared, while every edit goes through change(), which builds a config::Change whose closure
 * locks exclusively, edits the map and keeps a copy of it as the undo. The apply function stored
 * by Start runs that closure; without one, config::ApplyInMemory does. Password checks always
 * compute one salted hash, against a dummy account when the id is unknown, and report their
 * outcome to the per-address throttle.
 */
#include "core/user/manager.h"

#include <chrono>
#include <mutex>

#include "base/duration.h"
#include "base/log.h"
#include "base/random.h"
#include "core/user/crypto.h"

namespace vexa::core::user {

// A role the mask accepts is allowed; otherwise the anonymous user gets kUnauthorized (401) and a
// signed-in user with the wrong role gets kForbidden (403).
Access CheckAccess(const RequestUser& u, int mask) {
  if (CheckPermission(u.options.role, mask)) return Access::kAllowed;
  return u.Anonymous() ? Access::kUnauthorized : Access::kForbidden;
}

void to_json(json::Value& j, const UserAuthorize& r) {
  j = json::Value::object();
  json::Put(j, "id", r.id);
  json::Put(j, "password", r.password);
}

void from_json(const json::Value& j, UserAuthorize& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  json::Get(j, "password", r.password);
}

void to_json(json::Value& j, const UserCreateRequest& r) {
  j = json::Value::object();
  json::Put(j, "id", r.id);
  json::Put(j, "password", r.password);
  json::Put(j, "enable", r.options.enable);
  json::Put(j, "role", r.options.role);
}

void from_json(const json::Value& j, UserCreateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "id", r.id);
  json::Get(j, "password", r.password);
  json::Get(j, "enable", r.options.enable);
  json::Get(j, "role", r.options.role);
}

void to_json(json::Value& j, const UserUpdateRequest& r) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "enable", r.enable);
  json::PutOmitEmpty(j, "role", r.role);
}

void from_json(const json::Value& j, UserUpdateRequest& r) {
  json::RequireObject(j);
  json::Get(j, "enable", r.enable);
  json::Get(j, "role", r.role);
}

void to_json(json::Value& j, const UserPasswordRequest& r) {
  j = json::Value::object();
  json::Put(j, "password", r.password);
}

void from_json(const json::Value& j, UserPasswordRequest& r) {
  json::RequireObject(j);
  json::Get(j, "password", r.password);
}

void to_json(json::Value& j, const ResetPasswordArgs& r) {
  j = json::Value::object();
  json::Put(j, "Id", r.Id);
  json::Put(j, "Password", r.Password);
}

void from_json(const json::Value& j, ResetPasswordArgs& r) {
  json::RequireObject(j);
  json::Get(j, "Id", r.Id);
  json::Get(j, "Password", r.Password);
}

void Manager::Start(ApplyFunc apply) {
  std::unique_lock lock(lockUsers_);
  apply_ = std::move(apply);
}

// Wraps `save` with config::ApplyWithSave, so later changes are made and then saved.
void Manager::Start(SaveFunc save) {
  Start(config::ApplyWithSave(std::move(save)));
}

void Manager::SetClock(ClockFunc now) {
  std::unique_lock lock(lockUsers_);
  now_ = std::move(now);
}

// now_ is read without lockUsers_, so SetClock must come before serving starts, as the header
// requires.
std::int64_t Manager::now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Stands in for a user that does not exist (or has no usable hash), so that refusing it costs
// one salted hash like any other check and the time taken does not tell which ids exist.
const User& DummyUser() {
  // The static is built once, on first use; its password is random and never handed out, so it
  // matches no password a client sends.
  static const User dummy = [] {
    User u;
    u.SetPassword(base::RandomString(16));
    return u;
  }();
  return dummy;
}

}  // namespace

const User* Manager::checkPasswordLocked(const std::string& id, std::string_view password,
                                         std::string_view address, std::int64_t now) const {
  // A blocked address gets no hash at all, and Fail is not called, so these refusals count as
  // blocked_checks rather than failures.
  if (throttle_.BlockedFor(address, now) > 0) {
    counters_.blocked_checks.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto it = users_.find(id);
  // An account whose hash part is empty is treated like a missing one: it is checked against the
  // dummy and can never succeed.
  const bool usable = it != users_.end() && !it->second.HashPart().empty();
  const User& who = usable ? it->second : DummyUser();
  counters_.password_checks.fetch_add(1, std::memory_order_relaxed);
  // Exactly one hash per unblocked check, whichever account `who` is.
  const bool right = who.CheckPassword(password);
  // A disabled user with the right password still fails here and counts toward the address's
  // throttle.
  if (usable && right && it->second.enable) return &it->second;
  counters_.failed_checks.fetch_add(1, std::memory_order_relaxed);
  // Fail answers true only when this failure starts a block, so the log line appears once per
  // block.
  if (throttle_.Fail(address, now)) {
    counters_.blocks.fetch_add(1, std::memory_order_relaxed);
    log::Printf("Too many failed logins from {}: refused for {}", address,
                base::DurationString(std::chrono::seconds(LoginThrottle::kBlock)));
  }
  return nullptr;
}

std::int64_t Manager::LoginBlockedFor(std::string_view address) const {
  return throttle_.BlockedFor(address, now());
}

std::optional<RequestUser> Manager::AuthenticateBasic(std::string_view id, std::string_view password,
                                                      std::string_view address) const {
  // The time is read before the lock is taken, so the clock call runs outside it.
  std::int64_t t = now();
  std::shared_lock lock(lockUsers_);
  const User* u = checkPasswordLocked(std::string(id), password, address, t);
  if (u == nullptr) return std::nullopt;
  // The User converts to its UserOptions base, so the request user carries no password hash.
  return RequestUser{std::string(id), *u};
}

std::optional<RequestUser> Manager::AuthenticateBearer(std::string_view token) const {
  std::optional<Bearer> b = DecodeBearer(token);
  if (!b) return std::nullopt;
  std::int64_t t = now();
  std::shared_lock lock(lockUsers_);
  auto it = users_.find(b->id);
  if (it == users_.end() || !it->second.CheckBearer(*b, t)) return std::nullopt;
  return RequestUser{it->first, it->second};
}

RequestUser Manager::Authenticate(std::string_view authorization, std::string_view address) const {
  // The header is split at its first space: "Bearer abc" gives scheme "Bearer" and credentials
  // "abc"; a value with no space is anonymous.
  auto space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view scheme = authorization.substr(0, space);
  std::string_view credentials = authorization.substr(space + 1);
  std::optional<RequestUser> u;
  if (scheme == "Basic") {
    std::optional<std::string> pair = Base64Decode(credentials, true);
    if (!pair) return {};
    // Split at the first colon, so "bob:a:b" is id "bob" with password "a:b"; an id cannot contain
    // a colon.
    auto colon = pair->find(':');
    if (colon == std::string::npos) return {};
    u = AuthenticateBasic(std::string_view(*pair).substr(0, colon), std::string_view(*pair).substr(colon + 1),
                          address);
  } else if (scheme == "Bearer") {
    u = AuthenticateBearer(credentials);
  }
  // An unknown scheme leaves u empty, and so does a failed check: both come out as the anonymous
  // user.
  return u ? std::move(*u) : RequestUser{};
}

std::optional<std::string> Manager::Login(const UserAuthorize& credentials, std::string_view address) const {
  std::int64_t t = now();
  std::shared_lock lock(lockUsers_);
  const User* u = checkPasswordLocked(credentials.id, credentials.password, address, t);
  if (u == nullptr) return std::nullopt;
  // The token is dated with the same t the throttle saw.
  return EncodeBearer(IssueBearer(credentials.id, *u, t));
}

std::optional<UserOptions> Manager::Get(const std::string& id) const {
  std::shared_lock lock(lockUsers_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  // Only the options are returned; Find is the call that exposes the hash.
  return static_cast<const UserOptions&>(it->second);
}

std::optional<User> Manager::Find(const std::string& id) const {
  std::shared_lock lock(lockUsers_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::size_t Manager::Size() const {
  std::shared_lock lock(lockUsers_);
  return users_.size();
}

ChangeResult Manager::change(const std::function<ChangeResult::Outcome(std::map<std::string, User>&)>& edit) {
  ChangeResult::Outcome outcome = ChangeResult::kOk;
  // The apply path runs this closure; outcome is captured by reference so the edit's refusal can
  // be read after apply returns.
  config::Change c = [&]() -> Result<config::Applied> {
    std::unique_lock lock(lockUsers_);
    // The accounts are few: a copy is the simplest undo.
    std::map<std::string, User> before = users_;
    outcome = edit(users_);
    // Returning an error makes the apply path save nothing; no undo is needed because a refusing
    // edit must leave the map untouched.
    if (outcome != ChangeResult::kOk) return Error("user change refused");
    return config::Applied{.undo =
                               [this, before = std::move(before)]() mutable {
                                 // The undo takes the lock on its own, since it runs after the
                                 // closure's lock was released.
                                 std::unique_lock undo_lock(lockUsers_);
                                 users_ = std::move(before);
                               },
                           .then = {},
                           .changed = true};
  };
  // apply_ is copied under the shared lock and called outside it: c takes the lock exclusively,
  // and a shared_mutex held by this thread would deadlock it.
  ApplyFunc apply;
  {
    std::shared_lock lock(lockUsers_);
    apply = apply_;
  }
  Status s = apply ? apply(c) : config::ApplyInMemory(c);
  // A refusal is reported as the edit's own outcome, not as a save failure, even though apply
  // returned an error.
  if (outcome != ChangeResult::kOk) return {outcome, {}};
  if (!s.ok()) return {ChangeResult::kSaveFailed, s.error().Text()};
  return {};
}

ChangeResult Manager::Create(const UserCreateRequest& req) {
  // Empty fields are refused before change(), so nothing reaches the apply path.
  if (req.id.empty() || req.password.empty()) return {ChangeResult::kInvalid, {}};
  return change([&](std::map<std::string, User>& users) {
    if (users.count(req.id) != 0) return ChangeResult::kExists;
    User u;
    // Copies enable and role into the User's UserOptions base before the hash is set.
    static_cast<UserOptions&>(u) = req.options;
    u.SetPassword(req.password);
    users.emplace(req.id, std::move(u));
    return ChangeResult::kOk;
  });
}

ChangeResult Manager::Update(const std::string& id, const UserUpdateRequest& req, const RequestUser& by) {
  return change([&](std::map<std::string, User>& users) {
    auto it = users.find(id);
    if (it == users.end()) return ChangeResult::kNotFound;
    User& u = it->second;
    // Only a present key that differs counts: an operator sending enable=true for an enabled user
    // gets kOk without the admin check, and the unchanged map still goes through apply.
    bool differs = (req.enable && *req.enable != u.enable) || (req.role && *req.role != u.role);
    if (differs) {
      // Even an admin may not change their own enable or role.
      if (by.options.role != Role::admin || by.id == id) return ChangeResult::kRefused;
      if (req.enable) u.enable = *req.enable;
      if (req.role) u.role = *req.role;
    }
    return ChangeResult::kOk;
  });
}

ChangeResult Manager::Delete(const std::string& id) {
  return change([&](std::map<std::string, User>& users) {
    // erase returns how many entries it removed, so 0 means the id was absent.
    return users.erase(id) == 0 ? ChangeResult::kNotFound : ChangeResult::kOk;
  });
}

ChangeResult Manager::SetPassword(const std::string& id, std::string_view password) {
  // An empty password would let anyone in who knows the id.
  if (password.empty()) return {ChangeResult::kInvalid, {}};
  return change([&](std::map<std::string, User>& users) {
    auto it = users.find(id);
    if (it == users.end()) return ChangeResult::kNotFound;
    it->second.SetPassword(password);
    return ChangeResult::kOk;
  });
}

std::string Manager::ResetPassword(const ResetPasswordArgs& args) {
  ChangeResult r = SetPassword(args.Id, args.Password);
  switch (r.outcome) {
    case ChangeResult::kOk: return "ok";
    case ChangeResult::kNotFound: return "user not found";
    case ChangeResult::kInvalid: return "empty password";
    // Here only kSaveFailed can arrive, since SetPassword's edit answers kOk or kNotFound; its
    // save_error holds the text.
    default: return r.save_error;
  }
}

// Callers hold lockUsers_; to_json takes it shared.
void Manager::writeMap(json::Value& j) const {
  j = json::Value::object();
  for (const auto& [id, u] : users_) json::Put(j, id, u);
}

void to_json(json::Value& j, const Manager& m) {
  std::shared_lock lock(m.lockUsers_);
  m.writeMap(j);
}

void from_json(const json::Value& j, Manager& m) {
  json::RequireObject(j);
  std::unique_lock lock(m.lockUsers_);
  // Entries merge into the existing map: ids missing from j stay, and a repeated id is
  // overwritten.
  for (auto it = j.begin(); it != j.end(); ++it) {
    User u;
    // A null value leaves a default-constructed User under that id.
    if (!it.value().is_null()) json::detail::FromValue(it.value(), u, it.key());
    m.users_[it.key()] = std::move(u);
  }
}

}  // namespace vexa::core::user
