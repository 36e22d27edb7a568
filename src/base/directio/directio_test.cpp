/*
 * Tests the writer against real files in a temporary directory. The tests check byte-exact content
 * across several chunking plans, refusal of a descriptor without O_DIRECT, rounding of the buffer
 * size, and the sticky write error. Files are opened with O_DIRECT, so the temporary directory
 * must be on a filesystem that accepts it, or the open assertions fail.
 */
#include "base/directio/directio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vexa::base::directio {
namespace {

namespace fs = std::filesystem;

class DirectIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after the process id keeps concurrent runs of the test binary apart.
    dir_ = fs::temp_directory_path() / ("directio_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(DirectIOTest, WritesExactBytesWhateverTheChunking) {
  // A fixed seed makes the data, and so any failure, reproducible.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300000);
  for (auto& b : data) b = uint8_t(rng());
  // Chunk sizes: packet-sized, unaligned, larger than the buffer, and an aligned run that takes
  // the direct path.
  const std::vector<std::vector<size_t>> plans = {
      {188}, {1}, {65536}, {70000, 3, 100000}, {512 * 200}, {4096, 1000, 65536 * 2 + 17}};
  int round = 0;
  for (const auto& plan : plans) {
    fs::path p = dir_ / ("f" + std::to_string(round++));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_DIRECT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    Result<std::unique_ptr<DirectIO>> w = DirectIO::NewSize(fd, 65536);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    size_t off = 0;
    size_t i = 0;
    while (off < data.size()) {
      // Chunk sizes cycle through the plan and the last chunk is cut to what is left; e.g. {70000,
      // 3, 100000} writes 70000, 3, 100000, 70000, 3, then 59994 to reach 300000.
      size_t n = std::min(plan[i++ % plan.size()], data.size() - off);
      WriteResult r = (*w)->Write(std::span<const uint8_t>(data.data() + off, n));
      ASSERT_FALSE(r.error.has_value()) << r.error->Text();
      ASSERT_EQ(r.count, int64_t(n));
      off += n;
    }
    EXPECT_LE((*w)->Buffered(), size_t(65536));
    EXPECT_EQ((*w)->Available() + (*w)->Buffered(), size_t(65536));
    // Close writes the unaligned tail with direct I/O off; only after it is the file compared.
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_EQ(Read(p), std::string(data.begin(), data.end())) << "plan " << round - 1;
  }
}

TEST_F(DirectIOTest, RefusesDescriptorWithoutDirectIOAndRoundsSize) {
  fs::path p = dir_ / "plain";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  Result<std::unique_ptr<DirectIO>> w = DirectIO::NewSize(fd, 65536);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "O_DIRECT flag is absent");
  ::close(fd);

  struct Case {
    size_t asked, got;
  };
  // 100 and 0 rise to the 8192 minimum, 10000 rounds down to 9728 (19 × 512), and 65536 is kept.
  // Each writer owns its dfd and closes it when d goes out of scope.
  for (Case c : {Case{100, 8192}, Case{0, 8192}, Case{10000, 9728}, Case{65536, 65536}}) {
    int dfd = ::open(p.c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(dfd, 0);
    Result<std::unique_ptr<DirectIO>> d = DirectIO::NewSize(dfd, c.asked);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->Available(), c.got) << c.asked;
  }
}

TEST_F(DirectIOTest, WriteErrorIsStickyAndReported) {
  fs::path p = dir_ / "ro";
  { std::ofstream(p) << "x"; }
  // Opening read-only succeeds, but every write on it fails, which drives the error path.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  Result<std::unique_ptr<DirectIO>> w = DirectIO::NewSize(fd, 8192);
  ASSERT_TRUE(w.ok());
  std::vector<uint8_t> data(10000, 1);
  // Starting one byte in makes the data unaligned, so Write fills the 8192-byte buffer and the
  // flush fails. That is why the count is 8192 and not 9000.
  WriteResult r = (*w)->Write(std::span<const uint8_t>(data.data() + 1, 9000));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.count, 8192);  // the bytes taken into the buffer before the failed flush
  WriteResult again = (*w)->Write(std::span<const uint8_t>(data.data(), 10));
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->Text(), r.error->Text());
  EXPECT_EQ(again.count, 0);
  // With an error stored, Close skips Flush, so it succeeds and the file keeps its original "x".
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(Read(p), "x");
}

}  // namespace
}  // namespace vexa::base::directio
