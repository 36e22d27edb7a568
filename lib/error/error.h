#pragma once
// Error values. An Error carries its full text and, when it wraps another error, that cause,
// so a caller can still ask what went wrong underneath (Is(ErrorKind::kNotFound), ...).
// Errors are cheap to copy (shared, immutable). No exceptions cross module boundaries on the
// media path: functions return Result<T>.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vexa {

enum class ErrorKind {
  kOther,
  kEof,         // end of input
  kNotFound,    // a file, key or record that does not exist
  kExists,      // already exists
  kPermission,  // access denied
  kCancelled,   // the operation's stop token was triggered
  kTimeout,     // a time limit ran out
  kInvalid,     // malformed input
};

class Error {
 public:
  // A leaf error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther);

  // "prefix: <cause text>", keeping the cause reachable.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is given (the cause's text already placed inside it), still
  // keeping the cause reachable.
  static Error WrapText(std::string text, const Error& cause);
  // "op: strerror(err)" with the kind derived from errno (ENOENT -> kNotFound, ...).
  static Error Errno(std::string_view op, int err);

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  ErrorKind Kind() const { return node_->kind; }
  // The wrapped error, or nullptr for a leaf.
  const Error* Cause() const { return node_->cause.get(); }
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::kOther;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() {
  return {};
}

}  // namespace vexa
