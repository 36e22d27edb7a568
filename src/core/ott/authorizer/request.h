#pragma once
// One authorization question: who asks for which channel group, from where, and with what.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/ott/authorizer/net.h"

namespace vexa::core::ott::authorizer {

struct Request {
  // The viewer's address. An IPv4 viewer on a dual-stack listener should be given as IPv4
  // (Addr::Unmap), so that IPv4 rules match it and the token names it as the viewer knows it.
  Addr ip;
  std::chrono::system_clock::time_point date;  // when the request arrived
  uint32_t session_id = 0;                     // the session the request just opened
  std::string path;                            // the request path
  std::string user_agent;                      // the User-Agent header, possibly empty
  std::string origin;                          // "scheme://host" of the request, possibly empty
  std::string query;                           // the raw query string, without "?"
};

}  // namespace vexa::core::ott::authorizer
