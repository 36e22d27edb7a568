#pragma once
// What a handler or middleware returns: success, or an error that the application's error
// handler turns into the answer. An HttpError carries its own status code (and, by default,
// the code's standard reason phrase as text); any other error is answered 500 with its text.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::core::server::web {

// The standard reason phrase of an HTTP status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int code);

// An error value that names its HTTP status.
class HttpError {
 public:
  explicit HttpError(int code) : code_(code), message_(StatusText(code)) {}
  HttpError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// Success, or the failure of a handler: an HTTP status code and the text to answer with.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(HttpError e) : failure_(Failure{e.Code(), e.Message(), std::nullopt}) {}  // NOLINT
  Status(const Error& e) : failure_(Failure{500, e.Text(), e}) {}                  // NOLINT
  Status(const vexa::Status& s) {                                                  // NOLINT
    if (!s.ok()) failure_ = Failure{500, s.error().Text(), s.error()};
  }

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  // 200 on success, else the HTTP error's code or 500.
  int Code() const { return failure_ ? failure_->code : 200; }
  // The text to answer with ("" on success).
  const std::string& Message() const {
    static const std::string empty;
    return failure_ ? failure_->message : empty;
  }
  // The error value when the failure came from one (not from an HttpError).
  const Error* Cause() const { return failure_ && failure_->cause ? &*failure_->cause : nullptr; }

 private:
  struct Failure {
    int code;
    std::string message;
    std::optional<Error> cause;
  };
  std::optional<Failure> failure_;
};

inline Status Ok() {
  return {};
}

}  // namespace vexa::core::server::web
