/*
 * Checks the /proc readers against this machine and against files written into a temporary
 * directory. The cases are both meminfo forms, an unparsable file, missing paths, and a listing
 * with numeric and non-numeric entries.
 */
#include "base/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vexa::base {
namespace {

namespace fs = std::filesystem;

TEST(Proc, ReadsThisMachine) {
  Result<VirtualMemory> vm = ReadVirtualMemory();
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  EXPECT_GT(vm->total, 0u);
  EXPECT_LE(vm->available, vm->total);
  Result<std::vector<int>> pids = ListProcessIds();
  ASSERT_TRUE(pids.ok()) << pids.error().Text();
  EXPECT_NE(std::find(pids->begin(), pids->end(), getpid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), 1), pids->end());
}

TEST(Proc, MeminfoForms) {
  std::string tmpl = (fs::temp_directory_path() / "vexa-proc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::string path = (dir / "meminfo").string();
  std::ofstream(path) << "MemTotal:       2048 kB\nMemFree:        100 kB\nMemAvailable:   1024 kB\n";
  Result<VirtualMemory> vm = ReadVirtualMemory(path);
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->total, 2048u * 1024);
  EXPECT_EQ(vm->available, 1024u * 1024);
  // Without the kernel's own estimate: free + buffers + cached.
  std::ofstream(path) << "MemTotal: 4096 kB\nMemFree: 1 kB\nBuffers: 2 kB\nCached: 3 kB\n";
  // Each ofstream truncates and rewrites the file; without MemAvailable the sum is 1 + 2 + 3 = 6
  // kB.
  vm = ReadVirtualMemory(path);
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->available, 6u * 1024);
  std::ofstream(path) << "garbage\n";
  // With no MemTotal line the read is an error.
  EXPECT_FALSE(ReadVirtualMemory(path).ok());
  EXPECT_FALSE(ReadVirtualMemory((dir / "none").string()).ok());
  // A process directory listing keeps only numeric names.
  fs::create_directory(dir / "12");
  fs::create_directory(dir / "self");
  fs::create_directory(dir / "3x");
  // The temporary directory also holds the meminfo file, which, like self and 3x, is not numeric,
  // so only 12 is listed.
  Result<std::vector<int>> pids = ListProcessIds(dir.string());
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(*pids, std::vector<int>{12});
  EXPECT_FALSE(ListProcessIds((dir / "none").string()).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::base
