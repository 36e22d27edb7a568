#pragma once
// The service's figures as Prometheus text, gathered at scrape time from the snapshot each
// component hands out (receivers, running channels and their archives, the api and ott servers,
// the viewer sessions, the block pool) and from /proc for the process. Nothing here counts on
// its own; a scrape takes only the locks the components' snapshot accessors take.
//
// Labels carry configured ids only (receiver and channel ids, channel groups, server names),
// never a session id or a client address, so the number of series stays bounded.
//
// Threads: any thread; each scrape works on its own copies.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/ott/manager.h"
#include "core/server/manager.h"
#include "core/server/web/app.h"

namespace vexa::core::metrics {

// The content type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// What a scrape reads; either manager may be null (its metrics are left out).
struct Sources {
  std::shared_ptr<ott::Manager> ott;
  std::shared_ptr<server::Manager> servers;
};

// Process figures read from /proc (tests pass another directory).
struct ProcessFigures {
  double resident_bytes = 0;
  double open_files = 0;
  double start_time_seconds = 0;  // Unix time
};
ProcessFigures ReadProcessFigures(const std::string& proc = "/proc");

// The allocator's heap over all its arenas: what is handed out (big blocks mapped on their own
// included) and what it holds free. glibc's mallinfo2 sees the main arena only, so the figures
// come from the totals at the end of malloc_info's report.
struct HeapFigures {
  double in_use_bytes = 0;
  double free_bytes = 0;
  double arenas = 0;  // the main arena and the threads' arenas
};
// The totals of a malloc_info report; zeros when it has none.
HeapFigures ParseMallocInfo(std::string_view report);
HeapFigures ReadHeapFigures();

// The whole scrape at `now`.
std::string Collect(const Sources& sources, std::chrono::system_clock::time_point now);

// GET /metrics for the observer and admin roles (401/403 as every api route), answered with
// kContentType. Registered after the authentication middleware. The route keeps the managers
// weakly: a manager gone by the time of a scrape is left out.
void RegisterRoutes(server::web::App& app, Sources sources);

}  // namespace vexa::core::metrics
