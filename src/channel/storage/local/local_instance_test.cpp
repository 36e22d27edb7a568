#include "channel/storage/local/local_instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "channel/storage/local/local_storage.h"
#include "channel/storage/local/test_media.h"

namespace vexa::channel::storage::local {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kBase = 1700000000;  // Unix seconds of the first test segment

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StringWriter : public segment::BufferedWriter {
 public:
  segment::IoResult Write(std::span<const uint8_t> d) override {
    pending.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {int64_t(d.size()), std::nullopt};
  }
  Status Flush() override {
    ++flushes;
    data += pending;
    pending.clear();
    return Ok();
  }
  std::string data, pending;
  int flushes = 0;
};

class LocalInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("local_instance_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    SetDiskSpaceThresholdMB(0);
    SetFreeSpaceFunc(nullptr);
  }
  void TearDown() override {
    SetFreeSpaceFunc(nullptr);
    SetDiskSpaceThresholdMB(0);
    fs::remove_all(dir_);
  }

  static const std::vector<std::string>& Pieces() {
    static const std::vector<std::string> pieces =
        testmedia::KeyFramePieces(std::string(VEXA_SOURCE_DIR) + "/testdata/h264_aac.ts");
    return pieces;
  }

  // A finished segment holding real transport-stream bytes.
  static std::unique_ptr<segment::Segment> MakeSegment(int i, int64_t start, milliseconds duration) {
    auto s = std::make_unique<segment::Segment>();
    const std::string& bytes = Pieces()[size_t(i) % Pieces().size()];
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    s->StartTime = system_clock::time_point(seconds(start));
    s->Duration = duration;
    return s;
  }

  std::shared_ptr<LocalInstance> Open(std::chrono::nanoseconds depth = hours(24)) {
    auto inst = std::make_shared<LocalInstance>(dir_.string(), depth);
    Status st = inst->Init();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return inst;
  }

  fs::path dir_;
  base::testing::LogCapture logs_capture_;
};

TEST_F(LocalInstanceTest, SavesFilesAndIndexAndContinuesAfterRestart) {
  ASSERT_GE(Pieces().size(), 4u);
  {
    auto inst = Open();
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 6, milliseconds(6006))).ok());
    EXPECT_EQ(inst->Sequence(), 4);
    EXPECT_TRUE(fs::exists(dir_ / "1700000000-6006.ts"));
    EXPECT_EQ(ReadAll(dir_ / "1700000000-6006.ts"), Pieces()[0]);
    EXPECT_EQ(
        (fs::status(dir_ / "1700000006-6006.ts").permissions() & fs::perms::all),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::string index = ReadAll(dir_ / "index.json");
    EXPECT_EQ(index.rfind("{\"Sequence\":4,", 0), 0u) << index;
    EXPECT_EQ(index.back(), '\n');
    inst->Stop();
    EXPECT_FALSE(inst->Active());
  }
  auto again = Open();
  EXPECT_EQ(again->Sequence(), 4);
  EXPECT_EQ(again->TotalDuration(), milliseconds(4 * 6006));
  // Segments stored before the restart still load, byte for byte, and ffprobe reads them.
  for (int64_t seq = 0; seq < 4; ++seq) {
    Result<std::shared_ptr<segment::Sender>> f = again->Load(seq);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    StringWriter w;
    segment::IoResult r = (*f)->WriteBufferTo(w);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(w.data, Pieces()[size_t(seq)]);
    EXPECT_EQ((*f)->ContentLength(), int64_t(Pieces()[size_t(seq)].size()));
    EXPECT_TRUE((*f)->Close().ok());
  }
  EXPECT_EQ(testmedia::ProbeErrors((dir_ / "1700000012-6006.ts").string()), "");
  ASSERT_TRUE(again->Save(*MakeSegment(4, kBase + 24, milliseconds(6006))).ok());
  EXPECT_EQ(again->Sequence(), 5);
  EXPECT_EQ(again->FindSequence(system_clock::time_point(seconds(kBase + 24))), 4);
}

