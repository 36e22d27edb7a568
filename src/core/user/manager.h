#pragma once
// The user manager: every operator account, keyed by user id. In the configuration file it is
// the bare map under "users". It authenticates requests (Basic credentials or a bearer token),
// issues bearer tokens at login and makes every account change through the configuration's
// apply path, so each change is recorded in the file before it counts, or not at all.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/config/change.h"
#include "core/user/throttle.h"
#include "core/user/user.h"

namespace vexa::core::user {

using config::ApplyFunc;
using config::SaveFunc;
// The current time in Unix seconds.
using ClockFunc = std::function<std::int64_t()>;

// Who a request runs as: an authenticated user, or the anonymous user (empty id, enabled, role
// anonymous).
struct RequestUser {
  std::string id;
  UserOptions options{.enable = true, .role = Role::anonymous};

  bool Anonymous() const { return options.role == Role::anonymous; }
};

// The outcome of a role check.
enum class Access {
  kAllowed,
  kUnauthorized,  // no authenticated user: 401
  kForbidden,     // a role the route does not accept: 403
};
Access CheckAccess(const RequestUser& u, int mask);

// Login and account creation: keys "id", "password".
struct UserAuthorize {
  std::string id;
  std::string password;
};
// Keys "id", "password", "enable", "role"; absent keys are false and anonymous.
struct UserCreateRequest {
  std::string id;
  std::string password;
  UserOptions options;
};
// Keys "enable", "role"; an absent key leaves that option as it is.
struct UserUpdateRequest {
  std::optional<bool> enable;
  std::optional<Role> role;
};
// Key "password".
struct UserPasswordRequest {
  std::string password;
};
// The control socket's password reset: keys "Id", "Password".
struct ResetPasswordArgs {
  std::string Id;
  std::string Password;
};

void to_json(json::Value& j, const UserAuthorize& r);
void from_json(const json::Value& j, UserAuthorize& r);
void to_json(json::Value& j, const UserCreateRequest& r);
void from_json(const json::Value& j, UserCreateRequest& r);
void to_json(json::Value& j, const UserUpdateRequest& r);
void from_json(const json::Value& j, UserUpdateRequest& r);
void to_json(json::Value& j, const UserPasswordRequest& r);
void from_json(const json::Value& j, UserPasswordRequest& r);
void to_json(json::Value& j, const ResetPasswordArgs& r);
void from_json(const json::Value& j, ResetPasswordArgs& r);

// What an account change came to.
struct ChangeResult {
  enum Outcome {
    kOk,
    kInvalid,     // empty id or password
    kNotFound,    // no such user
    kExists,      // the id is taken
    kRefused,     // only an admin may change enable or role, and only for another user
    kSaveFailed,  // the file could not be written and nothing changed; save_error holds the text
  };
  Outcome outcome = kOk;
  std::string save_error;

