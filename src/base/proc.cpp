/*
 * Reads /proc-style text: memory totals from a meminfo file, and process ids as the numeric entry
 * names of a directory.
 */
#include "base/proc.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace vexa::base {

Result<VirtualMemory> ReadVirtualMemory(const std::string& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return Error::Errno("open " + meminfo, errno);
  // Lines read "MemTotal:       16318156 kB".
  std::map<std::string, std::uint64_t> kb;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t value = 0;
    // Lines without a key ending in a colon followed by a number are skipped; a repeated key keeps
    // its last value.
    if (!(fields >> key >> value) || key.empty() || key.back() != ':') continue;
    key.pop_back();
    kb[key] = value;
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end()) return Error(meminfo + ": no MemTotal", ErrorKind::kInvalid);
  VirtualMemory vm;
  // meminfo gives kB; 2048 kB becomes 2097152 bytes.
  vm.total = total->second * 1024;
  if (auto avail = kb.find("MemAvailable"); avail != kb.end()) {
    vm.available = avail->second * 1024;
  } else {
    // Kernels before 3.14 have no estimate of their own.
    vm.available = (kb["MemFree"] + kb["Buffers"] + kb["Cached"]) * 1024;
  }
  return vm;
}

Result<std::vector<int>> ListProcessIds(const std::string& proc) {
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) return Error::Errno("open " + proc, errno);
  std::vector<int> pids;
  // errno is cleared before each readdir so that a null result with errno still 0 means the end of
  // the listing, not a failure.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names made wholly of digits and above zero count, so ".", "self" and "3x" are skipped.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return Error::Errno("readdir " + proc, err);
  return pids;
}

}  // namespace vexa::base
