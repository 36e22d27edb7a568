#pragma once
// Test support: real transport-stream pieces cut from a fixture at video key frames (found with
// ffprobe), so archived segments can be checked by ffprobe again. Header-only, tests only.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vexa::channel::testmedia {

inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The fixture's bytes split at the byte offsets of its video key frames.
inline std::vector<std::string> KeyFramePieces(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  std::string csv = RunCommand(
      "ffprobe -v error -select_streams v -show_entries packet=pos,flags -of csv=p=0 '" + path + "'");
  std::vector<size_t> cuts = {0};
  size_t pos = 0;
  while (pos < csv.size()) {
    size_t eol = csv.find('\n', pos);
    if (eol == std::string::npos) eol = csv.size();
    std::string line = csv.substr(pos, eol - pos);
    pos = eol + 1;
    size_t comma = line.find(',');
    if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
    size_t off = std::stoull(line.substr(0, comma));
    if (off > cuts.back() && off % 188 == 0) cuts.push_back(off);
  }
  cuts.push_back(data.size());
  std::vector<std::string> pieces;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(data.substr(cuts[i], cuts[i + 1] - cuts[i]));
  return pieces;
}

// ffprobe's complaints about a file or playlist ("" when it reads cleanly) and its duration.
inline std::string ProbeErrors(const std::string& path, const std::string& extra = "") {
  return RunCommand("ffprobe -v error " + extra + " -show_entries format=duration -of csv=p=0 '" + path +
                    "' 2>&1 >/dev/null");
}

inline double ProbeDuration(const std::string& path, const std::string& extra = "") {
  std::string out = RunCommand("ffprobe -v error " + extra + " -show_entries format=duration -of csv=p=0 '" +
                               path + "' 2>/dev/null");
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

}  // namespace vexa::channel::testmedia
