#!/usr/bin/env bash
# Keeps the dependency order of the tree true:
#   lib/ -> src/base -> src/transport -> src/receiver | src/channel -> src/core -> src/cli, src/main.cpp
# A quoted #include may name a file of its own layer or of one below it. src/receiver and
# src/channel share a rank but must not include each other. Test files count like any other
# file: a test that reaches upward ties its module to the layer above just the same.
# Usage: scripts/check-layers.sh [tree root]. Prints file:line for each offending include and
# exits 1 when there is any.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

# Include paths are rooted at src/ and lib/ (see the top CMakeLists.txt): the first part of a
# quoted name says where it lives. Any other name is looked up next to the including file.
lib_dirs=$(find lib -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')

find lib src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) -print0 |
  sort -z | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null |
  awk -v lib_dirs="$lib_dirs" '
    function rank(path) {
      if (path ~ /^lib\//) { side = "lib"; return 0 }
      if (path ~ /^src\/base\//) { side = "base"; return 1 }
      if (path ~ /^src\/transport\//) { side = "transport"; return 2 }
      if (path ~ /^src\/receiver\//) { side = "receiver"; return 3 }
      if (path ~ /^src\/channel\//) { side = "channel"; return 3 }
      if (path ~ /^src\/core\//) { side = "core"; return 4 }
      if (path ~ /^src\//) { side = "main"; return 5 }
      side = ""; return -1
    }
    # Folds "a/b/../c" and "./" so relative names land on the directory they mean.
    function normalize(path,    n, parts, out, i, k) {
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      return path
    }
    BEGIN {
      n = split(lib_dirs, dirs, " ")
      for (i = 1; i <= n; i++) in_lib[dirs[i]] = 1
      split("base transport receiver channel core cli", s, " ")
      for (i in s) in_src[s[i]] = 1
      bad = 0
    }
    {
      # grep -n output: file:line:text
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      name = text; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
      first = name; sub(/\/.*/, "", first)
      if (first in in_src) target = "src/" name
      else if (first in in_lib) target = "lib/" name
      else { dir = file; sub(/\/[^\/]*$/, "", dir); target = normalize(dir "/" name) }
      own = rank(file); own_side = side
      to = rank(target); to_side = side
      if (own < 0 || to < 0) next
      if (to > own) {
        printf "%s:%s: %s includes %s (upward): %s\n", file, line, own_side, to_side, text
        bad = 1
      } else if (to == own && to_side != own_side) {
        printf "%s:%s: %s includes %s (sideways): %s\n", file, line, own_side, to_side, text
        bad = 1
      }
    }
    END { exit bad }
  ' || {
  echo "check-layers: includes must point down: lib -> base -> transport -> receiver | channel -> core -> main.cpp" >&2
  exit 1
}
echo "check-layers: ok"
