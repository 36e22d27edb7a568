#pragma once
// Readers of system statistics from /proc.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexa::base {

struct VirtualMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// Total and available memory of the machine (`meminfo` is the file to read, for tests).
Result<VirtualMemory> ReadVirtualMemory(const std::string& meminfo = "/proc/meminfo");

// Ids of the running processes (`proc` is the directory to list, for tests).
Result<std::vector<int>> ListProcessIds(const std::string& proc = "/proc");

}  // namespace vexa::base
