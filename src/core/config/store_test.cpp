/*
 * Tests Store and the two free apply paths against a plain string that stands for the managers'
 * state. The fixture's encoder returns that string, so the file's text shows exactly what was
 * written. The Set change logs its undo and its follow-up into events_, so each test can check
 * which of them ran and in what order. The store is made with an empty path, and each test sets
 * its path before the first Apply.
 */
#include "core/config/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::core::config {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store over one string, standing for the managers' state, in a directory of its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexa-store-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template's own buffer becomes the new
    // directory's name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "svc.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A change that sets the state to `next`, refuses with `refusal` when given, and logs what
  // happens to it.
  Change Set(std::string next, std::optional<std::string> refusal = std::nullopt) {
    return [this, next, refusal]() -> Result<Applied> {
      // A refusal returns before state_ is touched, so there is nothing to undo and no follow-up.
      if (refusal) return Error(*refusal);
      std::string before = state_;
      // Compared before the assignment: setting the text already held yields changed false, and
      // the store then skips the write.
      bool changed = next != state_;
      state_ = next;
      return Applied{.undo =
                         [this, before] {
                           events_.push_back("undo");
                           state_ = before;
                         },
                     .then = [this, next] { events_.push_back("then " + next); },
                     .changed = changed};
    };
  }

  fs::path dir_;
  std::string path_;
  std::string state_ = "zero\n";
  std::vector<std::string> events_;
  // The encoder reads state_ at each write, so the file records the state as the change left it.
  Store store_{"", [this] { return state_; }};
};

TEST_F(StoreTest, AChangeIsAppliedWrittenWithItsBackupThenFollowedUp) {
  store_.SetPath(path_);
  struct Case {
    const char* name;
    std::string next;
    std::optional<std::string> refusal;
    std::string error;                // empty: success
    std::string state;                // in memory afterwards
    std::string file;                 // the file and its backup afterwards
    std::vector<std::string> events;  // what the change saw
    std::uint64_t recorded;
  };
  const std::string untouched = "untouched\n";
  // The cases run in order on one store and carry their state forward. The second sets "one\n"
  // again after the first, so changed is false: the file keeps "untouched\n" and Recorded stays 1,
  // yet the follow-up still runs. The refused third leaves "one\n" in memory.
  const Case cases[] = {
      {"a change", "one\n", std::nullopt, "", "one\n", "one\n", {"then one\n"}, 1},
      {"a change that changes nothing", "one\n", std::nullopt, "", "one\n", untouched, {"then one\n"}, 1},
      {"a refused change", "two\n", "bad request", "bad request", "one\n", untouched, {}, 1},
      {"the next change", "two\n", std::nullopt, "", "two\n", "two\n", {"then two\n"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // Shows whether the change wrote anything.
    std::ofstream(path_) << untouched;
    std::ofstream(path_ + ".backup") << untouched;
    Status s = store_.Apply(Set(c.next, c.refusal));
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
    }
    EXPECT_EQ(state_, c.state);
    EXPECT_EQ(ReadFile(path_), c.file);
    EXPECT_EQ(ReadFile(path_ + ".backup"), c.file);
    EXPECT_EQ(events_, c.events);
    // Recorded is cumulative across the cases, rising only at the first and the fourth.
    EXPECT_EQ(store_.Recorded(), c.recorded);
  }
}

TEST_F(StoreTest, AChangeThatCannotBeWrittenIsUndone) {
  store_.SetPath(path_);
  ASSERT_TRUE(store_.Apply(Set("kept\n")).ok());
  events_.clear();
  // The directory goes away: neither the file nor its backup can be written.
  const std::string gone = (dir_ / "gone" / "svc.conf").string();
  // Only the path moves; the "gone" directory was never made, so the replacing write fails at
  // open.
  store_.SetPath(gone);
  Status s = store_.Apply(Set("lost\n"));
  ASSERT_FALSE(s.ok());
  // The store prefixes the base error with "app save".
  EXPECT_EQ(s.error().Text(), "app save: open " + gone + ": no such file or directory");
  EXPECT_EQ(state_, "kept\n");
  EXPECT_EQ(events_, std::vector<std::string>{"undo"}) << "undone, and never followed up";
  EXPECT_EQ(store_.Recorded(), 1u);
  // The old path still holds what the first Apply wrote there.
  EXPECT_EQ(ReadFile(path_), "kept\n");
}

TEST_F(StoreTest, AnUploadRefusesEveryLaterChange) {
  store_.SetPath(path_);
  ASSERT_TRUE(store_.Apply(Set("mine\n")).ok());
  // Replace writes the given text rather than the encoder's output, and copies it to the backup as
  // well.
  ASSERT_TRUE(store_.Replace("uploaded\n").ok());
  EXPECT_EQ(ReadFile(path_), "uploaded\n");
  EXPECT_EQ(ReadFile(path_ + ".backup"), "uploaded\n");
  events_.clear();
  const std::string refused = "app save: the configuration has been replaced; restart pending";
  Status s = store_.Apply(Set("late\n"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), refused);
  EXPECT_EQ(state_, "mine\n") << "the refused change never ran";
  EXPECT_TRUE(events_.empty());
  // Save is refused the same way, so the uploaded file is still intact at the end.
  s = store_.Save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), refused);
  EXPECT_EQ(ReadFile(path_), "uploaded\n");
}

TEST_F(StoreTest, AnUploadThatCannotBeWrittenLeavesChangesOpen) {
  store_.SetPath((dir_ / "gone" / "svc.conf").string());
  // The failed write leaves replaced_ false, so the store still accepts changes after the path is
  // set back.
  ASSERT_FALSE(store_.Replace("uploaded\n").ok());
  store_.SetPath(path_);
  EXPECT_TRUE(store_.Apply(Set("after\n")).ok());
  EXPECT_EQ(ReadFile(path_), "after\n");
}

TEST(ApplyWithSave, SavesEachChangeAndUndoesWhatCannotBeSaved) {
  std::string state = "a";
  std::vector<std::string> saved;
  bool fail = false;
  // The save records the state before it fails, so saved shows both attempts even though the
  // second is undone.
  ApplyFunc apply = ApplyWithSave([&]() -> Status {
    saved.push_back(state);
    if (fail) return Error("disk full");
    return Ok();
  });
  auto set = [&](std::string next) -> Change {
    return [&state, next]() -> Result<Applied> {
      std::string before = state;
      state = next;
      return Applied{.undo = [&state, before] { state = before; }, .then = {}, .changed = true};
    };
  };
  ASSERT_TRUE(apply(set("b")).ok());
  // From here each save fails: the change to "c" is undone, putting the state back to "b".
  fail = true;
  Status s = apply(set("c"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "disk full");
  EXPECT_EQ(state, "b");
  EXPECT_EQ(saved, (std::vector<std::string>{"b", "c"}));

  // In memory only: applied and followed up, never saved.
  bool followed = false;
  // ApplyInMemory never consults changed or undo; it runs the follow-up right after the change.
  Status m = ApplyInMemory([&]() -> Result<Applied> {
    state = "d";
    return Applied{.undo = {}, .then = [&followed] { followed = true; }, .changed = true};
  });
  EXPECT_TRUE(m.ok());
  EXPECT_EQ(state, "d");
  EXPECT_TRUE(followed);
}

}  // namespace
}  // namespace vexa::core::config
