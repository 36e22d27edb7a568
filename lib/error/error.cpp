/*
 * Builds Error values as shared immutable nodes: Wrap and WrapText make a new node of kind kOther
 * that points at a copy of the cause, Errno maps an errno value to a kind and a lower-cased
 * message, and Is walks the cause chain.
 */
#include "error/error.h"

#include <cerrno>
#include <cstring>

namespace vexa {

Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), kind, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return WrapText(std::move(text), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  // The wrapper's own kind is kOther; Is still finds the cause's kind by following Cause.
  return Error(std::make_shared<const Node>(
      Node{std::move(text), ErrorKind::kOther, std::make_shared<const Error>(cause)}));
}

Error Error::Errno(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::kOther;
  // EACCES and EPERM both map to kPermission; any other errno stays kOther.
  switch (err) {
    case ENOENT: kind = ErrorKind::kNotFound; break;
    case EEXIST: kind = ErrorKind::kExists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::kPermission; break;
    case ETIMEDOUT: kind = ErrorKind::kTimeout; break;
    case ECANCELED: kind = ErrorKind::kCancelled; break;
    case EINVAL: kind = ErrorKind::kInvalid; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(op);
  text.append(": ").append(msg);
  // Go-style messages are lower case ("no such file or directory").
  if (auto pos = text.size() - std::strlen(msg); pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z')
    text[pos] = static_cast<char>(text[pos] - 'A' + 'a');
  return Error(std::move(text), kind);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause())
    if (e->Kind() == kind) return true;
  return false;
}

}  // namespace vexa