TEST_F(LocalInstanceTest, ListsFindsAndLoadsByNumber) {
  auto inst = Open();
  const int64_t starts[] = {kBase, kBase + 6, kBase + 12, kBase + 18};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(inst->Save(*MakeSegment(i, starts[i], milliseconds(i == 3 ? 0 : 6000))).ok());
  struct Find {
    int64_t t, want;
  };
  for (Find f :
       {Find{kBase - 100, 0}, Find{kBase, 0}, Find{kBase + 1, 1}, Find{kBase + 18, 3}, Find{kBase + 19, -1}})
    EXPECT_EQ(inst->FindSequence(system_clock::time_point(seconds(f.t))), f.want) << f.t;
  // Sub-second parts of the time do not matter.
  EXPECT_EQ(inst->FindSequence(system_clock::time_point(seconds(kBase + 6) + milliseconds(999))), 1);

  std::vector<SegmentInfo> all = inst->GetSegments(-5, 10);
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Sequence, int64_t(i));
    EXPECT_EQ(all[i].StartTime, system_clock::time_point(seconds(starts[i])));
    EXPECT_EQ(all[i].Size, int64_t(Pieces()[i].size()));
    EXPECT_EQ(all[i].Bitrate, i == 3 ? 0 : int64_t(Pieces()[i].size()) * 8000 / 6000);
  }
  EXPECT_EQ(inst->GetSegments(2, 1).size(), 1u);
  EXPECT_TRUE(inst->GetSegments(4, 3).empty());
  for (int64_t seq : {-1, 4, 100}) {
    Result<std::shared_ptr<segment::Sender>> f = inst->Load(seq);
    ASSERT_FALSE(f.ok()) << seq;
    EXPECT_TRUE(f.error().Is(ErrorKind::kNotFound)) << seq;
  }
}

// A name collision fails the save without touching the other file; the segment keeps its
// number (listed without bytes), so the numbers stay the channel's, and it never loads.
TEST_F(LocalInstanceTest, CollisionFailsAndLeavesTheOtherFileAlone) {
  auto inst = Open();
  ASSERT_TRUE(inst->Save(*MakeSegment(0, kBase, milliseconds(3000))).ok());
  { std::ofstream(dir_ / "1700000003-3000.ts") << "someone else's"; }
  Status st = inst->Save(*MakeSegment(1, kBase + 3, milliseconds(3000)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("file save: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(inst->Sequence(), 2);
  EXPECT_EQ(inst->TotalSize(), int64_t(Pieces()[0].size()));
  Result<std::shared_ptr<segment::Sender>> f = inst->Load(1);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Kind(), ErrorKind::kNotFound) << "a listed segment is not 'not stored'";
  EXPECT_EQ(ReadAll(dir_ / "1700000003-3000.ts"), "someone else's");
  inst->Stop();
  auto reopened = std::make_shared<LocalInstance>(dir_.string(), hours(1));
  ASSERT_TRUE(reopened->Init().ok());
  EXPECT_EQ(reopened->Sequence(), 2);
  EXPECT_FALSE(reopened->Load(1).ok());
  reopened->Stop();
  // Removing the archive takes its own files only.
  ASSERT_TRUE(RemoveArchive(dir_.parent_path().string(), dir_.filename().string()).ok());
  EXPECT_EQ(ReadAll(dir_ / "1700000003-3000.ts"), "someone else's");
  EXPECT_FALSE(fs::exists(dir_ / "1700000000-3000.ts"));
}

TEST_F(LocalInstanceTest, DepthTrimDeletesFilesAndKeepsDepth) {
  auto inst = Open(minutes(1));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 6, milliseconds(6000))).ok());
    if (i >= 9) {
      EXPECT_GE(inst->TotalDuration(), minutes(1));
    }
    EXPECT_LE(inst->TotalDuration(), minutes(1) + seconds(6));
  }
  index::StorageIndex idx = inst->GetIndex();
  EXPECT_EQ(idx.Items.size(), 10u);
  EXPECT_EQ(idx.FirstSequence(), 20);
  size_t ts_files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) ts_files += e.path().extension() == ".ts";
  EXPECT_EQ(ts_files, 10u);
  EXPECT_FALSE(fs::exists(dir_ / "1700000114-6000.ts"));  // number 19
  EXPECT_TRUE(fs::exists(dir_ / "1700000120-6000.ts"));   // number 20

  // Lowering the depth works the backlog off five segments per save.
  ASSERT_FALSE(inst->UpdateDuration(std::chrono::nanoseconds(0)).ok());
  EXPECT_EQ(inst->UpdateDuration(-seconds(5)).error().Text(), "invalid duration: -5s");
  ASSERT_TRUE(inst->UpdateDuration(seconds(12)).ok());
  ASSERT_TRUE(inst->Save(*MakeSegment(30, kBase + 180, milliseconds(6000))).ok());
  EXPECT_EQ(inst->GetIndex().Items.size(), 6u);
  ASSERT_TRUE(inst->Save(*MakeSegment(31, kBase + 186, milliseconds(6000))).ok());
  EXPECT_EQ(inst->GetIndex().Items.size(), 2u);
}

