// The vexa command: help, version, the setup commands, or the service itself with the given
// configuration file.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "cli/commands.h"
#include "core/app/run.h"

namespace {

void Out(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The service's threads share as many heap arenas as the machine has cores (at least two),
// unless MALLOC_ARENA_MAX says otherwise. glibc's default, eight per core, gives most of the
// service's threads an arena of their own; over days of channel and viewer churn their partly
// used pages, which no trim can give back, made resident memory creep up.
void LimitHeapArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, cores)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexa;
  const std::string program = argc > 0 ? argv[0] : "vexa";
  const std::string arg = argc > 1 ? argv[1] : "";

  if (arg.empty() || arg == "-h" || arg == "help" || arg == "--help") {
    Out(base::HelpText(program));
    return 0;
  }
  if (arg == "-v" || arg == "version" || arg == "--version") {
    Out(base::VersionLine());
    return 0;
  }
  if (arg == "init") return cli::AppInit();
  if (arg == "reset-password") return cli::ResetPassword();
  if (arg[0] == '-') {
    Out(base::UnknownArgumentText(arg, program));
    return 1;
  }
  LimitHeapArenas();
  if (Status s = core::app::RunService(arg); !s.ok()) {
    log::Print(s.error().Text());
    return 1;
  }
  return 0;
}
