/*
 * Checks MakeVersionStrings against fixed stamps, revisions and clock. It checks the process-wide
 * strings against the build's revision, and compares the help and unknown-argument texts character
 * for character.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <regex>

#include "build_info.h"

namespace vexa::base {
namespace {

TEST(Version, FromCommitOrToday) {
  struct tm tm = {};
  tm.tm_year = 2031 - 1900;
  // tm_mon is zero-based, so this is February 3. mktime reads the fields as local time, as the
  // localtime_r fallback does, so the expected fallback date is 310203 in any time zone.
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 12;
  std::time_t now = std::mktime(&tm);
  struct Case {
    const char* time;
    const char* rev;
    const char* version;
    const char* agent;
  };
  // The first two stamps keep their own date where converting to UTC would change the day. Empty
  // and malformed stamps fall back to the clock, and long revisions are cut to 8 characters.
  const Case cases[] = {
      {"2026-12-16T23:30:00-05:00", "0123456789abcdef", "261216/01234567", "Vexa/261216"},
      {"2026-01-02T00:10:00+14:00", "abc", "260102/abc", "Vexa/260102"},
      {"2026-01-02T00:10:00.123Z", "", "260102/dev", "Vexa/260102"},
      {"", "", "310203/dev", "Vexa/310203"},
      {"", "feedfacecafe", "310203/feedface", "Vexa/310203"},
      {"yesterday", "", "310203/dev", "Vexa/310203"},
  };
  for (const auto& c : cases) {
    VersionStrings v = MakeVersionStrings(c.time, c.rev, now);
    EXPECT_EQ(v.version, c.version) << c.time;
    EXPECT_EQ(v.agent, c.agent) << c.time;
  }
}

TEST(Version, ProcessStringsFollowTheBuild) {
  EXPECT_TRUE(std::regex_match(Version(), std::regex("[0-9]{6}/([0-9a-f]{8}|dev)"))) << Version();
  EXPECT_EQ(Agent(), "Vexa/" + Version().substr(0, 6));
  if (std::string(VEXA_COMMIT_REVISION).empty()) {
    // substr(7) skips the six date digits and the slash.
    EXPECT_EQ(Version().substr(7), "dev");
  } else {
    EXPECT_EQ(Version().substr(7), std::string(VEXA_COMMIT_REVISION).substr(0, 8));
  }
  EXPECT_EQ(VersionLine(), "Vexa version " + Version() + "\n");
}

TEST(Version, HelpAndUnknownArgumentTexts) {
  EXPECT_EQ(HelpText("/usr/bin/vexa"),
            "Usage:\n"
            "    /usr/bin/vexa command|config\n"
            "\n"
            "commands:\n"
            "\n"
            "    version             show version and exit\n"
            "    help                this help\n"
            "    init                initialization wizard\n"
            "    reset-password      reset admin password\n"
            "\n"
            "config:         path to configuration file\n");
  EXPECT_EQ(UnknownArgumentText("-x", "./vexa"), "Unknown argument: -x\nMore information: ./vexa help\n");
}

}  // namespace
}  // namespace vexa::base
