#include "core/server/server.h"

namespace vexa::core::server {

void to_json(json::Value& j, const Server& s) {
  j = json::Value::object();
  json::Put(j, "listen", s.listen);
  json::PutOmitEmpty(j, "read_timeout", s.read_timeout);
  json::PutOmitEmpty(j, "write_timeout", s.write_timeout);
  json::PutOmitEmpty(j, "idle_timeout", s.idle_timeout);
  json::PutOmitEmpty(j, "connlimit", s.connlimit);
  json::PutOmitEmpty(j, "allow_origin", s.allow_origin);
  json::PutOmitEmpty(j, "server_tokens", s.server_tokens);
  json::PutOmitEmpty(j, "serve", s.serve);
  json::PutOmitEmpty(j, "crt_enable", s.crt_enable);
  json::PutOmitEmpty(j, "crt_chain", s.crt_chain);
  json::PutOmitEmpty(j, "crt_key", s.crt_key);
  json::PutOmitEmpty(j, "external_name", s.external_name);
}

void from_json(const json::Value& j, Server& s) {
  json::RequireObject(j);
  json::Get(j, "listen", s.listen);
  json::Get(j, "read_timeout", s.read_timeout);
  json::Get(j, "write_timeout", s.write_timeout);
  json::Get(j, "idle_timeout", s.idle_timeout);
  json::Get(j, "connlimit", s.connlimit);
  json::Get(j, "allow_origin", s.allow_origin);
  json::Get(j, "server_tokens", s.server_tokens);
  json::Get(j, "serve", s.serve);
  json::Get(j, "crt_enable", s.crt_enable);
  json::Get(j, "crt_chain", s.crt_chain);
  json::Get(j, "crt_key", s.crt_key);
  json::Get(j, "external_name", s.external_name);
}

}  // namespace vexa::core::server
