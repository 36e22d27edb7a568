#pragma once
// One of the two HTTP servers ("api" or "ott"). The public members are the server's settings as
// the configuration file keeps them under "servers"; listeners and web applications join them
// once the server runs.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vexa::core::server {

class Server {
 public:
  std::string listen;                     // host:port; empty host = all interfaces, port 0 = any
  int64_t read_timeout = 0;               // seconds to read a whole request; 0 = 10
  int64_t write_timeout = 0;              // seconds to write a response; 0 = 10
  int64_t idle_timeout = 0;               // keep-alive idle limit and shutdown grace; 0 = 10
  int64_t connlimit = 0;                  // concurrent connections; 0 = 5000
  std::vector<std::string> allow_origin;  // cross-origin allowed origins
  std::string server_tokens;              // kept and shown, no effect
  std::string serve;                      // the server's role: "api" or "ott"
  bool crt_enable = false;                // serve TLS
  std::string crt_chain;                  // PEM certificate chain path
  std::string crt_key;                    // PEM private key path
  std::string external_name;              // public host[:port], without scheme or trailing "/"

  // Not started yet: nothing to do. The running server replaces these.
  void Start() {}
  void Stop() {}
};

// Keys in the order above; all but "listen" are omitted when empty.
void to_json(json::Value& j, const Server& s);
void from_json(const json::Value& j, Server& s);

}  // namespace vexa::core::server
