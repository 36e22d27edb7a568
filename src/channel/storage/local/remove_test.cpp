// Removing one archive from a location shared with other data: only the archive's own files go.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "channel/storage/index/index.h"
#include "channel/storage/local/local_instance.h"
#include "channel/storage/local/local_storage.h"

namespace vexa::channel::storage::local {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An index listing segments (start seconds, duration ms), written into `dir` with their files.
void WriteArchive(const fs::path& dir, const std::vector<std::pair<int64_t, int64_t>>& segments,
                  bool files = true) {
  // Each listed item records a size of 188, matching the 188-byte body written beside it. With
  // files=false only the index is written, so the listed segments are absent or are put in place
  // by the case itself.
  index::StorageIndex idx;
  for (auto [start, ms] : segments) {
    idx.Append(index::StorageItem{.StartTime = start, .Duration = ms, .Size = 188});
    if (files) WriteFile(dir / SegmentFileName(start, ms), std::string(188, 'G'));
  }
  WriteFile(dir / "index.json", idx.Encode());
}

// Every path below `root`, relative, links not followed.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  // symlink_status makes a root that is a dangling link still count as present; a missing root
  // gives an empty set.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The iterator does not descend into linked directories by default, so a link is listed as one
  // entry and its target's contents are not.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

class RemoveArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test name, so concurrent runs and
    // different tests never share a tree; remove_all clears anything left by an earlier run.
    base_ = fs::temp_directory_path() / ("remove_archive_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    loc_ = base_ / "loc";
    outside_ = base_ / "outside";
    fs::create_directories(loc_);
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, loc_, outside_;
};

// Each case builds the location and the outside directory, removes the key "g/hd", then compares
// both trees; an empty `left` means the group directory g went too, because nothing else was left
// in it.
TEST_F(RemoveArchiveTest, OnlyTheArchivesOwnFilesGo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& loc, const fs::path& outside)> setup;
    std::set<std::string> left;          // under the location afterwards
    std::set<std::string> outside_left;  // under the outside directory afterwards
  };
  const Case cases[] = {
      {"whole archive with a temporary index",
       [](const fs::path& loc, const fs::path&) {
         WriteArchive(loc / "g/hd", {{100, 3000}, {103, 3000}});
         // A stray temporary index also goes, so g/hd and then g end up empty and are removed.
         WriteFile(loc / "g/hd/index.json.tmp", "{");
       },
       {},
       {}},
      {"unrelated file and an unlisted segment in the archive directory",
       [](const fs::path& loc, const fs::path&) {
         WriteArchive(loc / "g/hd", {{100, 3000}});
         WriteFile(loc / "g/hd/notes.txt", "mine");
         // Only segments named in the index are removed: this unlisted segment and notes.txt stay,
         // so g/hd stays too, while index.json and 100-3000.ts go.
         WriteFile(loc / "g/hd" / SegmentFileName(7, 3000), "not listed");
       },
       {"g", "g/hd", "g/hd/notes.txt", "g/hd/7-3000.ts"},
       {}},
      {"sibling variant with the same segment names",
       [](const fs::path& loc, const fs::path&) {
         WriteArchive(loc / "g/hd", {{100, 3000}});
         // g/sd holds the same file names, and it survives whole because removal stays inside
         // g/hd.
         WriteArchive(loc / "g/sd", {{100, 3000}});
       },
       {"g", "g/sd", "g/sd/index.json", "g/sd/100-3000.ts"},
       {}},
      {"another file in the group directory",
       [](const fs::path& loc, const fs::path&) {
         WriteArchive(loc / "g/hd", {{100, 3000}});
         // g is kept because it still holds logo.png, while g/hd goes entirely.
         WriteFile(loc / "g/logo.png", "png");
       },
       {"g", "g/logo.png"},
       {}},
      {"a listed segment that is a link to a file elsewhere",
       [](const fs::path& loc, const fs::path& outside) {
         WriteArchive(loc / "g/hd", {{100, 3000}, {103, 3000}}, false);
         WriteFile(loc / "g/hd/100-3000.ts", "seg");
         WriteFile(outside / "precious.ts", "precious");
         // 100-3000.ts is removed, but the listed entry that is a link stays, and so does the file
         // it points to.
         fs::create_symlink(outside / "precious.ts", loc / "g/hd/103-3000.ts");
       },
       {"g", "g/hd", "g/hd/103-3000.ts"},
       {"precious.ts"}},
      {"an index that does not decode",
       [](const fs::path& loc, const fs::path&) {
         WriteFile(loc / "g/hd/100-3000.ts", "seg");
         // When the index does not decode, nothing is removed: neither the segment nor the index.
         WriteFile(loc / "g/hd/index.json", "{\"Items\": [");
       },
       {"g", "g/hd", "g/hd/100-3000.ts", "g/hd/index.json"},
       {}},
      {"an index that is a link to an index elsewhere",
       [](const fs::path& loc, const fs::path& outside) {
         WriteArchive(outside, {{100, 3000}}, false);
         WriteFile(loc / "g/hd/100-3000.ts", "seg");
         // An index reached through a link is not used: the link, the segment and the outside
         // index all stay.
         fs::create_symlink(outside / "index.json", loc / "g/hd/index.json");
       },
       {"g", "g/hd", "g/hd/100-3000.ts", "g/hd/index.json"},
       {"index.json"}},
      {"an index that is a directory",
       [](const fs::path& loc, const fs::path&) {
         WriteFile(loc / "g/hd/100-3000.ts", "seg");
         // An index path that is a directory leaves everything in place.
         fs::create_directories(loc / "g/hd/index.json");
       },
       {"g", "g/hd", "g/hd/100-3000.ts", "g/hd/index.json"},
       {}},
      {"no index: unlisted segment files stay",
       [](const fs::path& loc, const fs::path&) { WriteFile(loc / "g/hd/100-3000.ts", "seg"); },
       {"g", "g/hd", "g/hd/100-3000.ts"},
       {}},
      {"listed segments already gone",
       [](const fs::path& loc, const fs::path&) {
         // Listed segments that are already missing do not stop the rest: the index and both
         // directories still go.
         WriteArchive(loc / "g/hd", {{100, 3000}}, false);
       },
       {},
       {}},
      {"no directory at all",
       [](const fs::path& loc, const fs::path&) { WriteFile(loc / "other/file", "x"); },
       {"other", "other/file"},
       {}},
      {"the archive directory is a link elsewhere",
       [](const fs::path& loc, const fs::path& outside) {
         WriteArchive(outside / "arch", {{100, 3000}});
         fs::create_directories(loc / "g");
         // Only the link g/hd remains, and nothing under its target is touched.
         fs::create_directory_symlink(outside / "arch", loc / "g/hd");
       },
       {"g", "g/hd"},
       {"arch", "arch/index.json", "arch/100-3000.ts"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case name.
    SCOPED_TRACE(c.name);
    // Both directories are emptied and recreated, so no case sees what an earlier case left
    // behind.
    fs::remove_all(loc_);
    fs::remove_all(outside_);
    fs::create_directories(loc_);
    fs::create_directories(outside_);
    c.setup(loc_, outside_);
    (void)RemoveArchive(loc_.string(), "g/hd");
    // The location is kept even when removal empties it.
    EXPECT_TRUE(fs::is_directory(loc_)) << "the location itself never goes";
    EXPECT_EQ(Tree(loc_), c.left);
    EXPECT_EQ(Tree(outside_), c.outside_left);
  }
}

TEST_F(RemoveArchiveTest, AnswersForMissingAndRefusedArchives) {
  // A location with no archive in it still answers ok.
  EXPECT_TRUE(RemoveArchive(loc_.string(), "g/hd").ok());
  // A location that does not exist answers ok as well.
  EXPECT_TRUE(RemoveArchive((base_ / "nowhere").string(), "g/hd").ok());
  // This archive sits where the escaping keys point, and the final check proves that it survived.
  WriteArchive(outside_, {{100, 3000}});
  // Keys that would leave the location are refused and touch nothing.
  for (const char* key : {"", "../outside", "g/../../outside", "/abs"}) {
    SCOPED_TRACE(key);
    // Each of these keys is refused: the empty one, ones climbing out with "..", and an absolute
    // one.
    EXPECT_FALSE(RemoveArchive(loc_.string(), key).ok());
  }
  // An empty location is refused too.
  EXPECT_FALSE(RemoveArchive("", "g/hd").ok());
  EXPECT_EQ(Tree(outside_), (std::set<std::string>{"index.json", "100-3000.ts"}));
}

TEST_F(RemoveArchiveTest, ArchiveWrittenByTheStoreIsRemovedWhole) {
  // What a real archive leaves on disk, not a hand-made one.
  auto inst = LocalStorage{loc_.string()}.Start("g/hd", std::chrono::hours(1));
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  // Three segments of four 188-byte packets each, starting 3 s apart; each one is sealed before it
  // is saved.
  for (int i = 0; i < 3; ++i) {
    segment::Segment s;
    std::vector<uint8_t> data(188 * 4, 0x47);
    (void)s.Write(data);
    s.StartTime = std::chrono::system_clock::now() + std::chrono::seconds(3 * i);
    s.Duration = std::chrono::seconds(3);
    s.Seal();
    ASSERT_TRUE((*inst)->Save(s).ok());
  }
  (*inst)->Stop();
  // Four entries: the three saved segments plus one other file the store writes.
  ASSERT_EQ(Tree(loc_ / "g/hd").size(), 4u);
  // A trailing slash on the location and a doubled slash in the key still name the same archive,
  // and it is removed along with g.
  ASSERT_TRUE(RemoveArchive(loc_.string() + "/", "g//hd").ok());
  EXPECT_EQ(Tree(loc_), std::set<std::string>{});
}

}  // namespace
}  // namespace vexa::channel::storage::local
