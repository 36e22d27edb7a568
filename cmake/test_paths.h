// Force-included into every module test. The source tree is found at run time (from the
// environment ctest sets, or by walking up from the test binary), not baked in as an absolute
// path, so test objects are the same in every checkout and compiler caches can share them.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace vexa_test_paths {

inline const char* SourceDir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("VEXA_SOURCE_DIR"); env != nullptr && *env != '\0') return std::string(env);
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
    struct stat st;
    while (!path.empty()) {
      auto slash = path.rfind('/');
      if (slash == std::string::npos) break;
      path.resize(slash);
      std::string probe = (path.empty() ? std::string("") : path) + "/testdata/h264_aac.ts";
      if (::stat(probe.c_str(), &st) == 0) return path;
    }
    return std::string(".");
  }();
  return dir.c_str();
}

}  // namespace vexa_test_paths
