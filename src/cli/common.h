#pragma once
// What both setup commands need besides the terminal.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::cli {

// The running program's own path: "get executable path: <cause>" when it cannot be read.
Result<std::string> ExecutablePath();
// The last element of a path.
std::string BaseName(std::string_view path);
// Writes a line to standard output as it stands (for after the terminal was restored).
void PrintLine(std::string_view text);

}  // namespace vexa::cli