TEST_F(LocalInstanceTest, FreeSpaceShortfallDeletesOneOldestPerSave) {
  uint64_t free_bytes = 50ull << 20;
  SetFreeSpaceFunc([&](const std::string& d) -> Result<uint64_t> {
    EXPECT_EQ(d, dir_.string());
    return free_bytes;
  });
  auto inst = Open();
  SetDiskSpaceThresholdMB(0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 3, milliseconds(3000))).ok());
  EXPECT_EQ(inst->GetIndex().Items.size(), 3u);
  EXPECT_EQ(inst->IsDiskFull(), 0);
  // The figures the status route reads follow every save.
  auto expect_stats = [&](bool full, milliseconds duration) {
    ArchiveStats st = inst->stats();
    EXPECT_EQ(st.disk_full, full);
    EXPECT_EQ(st.duration, duration);
    EXPECT_EQ(st.size, inst->GetIndex().Size);
    EXPECT_GT(st.size, 0);
  };
  expect_stats(false, milliseconds(9000));

  SetDiskSpaceThresholdMB(100);
  EXPECT_EQ(IsEnoughDiskSpace(dir_.string()), int64_t(50) << 20);
  for (int i = 3; i < 6; ++i) {
    ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 3, milliseconds(3000))).ok());
    EXPECT_EQ(inst->IsDiskFull(), 1);
    EXPECT_EQ(inst->GetIndex().Items.size(), 3u);  // one in, one out
    expect_stats(true, milliseconds(9000));
  }
  EXPECT_EQ(inst->GetIndex().FirstSequence(), 3);
  EXPECT_FALSE(fs::exists(dir_ / "1700000000-3000.ts"));
  free_bytes = 200ull << 20;
  ASSERT_TRUE(inst->Save(*MakeSegment(6, kBase + 18, milliseconds(3000))).ok());
  EXPECT_EQ(inst->IsDiskFull(), 0);
  EXPECT_EQ(inst->GetIndex().Items.size(), 4u);
  expect_stats(false, milliseconds(12000));
  // A failed query counts as no free space.
  SetFreeSpaceFunc([](const std::string&) -> Result<uint64_t> { return Error("statfs: broken"); });
  EXPECT_EQ(IsEnoughDiskSpace(dir_.string()), int64_t(100) << 20);
}

TEST_F(LocalInstanceTest, IndexRestoreCases) {
  struct Case {
    const char* name;
    std::string index;  // contents of index.json, or "-" for no file
    bool ok;
    int64_t sequence;
  };
  const Case cases[] = {
      {"absent", "-", true, 0},
      {"empty", "", true, 0},
      {"null items", "{\"Sequence\":12,\"Size\":0,\"Duration\":0,\"Items\":null}\n", true, 12},
      {"malformed", "{\"Sequence\":", false, 0},
      {"wrong type", "{\"Sequence\":\"x\"}", false, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.index != "-") std::ofstream(dir_ / "index.json") << c.index;
    LocalInstance inst(dir_.string(), hours(1));
    Status st = inst.Init();
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text().rfind("index restore: ", 0), 0u) << st.error().Text();
      EXPECT_EQ(ReadAll(dir_ / "index.json"), c.index) << "a bad index is left for inspection";
      continue;
    }
    EXPECT_EQ(inst.Sequence(), c.sequence) << c.name;
  }
}

TEST_F(LocalInstanceTest, DropsEntriesWhoseFilesDidNotSurvive) {
  {
    auto inst = Open();
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 2, milliseconds(2000))).ok());
    ASSERT_TRUE(inst->Close().ok());
  }
  // Oldest file deleted by a trim whose index never got written; newest file cut short;
  // a stray temporary index and a partial orphan segment from an interrupted save.
  fs::remove(dir_ / "1700000000-2000.ts");
  fs::resize_file(dir_ / "1700000010-2000.ts", 188);
  std::ofstream(dir_ / "index.json.tmp") << "{\"Sequ";
  std::ofstream(dir_ / "1700000012-2000.ts") << "partial";
  auto inst = Open();
  index::StorageIndex idx = inst->GetIndex();
  ASSERT_EQ(idx.Items.size(), 4u);
  EXPECT_EQ(idx.FirstSequence(), 1);
  EXPECT_EQ(idx.Sequence, 5);
  EXPECT_EQ(idx.Items.front().StartTime, kBase + 2);
  EXPECT_EQ(inst->TotalSize(), idx.Size);
  int64_t sum = 0;
  for (const auto& item : idx.Items) sum += item.Size;
  EXPECT_EQ(idx.Size, sum);
  Result<std::shared_ptr<segment::Sender>> f = inst->Load(1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->ContentLength(), int64_t(Pieces()[1].size()));
}

