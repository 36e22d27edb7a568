#pragma once
// JSON bodies through the service's codec: decoding a request body into a record (content type
// checked: 422 for a type that is not JSON, 500 with the decoder's text for a bad body) and
// answering with a record's compact JSON form.

#include <string_view>

#include "base/json.h"
#include "core/server/web/ctx.h"

namespace vexa::core::server::web {

template <class T>
Status ParseJson(const Ctx& c, T& out) {
  return c.BodyParser([&out](std::string_view body) { return json::Decode(body, out); });
}

template <class T>
Status SendJson(Ctx& c, const T& record) {
  return c.Json(json::EncodeCompact(record));
}

}  // namespace vexa::core::server::web
