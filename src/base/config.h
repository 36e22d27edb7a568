#pragma once
// Configuration file routines: decoding a file into a record, copying it to its backup, and
// replacing it as one step.
//
// The configuration holds password hashes, so every file these routines create is readable by
// its owner only (kConfigFileMode).

#include <fmt/format.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace vexa::base {

inline constexpr mode_t kConfigFileMode = 0600;

// The whole content of a configuration file; "config: <cause>" when it cannot be opened,
// "config <path>: <cause>" when it cannot be read.
Result<std::string> ReadConfigText(const std::string& path);

// Reads and decodes a JSON file into target; decoding errors read
// "config <path>: syntax error at line L, column C: ..." (or "value error ...").
template <class T>
Status ProcessConfig(const std::string& path, T& target) {
  Result<std::string> text = ReadConfigText(path);
  if (!text.ok()) return text.error();
  if (Status s = json::Decode(*text, target); !s.ok())
    return Error::Wrap(fmt::format("config {}", path), s.error());
  return Ok();
}

// Copies `from` over `to`. An empty `from` is never copied ("Size is ZERO"), so an empty file
// cannot replace a good backup. `to` is replaced the way ReplaceFile (base/file.h) replaces a file, so a copy
// that fails or is killed half-way leaves the previous `to` whole. A failed flush of `to` is
// logged, not returned.
Status copyConfig(const std::string& from, const std::string& to);

}  // namespace vexa::base
