#!/usr/bin/env bash
# Runs every benchmark built into the given build directory and every bench/*/run.sh script.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
shopt -s nullglob
for b in "$build_dir"/bench/*/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*/run.sh; do
  echo "== $s"
  bash "$s" "$build_dir"
done
