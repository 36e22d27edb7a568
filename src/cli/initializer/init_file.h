#pragma once
// The configuration file the init wizard creates, and the directories above it: created step by
// step while the operator answers, and removed again, exactly as far as the wizard created
// them, when the operator quits or a later step fails.
//
// Threads: one, the wizard's.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::cli::initializer {

// "Cleans" an answer given as a path: relative paths are taken from the working directory (the
// service does not start there), and duplicate separators, "." and ".." elements and a trailing
// separator are removed. Empty for an empty answer.
std::string CleanPath(std::string_view answer);

class InitFile {
 public:
  explicit InitFile(std::string path) : Path(std::move(path)) {}
  InitFile(const InitFile&) = delete;
  InitFile& operator=(const InitFile&) = delete;

  std::string Path;  // the configuration file

  // Creates the missing directories above `path` (mode 0755), outermost first, and remembers
  // them. An existing element that is not a directory: "path is not a directory".
  Status makeDir(const std::string& path);
  // Creates Path when it does not exist yet (empty, mode 0600: it will hold password hashes).
  // An existing directory: "path is a directory"; an existing file without `overwrite`: "file
  // already exists" (ErrorKind::kExists). An existing file is left as it is here.
  Status MakeFile(bool overwrite);
  // Writes the configuration to Path as one step, mode 0600 whatever the file had before.
  Status Save(std::string_view text) const;
  // Removes the file if this object created it, then the outermost directory it created with
  // everything below it. A file that existed before is left in place.
  void Discard();

  const std::vector<std::string>& dirList() const { return dirList_; }
  const std::string& filePath() const { return filePath_; }

 private:
  std::vector<std::string> dirList_;  // created directories, outermost first
  std::string filePath_;              // the file, when this object created it
};

}  // namespace vexa::cli::initializer
