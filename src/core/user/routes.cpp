/*
 * Turns api requests into calls on the user Manager. AuthMiddleware resolves the Authorization
 * header into a RequestUser and stores it as a request local, which GetRequestUser and RequireRole
 * later read back. Each handler from RegisterApiHandlers checks the query id, then the request
 * user, then the JSON body, in that order. It then hands the work to the Manager and maps the
 * ChangeResult outcome to a status: 204 with an empty body on success, or 400, 404, 409, 422 or
 * 500. Before any password is checked, on the login route or for Basic credentials, the Manager is
 * asked whether the client address is blocked.
 */
#include "core/user/routes.h"

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <string>
#include <utility>

#include "base/duration.h"
#include "core/server/web/json_body.h"

namespace vexa::core::user {

namespace web = server::web;

namespace {

// Key under which AuthMiddleware stores the RequestUser and GetRequestUser looks it up; both must
// use this same key.
constexpr std::string_view kUserLocal = "user";
constexpr std::string_view kOnlyAdminText = "Only admin can change status or role and only for another user!";
constexpr std::string_view kHarakiriText = "Harakiri is not allowed!";

web::Status NoContent(web::Ctx& c) {
  return c.SendStatus(204);
}

// The answer for an account change that did not succeed.
web::Status ChangeError(const ChangeResult& r) {
  // Only Finish calls this, and only for a failed result, so the kOk branch is not reached from
  // this file. kRefused is the only outcome that carries a text.
  switch (r.outcome) {
    case ChangeResult::kOk: return web::Ok();
    case ChangeResult::kInvalid: return web::HttpError(400);
    case ChangeResult::kNotFound: return web::HttpError(404);
    case ChangeResult::kExists: return web::HttpError(409);
    case ChangeResult::kRefused: return web::HttpError(422, std::string(kOnlyAdminText));
    case ChangeResult::kSaveFailed: return web::HttpError(500);
  }
  // Reached only for a value outside the listed enumerators.
  return web::HttpError(500);
}

// The answer to a password check from an address that failed too often lately.
web::Status TooManyFailures(std::int64_t seconds) {
  // The wait is shown as a duration, e.g. 60 seconds reads "1m0s" and 1 second reads "1s".
  return web::HttpError(429, fmt::format("Too many failed logins from this address, try again in {}",
                                         base::DurationString(std::chrono::seconds(seconds))));
}

web::Status Finish(web::Ctx& c, const ChangeResult& r) {
  if (!r.ok()) return ChangeError(r);
  return NoContent(c);
}

// The checks every route on one user (query `id`) makes first: the id is given (400), someone is
// logged in (401), and the request user is admin or the user itself (403).
web::Status CheckSelfOrAdmin(const std::string& id, const RequestUser& by) {
  if (id.empty()) return web::HttpError(400);
  if (by.Anonymous()) return web::HttpError(401);
  // Both conditions must hold to refuse: an admin passes for any id, and any other logged-in user
  // passes only for its own id.
  if (by.options.role != Role::admin && by.id != id) return web::HttpError(403);
  return web::Ok();
}

}  // namespace

web::Handler AuthMiddleware(std::shared_ptr<const Manager> users) {
  return [users = std::move(users)](web::Ctx& c) -> web::Status {
    std::string_view authorization = c.Get("Authorization");
    std::string ip = c.Ip();
    // Basic credentials are a password guess like a login: a blocked address is told so
    // instead of being answered as if the password were wrong.
    if (authorization.substr(0, 6) == "Basic ") {
      if (std::int64_t wait = users->LoginBlockedFor(ip); wait > 0) return TooManyFailures(wait);
    }
    // The address is passed along with the header; the tests show that wrong Basic credentials
    // count as failed guesses together with wrong logins.
    c.SetLocal(std::string(kUserLocal), users->Authenticate(authorization, ip));
    return c.Next();
  };
}

RequestUser GetRequestUser(const web::Ctx& c) {
  const std::any* v = c.Local(kUserLocal);
  if (v != nullptr) {
    // The pointer form of any_cast yields null when the stored type differs, and that case falls
    // through to the anonymous user.
    if (const auto* u = std::any_cast<RequestUser>(v)) return *u;
  }
  return {};
}

web::Status RequireRole(const web::Ctx& c, int mask) {
  switch (CheckAccess(GetRequestUser(c), mask)) {
    case Access::kAllowed: return web::Ok();
    case Access::kUnauthorized: return web::HttpError(401);
    case Access::kForbidden: return web::HttpError(403);
  }
  return web::HttpError(403);
}

void RegisterApiHandlers(web::App& app, std::shared_ptr<Manager> users) {
  app.Post("/api/login", [users](web::Ctx& c) -> web::Status {
    std::string ip = c.Ip();
    // The block is checked before the body is parsed, so a blocked address gets 429 even for a
    // malformed body.
    if (std::int64_t wait = users->LoginBlockedFor(ip); wait > 0) return TooManyFailures(wait);
    UserAuthorize req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    std::optional<std::string> token = users->Login(req, ip);
    // Wrong password, unknown user and disabled user all get the same 403, so the answer does not
    // reveal which one it was.
    if (!token) return web::HttpError(403);
    // The token is sent with a trailing newline, which clients must strip before sending it back
    // as "Bearer <token>".
    return c.Send(*token + "\n", "text/plain");
  });

  web::Group g = app.MakeGroup("/api/user");

  g.Get("", [users](web::Ctx& c) -> web::Status {
    std::string id = c.Query("id");
    RequestUser by = GetRequestUser(c);
    if (id.empty()) return web::HttpError(400);
    if (by.Anonymous()) return web::HttpError(401);
    // Reading uses the role mask rather than CheckSelfOrAdmin, so an observer may read any user,
    // while other logged-in users may read only themselves. The reply is UserOptions, which holds
    // no password token.
    if (!CheckPermission(by.options.role, kObserverOrAdmin) && by.id != id) return web::HttpError(403);
    std::optional<UserOptions> opts = users->Get(id);
    if (!opts) return web::HttpError(404);
    return web::SendJson(c, *opts);
  });

  g.Post("", [users](web::Ctx& c) -> web::Status {
    if (web::Status s = RequireRole(c, kAdminOnly); !s.ok()) return s;
    UserCreateRequest req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    return Finish(c, users->Create(req));
  });

  g.Put("", [users](web::Ctx& c) -> web::Status {
    std::string id = c.Query("id");
    RequestUser by = GetRequestUser(c);
    if (web::Status s = CheckSelfOrAdmin(id, by); !s.ok()) return s;
    UserUpdateRequest req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    // The request user is passed on so the Manager can answer kRefused (422), e.g. for a role
    // change on oneself.
    return Finish(c, users->Update(id, req, by));
  });

  g.Delete("", [users](web::Ctx& c) -> web::Status {
    std::string id = c.Query("id");
    RequestUser by = GetRequestUser(c);
    if (web::Status s = CheckSelfOrAdmin(id, by); !s.ok()) return s;
    // Runs after the access check, so an observer deleting another user gets 403, while anyone
    // deleting itself gets 422.
    if (by.id == id) return web::HttpError(422, std::string(kHarakiriText));
    return Finish(c, users->Delete(id));
  });

  g.Post("/reset-password", [users](web::Ctx& c) -> web::Status {
    std::string id = c.Query("id");
    RequestUser by = GetRequestUser(c);
    if (web::Status s = CheckSelfOrAdmin(id, by); !s.ok()) return s;
    UserPasswordRequest req;
    if (web::Status s = web::ParseJson(c, req); !s.ok()) return s;
    // Whether the password is acceptable is left to SetPassword; the tests expect 400 for an
    // empty, missing or null password.
    return Finish(c, users->SetPassword(id, req.password));
  });
}

}  // namespace vexa::core::user
