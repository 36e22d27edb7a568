#!/usr/bin/env bash
# Remux speed: CPU time (user + sys) of vexa-remux cutting a one-minute 5 Mbit/s H.264 + AAC
# stream into 3-second segments, against ffmpeg doing the same job as a plain stream copy into
# HLS. Goal: vexa-remux needs at most a fifth of ffmpeg's CPU time.
# Usage: bench/remux/run.sh [build-dir]   (a Release build is what counts)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
remux="$build_dir/tools/vexa-remux/vexa-remux"
if [ ! -x "$remux" ]; then
  echo "remux bench: $remux not built" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 \
  -b:v 5M -minrate 5M -maxrate 5M -bufsize 5M -x264-params nal-hrd=cbr \
  -c:a aac -b:a 128k -ac 2 -f mpegts "$work/in.ts"
size=$(stat -c %s "$work/in.ts")
echo "input: $((size / 1000000)) MB, 60 s"

# CPU seconds (user + sys) per run of a command, measured over five runs in a row (the
# clock ticks in 10 ms steps, a single run is too short to measure well); the output of the
# last run is kept in $work/<name>.log.
runs=5
cpu() {
  local name=$1
  shift
  # Fresh output directories, made and removed outside the measurement; @OUT@ in the command
  # stands for the run's directory.
  local i
  for ((i = 0; i < runs; i++)); do rm -rf "$work/out$i" && mkdir -p "$work/out$i"; done
  if ! /usr/bin/time -f "%U %S" -o "$work/$name.time" bash -c '
    log=$1 base=$2 n=$3
    shift 3
    for ((i = 0; i < n; i++)); do
      "${@//@OUT@/$base$i}" >"$log" 2>&1 || exit 1
    done' _ "$work/$name.log" "$work/out" "$runs" "$@"; then
    echo "remux bench: $name failed:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  # Every run must have written its segments.
  for ((i = 0; i < runs; i++)); do
    if [ "$(find "$work/out$i" -name '*.ts' | wc -l)" -lt 10 ]; then
      echo "remux bench: $name wrote no segments into out$i" >&2
      exit 1
    fi
  done
  for ((i = 0; i < runs; i++)); do rm -rf "$work/out$i"; done
  awk -v n="$runs" '{ printf "%.4f", ($1 + $2) / n }' "$work/$name.time"
}

best() {  # the best of three measurements, to keep the noise of a shared machine out
  local name=$1 b="" t
  shift
  for _ in 1 2 3; do
    t=$(cpu "$name" "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

vexa=$(best vexa "$remux" -d 3 "$work/in.ts" @OUT@)
tail -n 1 "$work/vexa.log"
ffm=$(best ffmpeg ffmpeg -hide_banner -loglevel error -y -i "$work/in.ts" -c copy -f hls -hls_time 3 \
  -hls_list_size 0 -hls_segment_filename @OUT@/%d.ts @OUT@/out.m3u8)

echo "vexa-remux cpu: ${vexa}s"
echo "ffmpeg -c copy -f hls cpu: ${ffm}s"
awk -v v="$vexa" -v f="$ffm" 'BEGIN {
  if (f <= 0) { print "ratio: n/a (ffmpeg took no measurable time)"; exit 0 }
  r = v / f
  printf "ratio vexa/ffmpeg: %.3f (goal <= 0.200): %s\n", r, (r <= 0.2 ? "met" : "missed")
}'
