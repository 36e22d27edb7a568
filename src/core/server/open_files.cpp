/*
 * Reads the process's open-file limit, raises the soft limit toward the hard limit capped by the
 * kernel's per-process maximum, and splits the result into a reserve and per-server connection
 * shares. ProcessOpenFiles does this once and caches it, and EffectiveConnLimit clamps a
 * configured limit to the share.
 */
#include "core/server/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "core/server/server.h"

namespace vexa::core::server {

namespace {

// A limit below 2048 keeps 256, since limit / 8 would be smaller.
constexpr uint64_t kMinReserve = 256;
// Connections a server is never refused below, however low the limit.
constexpr size_t kMinPerServer = 16;

// The most the kernel lets any process open (an infinite hard limit still stops there).
uint64_t KernelMax() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  // A missing file or a zero reading falls back to the fixed ceiling below.
  if (in >> n && n > 0) return n;
  return 1048576;
}

OpenFileBudget RaiseAndMeasure() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Printf("Open files: cannot read the limit: {}", std::strerror(errno));
    return BudgetFor(1024);
  }
  const uint64_t before = lim.rlim_cur;
  uint64_t target =
      lim.rlim_max == RLIM_INFINITY ? KernelMax() : std::min<uint64_t>(lim.rlim_max, KernelMax());
  // An infinite soft limit is left as it is; a failed raise keeps the old figures and is only
  // logged.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    } else {
      log::Printf("Open files: cannot raise the limit from {} to {}: {}", before, target,
                  std::strerror(errno));
    }
  }
  uint64_t limit = lim.rlim_cur == RLIM_INFINITY ? KernelMax() : lim.rlim_cur;
  OpenFileBudget b = BudgetFor(limit);
  b.before = before;
  return b;
}

}  // namespace

OpenFileBudget BudgetFor(uint64_t limit) {
  OpenFileBudget b;
  b.limit = limit;
  b.before = limit;
  b.reserve = std::max(kMinReserve, limit / 8);
  uint64_t left = limit > b.reserve ? limit - b.reserve : 0;
  // Example: limit 4096 gives reserve 512, 3584 left, per_server 1194 after truncating division.
  b.per_server = std::max<size_t>(kMinPerServer, static_cast<size_t>(left / 3));
  return b;
}

const OpenFileBudget& ProcessOpenFiles() {
  // A function-local static is initialised once, thread-safely by the language, so the raise and
  // the log line happen once.
  static const OpenFileBudget budget = [] {
    OpenFileBudget b = RaiseAndMeasure();
    std::string raised = b.limit != b.before ? fmt::format(" (raised from {})", b.before) : std::string();
    log::Printf(
        "Open files: limit {}{}, {} kept for archives, configuration saves and sources; each HTTP server "
        "serves at most {} connections",
        b.limit, raised, b.reserve, b.per_server);
    return b;
  }();
  return budget;
}

size_t EffectiveConnLimit(int64_t configured, const OpenFileBudget& budget) {
  size_t wanted = static_cast<size_t>(configured > 0 ? configured : kDefaultConnLimit);
  return std::min(wanted, budget.per_server);
}

}  // namespace vexa::core::server