TEST_F(LocalInstanceTest, LoadRemovesWhatInterruptedSavesLeft) {
  {
    auto inst = Open();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 2, milliseconds(2000))).ok());
    inst->Stop();
  }
  // A real kill in the middle of a save: the child may not write a single byte (the file size
  // limit), so the kernel kills it right after the segment file was created.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LocalInstance inst(dir_.string(), hours(1));
    if (!inst.Init().ok()) _exit(2);
    struct rlimit none = {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::setrlimit(RLIMIT_FSIZE, &none);
    (void)inst.Save(*MakeSegment(3, kBase + 6, milliseconds(2000)));
    _exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_TRUE(fs::exists(dir_ / "1700000006-2000.ts"));

  // What other interrupted saves leave: a file cut short, a complete file the index never got
  // to list, a temporary index. Files that are not segments, and directories (a nested
  // channel), are not the archive's to remove.
  const std::string& piece = Pieces()[4 % Pieces().size()];
  std::ofstream(dir_ / "1700000008-2000.ts") << piece.substr(0, 188 * 7);
  std::ofstream(dir_ / "1700000010-2000.ts") << piece;
  std::ofstream(dir_ / "index.json.tmp") << "{\"Sequ";
  std::ofstream(dir_ / "notes.txt") << "keep";
  fs::create_directories(dir_ / "hd");
  fs::create_directories(dir_ / "1700000012-2000.ts");

  logs_capture_.Clear();
  auto inst = Open();
  for (const char* gone :
       {"1700000006-2000.ts", "1700000008-2000.ts", "1700000010-2000.ts", "index.json.tmp"}) {
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
    EXPECT_NE(logs_capture_.All().find("archive " + dir_.string() + ": removed " + gone + " ("),
              std::string::npos)
        << gone << "\n"
        << logs_capture_.All();
  }
  for (const char* kept : {"notes.txt", "hd", "1700000012-2000.ts", "1700000000-2000.ts",
                           "1700000002-2000.ts", "1700000004-2000.ts", "index.json"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  // The archive itself is untouched and goes on where it was.
  EXPECT_EQ(inst->Sequence(), 3);
  EXPECT_EQ(inst->GetIndex().Items.size(), 3u);
  ASSERT_TRUE(inst->Save(*MakeSegment(3, kBase + 6, milliseconds(2000))).ok());
  EXPECT_EQ(inst->Sequence(), 4);
  // A second load finds nothing more to remove.
  inst->Stop();
  logs_capture_.Clear();
  Open();
  EXPECT_EQ(logs_capture_.All().find("removed"), std::string::npos) << logs_capture_.All();
}

// An archive whose index is gone, or empty, keeps its segment files: they may be all that is
// left of hours of recordings, not the leftovers of a save.
TEST_F(LocalInstanceTest, LoadWithoutAnIndexRemovesNoSegments) {
  for (const char* lost : {"missing", "empty"}) {
    fs::remove_all(dir_);
    {
      auto inst = Open();
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 2, milliseconds(2000))).ok());
      inst->Stop();
    }
    if (std::string(lost) == "missing")
      fs::remove(dir_ / "index.json");
    else
      std::ofstream(dir_ / "index.json", std::ios::trunc);
    std::ofstream(dir_ / "index.json.tmp") << "{\"Sequ";
    logs_capture_.Clear();
    Open();
    for (const char* kept : {"1700000000-2000.ts", "1700000002-2000.ts", "1700000004-2000.ts"})
      EXPECT_TRUE(fs::exists(dir_ / kept)) << lost << ": " << kept;
    EXPECT_FALSE(fs::exists(dir_ / "index.json.tmp")) << lost;
    EXPECT_NE(logs_capture_.All().find("3 segment files are not in the index; left in place"),
              std::string::npos)
        << lost << "\n"
        << logs_capture_.All();
  }
}

