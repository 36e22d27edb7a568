#pragma once
// The pid file that keeps a second instance of a named service from starting.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::base {

// $TMPDIR (or "/tmp" when unset or empty) taken under "/", then "<service_name>.pid".
std::string PidFilePath(std::string_view service_name);

// True when the pid file names a running process. A missing file means no other instance; a
// file that cannot be read, does not hold a decimal number, or a process list that cannot be
// read is an error that must stop start-up.
Result<bool> IsAlreadyRunning(const std::string& path);

// Writes this process's id into a fresh pid file (mode 0666, whatever the umask).
Status RegisterPidFile(const std::string& path);

// Deletes the pid file, ignoring errors.
void RemovePidFile(const std::string& path);

// Parses a whole decimal integer with an optional sign, no spaces allowed.
Result<long long> ParseDecimal(std::string_view s);

}  // namespace vexa::base
