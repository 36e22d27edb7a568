#include "receiver/file/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "receiver/testing/fakes.h"

namespace vexa::receiver::file {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using base::testing::LogCapture;

using base::testing::WaitFor;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vexa_file_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string data(bytes, '\x47');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct ClientRun {
  std::shared_ptr<testing::DemuxLog> demux = std::make_shared<testing::DemuxLog>();
  std::shared_ptr<stream::OutputWriter> output = std::make_shared<stream::OutputWriter>();
  std::unique_ptr<Client> client;
  std::stop_source stop;
  std::thread task;
  ClientRun(const fs::path& path, std::chrono::nanoseconds retry) {
    client = std::make_unique<Client>("rid", path.string(), "movie", output,
                                      testing::FakeDemuxerFactory(demux), retry);
    task = std::thread([this] { client->MainLoop(stop.get_token()); });
  }
  void Stop() {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  ~ClientRun() { Stop(); }
};

TEST(FileClient, PlaysTheFileInALoopWithoutLogging) {
  LogCapture logs;
  TempDir dir;
  WriteFile(dir / "a.ts", 40000);  // one full read and one short read per pass
  ClientRun run(dir / "a.ts", 5s);
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 10 * 40000; }));
  run.Stop();
  EXPECT_EQ(logs.All(), "");
  EXPECT_TRUE(run.demux->use_delay);
  EXPECT_EQ(run.demux->demuxers, 1) << "one demuxer for the whole run";
  EXPECT_EQ(run.output->ReadTotalBytes.load(), run.demux->bytes.load());
  std::lock_guard lock(run.demux->mu);
  for (size_t i = 0; i + 1 < run.demux->batches.size(); i += 2) {
    EXPECT_EQ(run.demux->batches[i], 32768u);
    EXPECT_EQ(run.demux->batches[i + 1], 40000u - 32768u);
  }
}

TEST(FileClient, MissingFileIsRetriedUntilItAppears) {
  LogCapture logs;
  TempDir dir;
  const auto path = dir / "later.ts";
  ClientRun run(path, 50ms);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("file receiver: open " + path.string()) >= 2; }));
  EXPECT_THAT(logs.All(), HasSubstr("no such file or directory"));
  EXPECT_EQ(run.demux->bytes, 0u);
  WriteFile(path, 1000);
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 3000; }));
}

TEST(FileClient, EmptyFileIsNotReopenedInABusyLoop) {
  LogCapture logs;
  TempDir dir;
  WriteFile(dir / "empty.ts", 0);
  ClientRun run(dir / "empty.ts", 30s);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("file is empty") >= 1; }));
  std::this_thread::sleep_for(100ms);
  run.Stop();  // ends the 30-second wait at once
  EXPECT_EQ(logs.Count("file is empty"), 1u);
}

}  // namespace
}  // namespace vexa::receiver::file
