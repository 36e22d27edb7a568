/*
 * Reads and writes an authorizer record as JSON: its ip rules, secure token key, backend URLs and
 * default action. Backend entries are kept as parsed URI references. Writing leaves out empty
 * fields and an allow default, so a record that is read and written back stays as compact as the
 * input.
 */
#include "core/ott/authorizer/auth.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

namespace vexa::core::ott::authorizer {

Result<BackendItem> ParseBackendItem(std::string_view text) {
  // Accepts relative references as well as absolute URIs. The error message quotes the refused
  // text.
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Error(fmt::format("parse \"{}\": {}", text, r.error().message()), ErrorKind::kInvalid);
  return BackendItem{boost::urls::url(*r)};
}

void to_json(json::Value& j, const BackendItem& b) {
  j = std::string(b.url.buffer());
}

void from_json(const json::Value& j, BackendItem& b) {
  if (!j.is_string()) json::detail::ThrowType(j, {}, "string");
  Result<BackendItem> r = ParseBackendItem(j.get_ref<const std::string&>());
  if (!r.ok()) throw json::ValueError(&j, r.error().Text());
  b = std::move(*r);
}

void to_json(json::Value& j, const Auth& a) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "ip", a.ip);
  json::PutOmitEmpty(j, "securetoken", a.securetoken);
  json::PutOmitEmpty(j, "backend", a.backend);
  // Allow is the default, so only deny or pass gets written.
  if (a.default_action != Action::allow) json::Put(j, "default", a.default_action);
}

void from_json(const json::Value& j, Auth& a) {
  json::RequireObject(j);
  // The list decoder turns a null entry into a default rule, which would read as "allow any":
  // refuse it as the malformed rule it is.
  if (auto it = j.find("ip"); it != j.end() && it->is_array()) {
    for (const json::Value& rule : *it) {
      if (rule.is_null()) throw json::ValueError(&rule, "ip: invalid format");
    }
  }
  json::Get(j, "ip", a.ip);
  json::Get(j, "securetoken", a.securetoken);
  json::Get(j, "backend", a.backend);
  json::Get(j, "default", a.default_action);
}

}  // namespace vexa::core::ott::authorizer
