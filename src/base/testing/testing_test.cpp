#include "base/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace vexa::base::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using Lines = std::vector<std::string>;

// Tests that tell the two streams apart rely on each line landing on its own side and in order,
// and on text that runs from the end of one line into the next not counting as held by a line.
TEST(LogCapture, KeepsStandardErrorAndStandardOutputApart) {
  LogCapture logs(true);
  log::Print("first error");
  log::Stdout("out one");
  log::Print("second error");
  log::Stdout("out two");
  EXPECT_THAT(logs.ErrLines(), ElementsAre(EndsWith(" first error\n"), EndsWith(" second error\n")));
  EXPECT_EQ(logs.OutLines(), (Lines{"out one\n", "out two\n"}));
  EXPECT_THAT(logs.Lines(),
              ElementsAre(EndsWith(" first error\n"), "out one\n", EndsWith(" second error\n"), "out two\n"));

  struct Case {
    const char* text;
    bool err_has;
    bool has;
  } cases[] = {
      {"second error", true, true},
      {"out one", false, true},
      {"error\nout", false, true},  // spans two lines of the whole text
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logs.ErrHas(c.text), c.err_has) << c.text;
    EXPECT_EQ(logs.Has(c.text), c.has) << c.text;
  }
}

TEST(LogCapture, WithoutStdoutTakesStandardErrorOnly) {
  LogCapture logs;
  log::Print("to err");
  EXPECT_THAT(logs.ErrLines(), ElementsAre(EndsWith(" to err\n")));
  EXPECT_TRUE(logs.OutLines().empty());
}

}  // namespace
}  // namespace vexa::base::testing
