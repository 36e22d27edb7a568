#pragma once
// The product's version and agent strings and the texts of the command line's help and version
// answers. The strings are computed once, when the process starts.

#include <ctime>
#include <string>
#include <string_view>

namespace vexa::base {

inline constexpr std::string_view kProductName = "Vexa";

// "YYMMDD/revision": the date of the build's commit (or of the process start when the build has
// none) and the first 8 characters of the commit's revision (or "dev").
const std::string& Version();
// "Vexa/YYMMDD", sent as the user agent of outbound requests.
const std::string& Agent();

struct VersionStrings {
  std::string version;
  std::string agent;
};
// commit_time is an RFC 3339 time stamp (its date is taken in its own zone); an empty or
// malformed one falls back to the local date of `now`.
VersionStrings MakeVersionStrings(std::string_view commit_time, std::string_view revision, std::time_t now);

// "Usage:" ... (every line ends with a newline); `program` is the invocation path.
std::string HelpText(std::string_view program);
// "Vexa version <version>\n".
std::string VersionLine();
// The two lines for an unknown option.
std::string UnknownArgumentText(std::string_view argument, std::string_view program);

}  // namespace vexa::base