// A child process saves segments in a loop and is killed at an arbitrary moment; the archive
// must always load, and every segment it lists must be complete.
TEST_F(LocalInstanceTest, KilledWriterLeavesLoadableArchive) {
  fs::create_directories(dir_);
  for (int round = 0; round < 4; ++round) {
    int64_t before = 0;
    {
      LocalInstance probe(dir_.string(), hours(1));
      ASSERT_TRUE(probe.Init().ok());
      before = probe.Sequence();
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LocalInstance inst(dir_.string(), minutes(1));
      if (!inst.Init().ok()) _exit(2);
      for (int i = 0;; ++i) {
        int64_t start = kBase + (before + i) * 2;
        (void)inst.Save(*MakeSegment(i, start, milliseconds(2000)));
      }
    }
    // Wait for progress, then kill at a moment that varies from round to round.
    for (int spin = 0; spin < 20000; ++spin) {
      LocalInstance peek(dir_.string(), hours(1));
      if (peek.Init().ok() && peek.Sequence() >= before + 3 + round * 2) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round + 137));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    LocalInstance inst(dir_.string(), hours(1));
    Status st = inst.Init();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    index::StorageIndex idx = inst.GetIndex();
    EXPECT_GT(idx.Sequence, before) << "round " << round;
    std::set<std::string> listed;
    for (const auto& item : idx.Items) {
      fs::path p = dir_ / SegmentFileName(item.StartTime, item.Duration);
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(int64_t(fs::file_size(p)), item.Size) << p;
      listed.insert(p.filename().string());
    }
    // Nothing the killed save left behind survives the load.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".ts") {
        EXPECT_TRUE(listed.contains(e.path().filename().string())) << e.path();
      }
    }
  }
}

TEST(ChannelDirectory, NeverLeavesTheLocation) {
  struct Case {
    std::string key;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"news", "/srv/a/news"},
      {"group/hd", "/srv/a/group/hd"},
      {"group//hd/", "/srv/a/group/hd"},
      {"a..b/c.d", "/srv/a/a..b/c.d"},
      {"", nullptr},
      {"/etc", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"g/../../x", nullptr},
      {"g/./x", nullptr},
      {".", nullptr},
      {"///", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> dir = ChannelDirectory("/srv/a/", c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(dir.ok()) << c.key;
    } else {
      ASSERT_TRUE(dir.ok()) << c.key << ": " << dir.error().Text();
      EXPECT_EQ(*dir, c.want);
    }
  }
  EXPECT_FALSE(ChannelDirectory("", "x").ok());
}

TEST_F(LocalInstanceTest, StartCreatesNestedChannelDirectory) {
  LocalStorage storage{dir_.string()};
  Result<std::shared_ptr<LocalInstance>> inst = storage.Start("group/variant", hours(2));
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_TRUE((*inst)->Active());
  EXPECT_EQ((*inst)->Location(), (dir_ / "group/variant").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "group/variant"));
  EXPECT_EQ((fs::status(dir_ / "group").permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_FALSE(storage.Start("../escape", hours(2)).ok());
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
}

}  // namespace
}  // namespace vexa::channel::storage::local

