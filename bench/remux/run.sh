#!/usr/bin/env bash
# Remux speed: CPU time (user + sys) of vexa-remux cutting a one-minute 5 Mbit/s H.264 + AAC
# stream into 3-second segments, against ffmpeg doing the same job as a plain stream copy into
# HLS. Goal: vexa-remux needs at most a fifth of ffmpeg's CPU time.
# Usage: bench/remux/run.sh [build-dir]   (a Release build is what counts)
set -euo pipefail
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

# CPU seconds (user + sys) of one command; its output is kept in $work/<name>.log.
cpu() {
  local name=$1
  shift
  /usr/bin/time -f "%U %S" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1
  awk '{ printf "%.3f", $1 + $2 }' "$work/$name.time"
}

best() {  # the best of three runs, to keep the noise of a shared machine out
  local name=$1 b="" t
  shift
  for _ in 1 2 3; do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    t=$(cpu "$name" "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

vexa=$(best vexa "$remux" -d 3 "$work/in.ts" "$work/out")
tail -n 1 "$work/vexa.log"
ffm=$(best ffmpeg ffmpeg -hide_banner -loglevel error -y -i "$work/in.ts" -c copy -f hls -hls_time 3 \
  -hls_list_size 0 -hls_segment_filename "$work/out/%d.ts" "$work/out/out.m3u8")

echo "vexa-remux cpu: ${vexa}s"
echo "ffmpeg -c copy -f hls cpu: ${ffm}s"
awk -v v="$vexa" -v f="$ffm" 'BEGIN {
  if (f <= 0) { print "ratio: n/a (ffmpeg took no measurable time)"; exit 0 }
  r = v / f
  printf "ratio vexa/ffmpeg: %.3f (goal <= 0.200): %s\n", r, (r <= 0.2 ? "met" : "missed")
}'
