#!/usr/bin/env bash
# Sourced by the bench/*/run.sh scripts: rows of the closing table of `make bench`.
# bench_row <figure> <vexa> <peer or floor> <ratio> <goal> <met>
# appends one tab-separated row to the file named by VEXA_BENCH_REPORT (set by scripts/bench.sh;
# without it the row is only printed). Fields must not contain tabs or newlines.
bench_row() {
  (($# == 6)) || {
    echo "bench_row: 6 fields expected, got $#: $*" >&2
    return 1
  }
  printf 'row: %s | %s | %s | %s | %s | %s\n' "$@"
  if [[ -n ${VEXA_BENCH_REPORT:-} ]]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$VEXA_BENCH_REPORT"
  fi
}

# met <value> <op> <goal>: "met" or "NOT met" (op is <= or >=); "n/a" when value is not a number.
met() {
  awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
    if (v !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) { print "n/a"; exit }
    ok = (op == "<=") ? (v + 0 <= g + 0) : (v + 0 >= g + 0)
    print (ok ? "met" : "NOT met")
  }'
}