namespace vexa::channel::storage::local {
namespace {

// Faults of the disk while the channel runs. Each save failure is reported to the caller (who
// logs it), the archive goes on with the next segment, and no segment is ever served under
// another's number or as a whole when its file is not.
class ArchiveFaults : public LocalInstanceTest {
 protected:
  // The whole body a sender gives through its reader, or the reader's error.
  static Result<std::string> ReadBody(segment::Sender& s) {
    std::unique_ptr<segment::BodyReader> r = s.NewReader();
    std::string out;
    for (;;) {
      Result<segment::Piece> p = r->Next();
      if (!p.ok()) return p.error();
      if (p->data.empty()) return out;
      out.append(reinterpret_cast<const char*>(p->data.data()), p->data.size());
    }
  }
  std::string Stored(LocalInstance& inst, int64_t seq) {
    Result<std::shared_ptr<segment::Sender>> f = inst.Load(seq);
    if (!f.ok()) return "error: " + f.error().Text();
    Result<std::string> body = ReadBody(**f);
    return body.ok() ? *body : "error: " + body.error().Text();
  }
};

TEST_F(ArchiveFaults, AFailedSegmentWriteKeepsTheNumbersInStep) {
  ASSERT_GE(Pieces().size(), 3u);
  auto inst = Open();
  ASSERT_TRUE(inst->Save(*MakeSegment(0, kBase, milliseconds(3000))).ok());
  {
    // Files may not grow past a few bytes while segment 1 is written: the write fails (EFBIG)
    // the way it would on a full disk.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small{4096, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_GT(Pieces()[1].size(), 4096u);
    Status st = inst->Save(*MakeSegment(1, kBase + 3, milliseconds(3000)));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind("file save: ", 0), 0u) << st.error().Text();
    EXPECT_NE(st.error().Text().find("1700000003-3000.ts"), std::string::npos) << st.error().Text();
  }
  EXPECT_FALSE(fs::exists(dir_ / "1700000003-3000.ts")) << "no partial file stays";
  ASSERT_TRUE(inst->Save(*MakeSegment(2, kBase + 6, milliseconds(3000))).ok());
  // The channel numbered them 0, 1, 2: each number gives its own segment or an error.
  EXPECT_EQ(inst->Sequence(), 3);
  EXPECT_TRUE(Stored(*inst, 0) == Pieces()[0]);
  EXPECT_EQ(Stored(*inst, 1).substr(0, 64), "error: archive segment 1: not saved");
  EXPECT_TRUE(Stored(*inst, 2) == Pieces()[2]);
  EXPECT_EQ(inst->TotalSize(), int64_t(Pieces()[0].size() + Pieces()[2].size()));
  // The same after a restart.
  inst->Stop();
  auto again = Open();
  EXPECT_EQ(again->Sequence(), 3);
  EXPECT_TRUE(Stored(*again, 2) == Pieces()[2]);
  EXPECT_FALSE(again->Load(1).ok());
}

TEST_F(ArchiveFaults, AFailedIndexSaveLosesNoSegment) {
  auto inst = Open();
  ASSERT_TRUE(inst->Save(*MakeSegment(0, kBase, milliseconds(3000))).ok());
  // The index is replaced through a temporary file: a directory in its place makes that fail.
  fs::create_directories(dir_ / "index.json.tmp" / "in-the-way");
  Status st = inst->Save(*MakeSegment(1, kBase + 3, milliseconds(3000)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("index save: ", 0), 0u) << st.error().Text();
  // The segment is on disk and listed in memory: it is served, and the next save writes it out.
  EXPECT_EQ(inst->Sequence(), 2);
  EXPECT_TRUE(Stored(*inst, 1) == Pieces()[1]);
  fs::remove_all(dir_ / "index.json.tmp");
  ASSERT_TRUE(inst->Save(*MakeSegment(2, kBase + 6, milliseconds(3000))).ok());
  inst->Stop();
  auto again = Open();
  EXPECT_EQ(again->Sequence(), 3);
  for (int64_t seq = 0; seq < 3; ++seq) EXPECT_TRUE(Stored(*again, seq) == Pieces()[size_t(seq)]) << seq;
}

TEST_F(ArchiveFaults, ListedFilesThatAreGoneOrCutShortAreNeverServedAsWhole) {
  auto inst = Open();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(inst->Save(*MakeSegment(i, kBase + i * 3, milliseconds(3000))).ok());
  const fs::path cut = dir_ / "1700000003-3000.ts";
  const size_t half = Pieces()[1].size() / 2;
  fs::resize_file(cut, half);
  fs::remove(dir_ / "1700000006-3000.ts");

  // Cut short: the copy fails at the file's end, whichever way it is read.
  Result<std::shared_ptr<segment::Sender>> f = inst->Load(1);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ((*f)->ContentLength(), int64_t(Pieces()[1].size())) << "the recorded size, not the file's";
  Result<std::string> body = ReadBody(**f);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Text(),
            fmt::format("read {}: file ends after {} of {} bytes", cut.string(), half, Pieces()[1].size()));
  f = inst->Load(1);
  ASSERT_TRUE(f.ok());
  StringWriter w;
  segment::IoResult r = (*f)->WriteBufferTo(w);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->Text().find("file ends after"), std::string::npos) << r.error->Text();

  // Gone: an error that names the file, of the not-found kind below the top (the top is kept
  // for segments the archive does not list).
  Result<std::shared_ptr<segment::Sender>> gone = inst->Load(2);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().Kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(gone.error().Text().find("1700000006-3000.ts"), std::string::npos) << gone.error().Text();
  // The archive goes on.
  EXPECT_TRUE(Stored(*inst, 0) == Pieces()[0]);
  ASSERT_TRUE(inst->Save(*MakeSegment(3, kBase + 9, milliseconds(3000))).ok());
  EXPECT_TRUE(Stored(*inst, 3) == Pieces()[3 % Pieces().size()]);
}

}  // namespace
}  // namespace vexa::channel::storage::local
