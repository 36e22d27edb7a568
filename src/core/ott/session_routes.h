#pragma once
// The session listings on the api server: GET /api/ott/sessions (one entry per session, JSON
// null when there is none) and GET /api/ott/sessions/status (session counts per channel
// group), both for administrators only. The handlers hold the table for reading only.

#include <memory>

#include "base/json.h"
#include "core/ott/session.h"
#include "core/server/web/app.h"

namespace vexa::core::ott {

void RegisterSessionRoutes(server::web::App& app, std::shared_ptr<const SessionTable> sessions);

// Keys "ip", "name", "start", "status".
void to_json(json::Value& j, const SessionInfo& r);
// Key "connections".
void to_json(json::Value& j, const SessionStatus& r);
// Key "sessions", omitted when empty.
void to_json(json::Value& j, const SessionStatusResponse& r);

}  // namespace vexa::core::ott
