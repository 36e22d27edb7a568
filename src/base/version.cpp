/*
 * Builds the version and agent strings once, from the build's commit time and revision, and
 * formats the help, version and unknown-argument texts. CommitDate checks an RFC 3339 stamp by
 * fixed character positions and returns its YYMMDD. MakeVersionStrings adds a shortened revision
 * to that date, or uses the local date of the clock when the stamp is unusable. Strings keeps the
 * result in a static that a namespace-scope initializer fills, so Version and Agent only read it.
 */
#include "base/version.h"

#include <fmt/format.h>

#include <cctype>

#include "build_info.h"

namespace vexa::base {
namespace {

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "YYMMDD" of an RFC 3339 time stamp ("2026-12-16T06:45:00+01:00"), or "" when malformed.
std::string CommitDate(std::string_view t) {
  // Checks the fixed layout YYYY-MM-DDTHH:MM:SS; 20 characters is the shortest valid stamp, the
  // one with a bare Z zone.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return "";
  if (!Digits(t.substr(0, 4)) || !Digits(t.substr(5, 2)) || !Digits(t.substr(8, 2)) ||
      !Digits(t.substr(11, 2)) || !Digits(t.substr(14, 2)) || !Digits(t.substr(17, 2)))
    return "";
  int month = std::stoi(std::string(t.substr(5, 2)));
  int day = std::stoi(std::string(t.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  // The date is kept as written, not shifted to UTC: "2026-12-16T23:30:00-05:00" gives "261216"
  // with zone "-05:00".
  std::string_view zone = t.substr(19);
  // An optional fraction needs at least one digit, so ".123Z" leaves the zone "Z" but ".Z" is
  // rejected.
  if (!zone.empty() && zone[0] == '.') {
    size_t i = 1;
    while (i < zone.size() && std::isdigit(static_cast<unsigned char>(zone[i]))) ++i;
    if (i == 1) return "";
    zone.remove_prefix(i);
  }
  bool zone_ok = zone == "Z" || zone == "z" ||
                 (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone.substr(1, 2)) &&
                  zone[3] == ':' && Digits(zone.substr(4, 2)));
  if (!zone_ok) return "";
  return std::string(t.substr(2, 2)) + std::string(t.substr(5, 2)) + std::string(t.substr(8, 2));
}

const VersionStrings& Strings() {
  // A function-local static is initialized once, and the language serializes that initialization
  // across threads.
  static const VersionStrings strings =
      MakeVersionStrings(VEXA_COMMIT_TIME, VEXA_COMMIT_REVISION, std::time(nullptr));
  return strings;
}

// Computed at process start rather than at first use.
[[maybe_unused]] const bool g_computed = (Strings(), true);

}  // namespace

VersionStrings MakeVersionStrings(std::string_view commit_time, std::string_view revision, std::time_t now) {
  std::string date = CommitDate(commit_time);
  if (date.empty()) {
    struct tm tm;
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 2031-02-03 gives 131 % 100 = 31 and month 1 +
    // 1 = 2, producing "310203".
    date = fmt::format("{:02d}{:02d}{:02d}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  }
  std::string rev = revision.empty() ? std::string("dev") : std::string(revision.substr(0, 8));
  return VersionStrings{date + "/" + rev, fmt::format("{}/{}", kProductName, date)};
}

const std::string& Version() {
  return Strings().version;
}
const std::string& Agent() {
  return Strings().agent;
}

std::string HelpText(std::string_view program) {
  // {:<20} left-aligns each command name in a 20-column field, and {:<16} pads "config:" to 16
  // columns.
  return fmt::format(
      "Usage:\n"
      "    {} command|config\n"
      "\n"
      "commands:\n"
      "\n"
      "    {:<20}show version and exit\n"
      "    {:<20}this help\n"
      "    {:<20}initialization wizard\n"
      "    {:<20}reset admin password\n"
      "\n"
      "{:<16}path to configuration file\n",
      program, "version", "help", "init", "reset-password", "config:");
}

std::string VersionLine() {
  return fmt::format("{} version {}\n", kProductName, Version());
}

std::string UnknownArgumentText(std::string_view argument, std::string_view program) {
  return fmt::format("Unknown argument: {}\nMore information: {} help\n", argument, program);
}

}  // namespace vexa::base