  bool ok() const { return outcome == kOk; }
};

// Thread-safe: lookups hold the users lock for reading; a change runs inside the apply path (one
// change at a time), holds the lock exclusively while it edits the map, and is undone when the
// file cannot be written.
class Manager {
 public:
  Manager() = default;
  explicit Manager(std::map<std::string, User> users) : users_(std::move(users)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Keeps the path later changes take: the application's apply, or (for a manager on its own)
  // a change followed by `save`. Without either, changes are made in memory only.
  void Start(ApplyFunc apply);
  void Start(SaveFunc save);
  void Stop() {}
  // Replaces the clock that dates and checks bearer tokens (the system clock by default).
  void SetClock(ClockFunc now);

  // Password checks count failures per client `address` (LoginThrottle): while an address is
  // blocked its passwords are not checked at all, and the check fails. Every check costs the
  // same whether the user exists, is disabled or not: a missing user is checked against a
  // dummy hash of the same kind.

  // The user for valid credentials of an existing, enabled user; nullopt otherwise.
  std::optional<RequestUser> AuthenticateBasic(std::string_view id, std::string_view password,
                                               std::string_view address = {}) const;
  std::optional<RequestUser> AuthenticateBearer(std::string_view token) const;
  // The request user for an Authorization header value: "Basic <base64 id:password>" or
  // "Bearer <token>" (schemes matched exactly); anything else is the anonymous user.
  RequestUser Authenticate(std::string_view authorization, std::string_view address = {}) const;

  // A bearer token (Base64 text, no trailing newline) for an existing, enabled user with the
  // right password; nullopt otherwise.
  std::optional<std::string> Login(const UserAuthorize& credentials, std::string_view address = {}) const;

  // Seconds for which the address's password checks are refused; 0 when they run.
  std::int64_t LoginBlockedFor(std::string_view address) const;

  // What the password checks came to since start, as a snapshot.
  struct Counters {
    std::uint64_t password_checks = 0;  // hashes computed to check a password
    std::uint64_t failed_checks = 0;    // checks that did not authenticate
    std::uint64_t blocked_checks = 0;   // refused unchecked: the address was blocked
    std::uint64_t blocks = 0;           // times an address became blocked
  };
  Counters counters() const {
    constexpr auto r = std::memory_order_relaxed;
    return {counters_.password_checks.load(r), counters_.failed_checks.load(r),
            counters_.blocked_checks.load(r), counters_.blocks.load(r)};
  }

  // The options of a user.
  std::optional<UserOptions> Get(const std::string& id) const;
  // The whole account, password hash included; for the configuration's own readers and tests.
  std::optional<User> Find(const std::string& id) const;
  // How many accounts there are.
  std::size_t Size() const;
  // A new user with the password and options.
  ChangeResult Create(const UserCreateRequest& req);
  // Changes enable and/or role as `by` may: a change of either needs an admin changing another
  // user. A request that changes nothing is no change (and is saved like one).
  ChangeResult Update(const std::string& id, const UserUpdateRequest& req, const RequestUser& by);
  ChangeResult Delete(const std::string& id);
  // Stores a new password hash; every bearer token issued before stops working. An empty
  // password is refused (kInvalid) and the old one stays.
  ChangeResult SetPassword(const std::string& id, std::string_view password);
  // The control socket's reset: "ok", "user not found", "empty password", or the save error's
  // text.
  std::string ResetPassword(const ResetPasswordArgs& args);

 private:
  friend void to_json(json::Value& j, const Manager& m);
  friend void from_json(const json::Value& j, Manager& m);

  std::int64_t now() const;
  // Runs `edit` on the map as one change through the apply path; `edit` answers kOk when it
  // changed (or kept) the map, or the refusal, in which case it must have changed nothing.
  ChangeResult change(const std::function<ChangeResult::Outcome(std::map<std::string, User>&)>& edit);
  // The enabled user `id` when `password` is right, else nullptr; counts the outcome for
  // `address`. The caller holds the users lock (either way) for as long as it uses the result.
  const User* checkPasswordLocked(const std::string& id, std::string_view password, std::string_view address,
                                  std::int64_t now) const;
  void writeMap(json::Value& j) const;

  mutable std::shared_mutex lockUsers_;  // guards users_
  std::map<std::string, User> users_;    // user id -> account
  ApplyFunc apply_;                      // set before serving starts
  ClockFunc now_;                        // set before serving starts
  mutable LoginThrottle throttle_;
  // The cells behind counters(): relaxed, written by the password checks.
  struct CounterCells {
    std::atomic<std::uint64_t> password_checks{0};
    std::atomic<std::uint64_t> failed_checks{0};
    std::atomic<std::uint64_t> blocked_checks{0};
    std::atomic<std::uint64_t> blocks{0};
  };
  mutable CounterCells counters_;
};

// Written and read as an object whose keys are user ids and whose values are users.
void to_json(json::Value& j, const Manager& m);
void from_json(const json::Value& j, Manager& m);

}  // namespace vexa::core::user
