#include "receiver/file/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "receiver/testing/fakes.h"
#include "transport/mpegts/demuxer_test_util.h"
#include "transport/timing/stage.h"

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

TEST(FileClient, AFileThatGoesAwayIsDownOnceAndUpOnceWhenItIsBack) {
  using base::events::Kind;
  LogCapture logs;
  TempDir dir;
  const auto path = dir / "a.ts";
  WriteFile(path, 40000);
  ClientRun run(path, 20ms);
  const auto events = testing::EventLog::Of(*run.output);
  // Many passes over a looping file: starting over is no change of the source.
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= 5 * 40000; }));
  EXPECT_TRUE(events->Entries().empty());

  // Gone: the pass in progress ends, every reopen fails, and the source is down only once.
  fs::remove(path);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("file receiver: open " + path.string()) >= 3; })) << logs.All();
  ASSERT_EQ(events->Kinds(), std::vector<Kind>{Kind::kSourceDown});
  EXPECT_THAT(events->Entries()[0].details, HasSubstr("open " + path.string()));
  EXPECT_THAT(events->Entries()[0].details, HasSubstr("no such file or directory"));

  // Back, whole at once: up at its first bytes, and no more events while it loops again.
  WriteFile(dir / "next.ts", 40000);
  fs::rename(dir / "next.ts", path);
  const uint64_t before = run.demux->bytes;
  ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= before + 5 * 40000; }));
  run.Stop();
  const auto entries = events->Entries();
  ASSERT_EQ(events->Kinds(), (std::vector<Kind>{Kind::kSourceDown, Kind::kSourceUp}));
  EXPECT_EQ(entries[1].details, "32768 bytes received");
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

TEST(FileClient, StopWakesAReadThatWaitsOnAPipe) {
  struct Case {
    const char* what;
    size_t written;  // bytes a writer puts into the pipe before going silent; 0: no writer
  } cases[] = {
      {"a writer gone silent", 5000},
      {"no writer yet", 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    TempDir dir;
    const auto path = dir / "pipe.ts";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened read-write so that its open does not wait for a reader; it stays open and silent.
    const int writer = c.written > 0 ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (c.written > 0) {
      ASSERT_GE(writer, 0);
      const std::string data(c.written, '\x47');
      ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ClientRun run(path, 30s);
    if (c.written > 0) {
      ASSERT_TRUE(WaitFor([&] { return run.demux->bytes >= c.written; })) << c.what;
    } else {
      ASSERT_TRUE(WaitFor([&] { return logs.Has("file is empty"); })) << c.what << "\n" << logs.All();
    }
    // The reader waits for data; a stop must end it without any help from the writer.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      run.Stop();
      stopped = true;
    });
    const bool prompt = WaitFor([&] { return stopped.load(); }, 10s);
    // A reader the stop did not wake is set free by writers that come and go.
    if (writer >= 0) close(writer);
    while (!stopped) {
      const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) close(w);
      std::this_thread::sleep_for(10ms);
    }
    stopper.join();
    EXPECT_TRUE(prompt) << c.what << ": the stop did not wake the read";
    if (c.written > 0) {
      EXPECT_EQ(logs.All(), "") << c.what;
    }
    EXPECT_EQ(run.demux->bytes.load(), c.written) << c.what;
  }
}

// Pacing on a clock that moves only when the pacer waits, so that what a run waited for can be
// compared with the media time it wrote, whatever the machine's load. At every wait it notes
// the total waited and the media time written by then.
class FakePacing final : public transport::timing::PacingClock {
 public:
  explicit FakePacing(std::function<std::chrono::nanoseconds()> written) : written_(std::move(written)) {}
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    const auto written = written_();
    std::lock_guard lock(mu_);
    now_ += d;
    slept_ += d;
    points_.push_back({slept_, written});
    return true;
  }
  std::chrono::nanoseconds Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  struct Point {
    std::chrono::nanoseconds slept, written;
  };
  std::vector<Point> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  std::function<std::chrono::nanoseconds()> written_;
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1000)};
  std::chrono::nanoseconds slept_{0};
  std::vector<Point> points_;
};

TEST(FileClient, AudioOnlyFileIsPacedToRealTime) {
  // Six seconds of AAC in a transport stream with no video at all.
  TempDir dir;
  {
    transport::mpegts::testing::TsBuilder b;
    b.Pat({{1, 4096}});
    b.Pmt(4096, 1, {{0x0F, 257}});
    for (int i = 0; i < 282; ++i)
      b.Pes(257, 0xC0, 90000 + int64_t{i} * 1920, {}, std::vector<uint8_t>(300, 0x21));
    std::ofstream out(dir / "radio.ts", std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.out.data()), static_cast<std::streamsize>(b.out.size()));
  }
  LogCapture logs;  // the jump back at every new pass over the file is logged
  auto sink = std::make_shared<testing::RecordingSink>();
  FakePacing pacing([&] {
    int64_t ticks = 0;
    for (const auto& f : sink->Frames()) ticks += f.duration;
    return std::chrono::nanoseconds(ticks * 100000 / 9);
  });
  auto output = std::make_shared<stream::OutputWriter>(sink);
  Client client("rid", (dir / "radio.ts").string(), "radio", output, input::MpegtsDemuxerFactory(pacing), 5s);
  std::stop_source stop;
  std::thread task([&] { client.MainLoop(stop.get_token()); });
  // The file loops; after a few passes the waits add up to seconds of media time.
  const bool paced = WaitFor([&] { return pacing.Slept() >= 15s; });
  stop.request_stop();
  task.join();
  ASSERT_TRUE(paced) << "waited only " << pacing.Slept().count() << " ns";
  // At every wait, the time waited so far is the media time written so far (less the 10 ms the
  // first wait takes as spent): the output never runs ahead of real time, and waits in short
  // steps.
  const auto points = pacing.Points();
  ASSERT_GT(points.size(), 100u);
  for (size_t i = 0; i < points.size(); ++i) {
    const auto ahead = points[i].written - points[i].slept - 10ms;
    EXPECT_LT(std::chrono::abs(ahead), 1ms) << "wait " << i;
    if (i > 0) {
      EXPECT_LE(points[i].slept - points[i - 1].slept, transport::timing::kAudioPacingStep + 25ms) << i;
    }
  }
}

}  // namespace
}  // namespace vexa::receiver::file
