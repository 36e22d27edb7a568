#pragma once
// The process's open-file limit and the part of it the HTTP servers may fill with connections.
// Viewers' sockets, archive files being sent, the channels' archive writes, configuration saves
// and the sources all draw on one limit; a server past its share refuses new connections (503)
// instead of taking the descriptors the rest of the service needs.
//
// Threads: ProcessOpenFiles may be called from any thread; the limit is raised once.

#include <cstddef>
#include <cstdint>

namespace vexa::core::server {

struct OpenFileBudget {
  uint64_t limit = 0;     // the soft limit in force
  uint64_t before = 0;    // the soft limit the process started with
  uint64_t reserve = 0;   // descriptors kept for everything but connections
  size_t per_server = 0;  // connections each of the two servers may hold
};

// The figures for a soft limit. The reserve is an eighth of the limit, at least 256. What is
// left goes to the two servers in three equal parts, one each and one more for the viewers:
// a viewer's connection may hold an archive file besides its socket.
OpenFileBudget BudgetFor(uint64_t limit);

// Raises the soft open-file limit as far as the hard limit allows (once per process), logs the
// figures once and returns them.
const OpenFileBudget& ProcessOpenFiles();

// The connection limit of a server: `configured` (the default when 0) within the budget.
size_t EffectiveConnLimit(int64_t configured, const OpenFileBudget& budget);

}  // namespace vexa::core::server
