#!/usr/bin/env bash
# Runs every benchmark built into the given build directory and every bench/*/run.sh script,
# then prints one table of the figures the scripts reported (figure, vexa, peer or floor, ratio,
# goal, met or not) and writes it to <build-dir>/report.md. A script that fails is listed in the
# table and fails the whole run at the end; the others still run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
shopt -s nullglob
export VEXA_BENCH_REPORT
VEXA_BENCH_REPORT=$(realpath "$build_dir")/report.rows
: >"$VEXA_BENCH_REPORT"
failed=()
for b in "$build_dir"/bench/*/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*/run.sh; do
  echo "== $s"
  if ! bash "$s" "$build_dir"; then
    failed+=("$s")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "failed" "-" "-" "-" "NOT met" >>"$VEXA_BENCH_REPORT"
  fi
done

report=$build_dir/report.md
{
  echo "# Benchmark report"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo
  echo "| figure | vexa | peer or floor | ratio | goal | met |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$VEXA_BENCH_REPORT"
} >"$report"
echo
cat "$report"
echo
echo "(also in $report)"
if ((${#failed[@]} > 0)); then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
