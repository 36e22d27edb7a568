#!/usr/bin/env bash
# Remux speed: CPU time (user + sys) and minor page faults of vexa-remux cutting a one-minute
# 5 Mbit/s H.264 + AAC stream into 3-second segments, against ffmpeg doing the same job as a
# plain stream copy into HLS, and against the floor: reading the file and writing the same bytes
# to a tmpfs file (dd). Then the same stream played by a channel of the running service with no
# viewers (a file source, paced to real time): the service's CPU over a window taken once the
# channel's segment ring is full and turning over (its steady state, not its start), against the
# floor and ffmpeg for the bytes played in that window.
# Goals: at most 0.2 times ffmpeg's CPU and at most 2 times the floor, for both.
# Usage: bench/remux/run.sh [build-dir]   (a Release build is what counts)
# Environment: REMUX_BENCH_SERVICE_SECONDS (the service window, default 30; 0 skips it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
source bench/report.sh
build_dir=${1:-build/release}
remux="$build_dir/tools/vexa-remux/vexa-remux"
vexa_bin="$build_dir/vexa"
service_seconds=${REMUX_BENCH_SERVICE_SECONDS:-30}
[[ $service_seconds =~ ^[0-9]+$ ]] || {
  echo "remux bench: REMUX_BENCH_SERVICE_SECONDS must be a whole number" >&2
  exit 1
}
if [ ! -x "$remux" ]; then
  echo "remux bench: $remux not built" >&2
  exit 1
fi

# Everything is read from and written to tmpfs, so that the floor and the remuxers write to the
# same kind of file system and no disk enters the figures.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d -p /dev/shm vexa-remux-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 \
  -b:v 5M -minrate 5M -maxrate 5M -bufsize 5M -x264-params nal-hrd=cbr \
  -c:a aac -b:a 128k -ac 2 -f mpegts "$work/in.ts"
size=$(stat -c %s "$work/in.ts")
echo "input: $((size / 1000000)) MB, 60 s"

# CPU seconds (user + sys) and minor page faults per run of a command, "<cpu> <faults>",
# measured over five runs in a row (the clock ticks in 10 ms steps, a single run is too short to
# measure well); the output of the last run is kept in $work/<name>.log. The first argument is
# how many .ts files each run must leave in its output directory.
runs=5
cpu() {
  local name=$1 min_ts=$2
  shift 2
  # Fresh output directories, made and removed outside the measurement; @OUT@ in the command
  # stands for the run's directory.
  local i
  for ((i = 0; i < runs; i++)); do rm -rf "$work/out$i" && mkdir -p "$work/out$i"; done
  if ! /usr/bin/time -f "%U %S %R" -o "$work/$name.time" bash -c '
    log=$1 base=$2 n=$3
    shift 3
    for ((i = 0; i < n; i++)); do
      "${@//@OUT@/$base$i}" >"$log" 2>&1 || exit 1
    done' _ "$work/$name.log" "$work/out" "$runs" "$@"; then
    echo "remux bench: $name failed:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  for ((i = 0; i < runs; i++)); do
    if [ "$(find "$work/out$i" -name '*.ts' | wc -l)" -lt "$min_ts" ]; then
      echo "remux bench: $name wrote fewer than $min_ts .ts files into out$i" >&2
      exit 1
    fi
  done
  for ((i = 0; i < runs; i++)); do rm -rf "$work/out$i"; done
  awk -v n="$runs" '{ printf "%.4f %.0f", ($1 + $2) / n, $3 / n }' "$work/$name.time"
}

best() {  # the best of three measurements (by CPU), to keep the noise of a shared machine out
  local name=$1 b="" t
  shift
  for _ in 1 2 3; do
    t=$(cpu "$name" "$@")
    if [ -z "$b" ] || awk -v t="${t% *}" -v b="${b% *}" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

read -r vexa vexa_faults <<<"$(best vexa 10 "$remux" -d 3 "$work/in.ts" @OUT@)"
tail -n 1 "$work/vexa.log"
read -r ffm ffm_faults <<<"$(best ffmpeg 10 ffmpeg -hide_banner -loglevel error -y -i "$work/in.ts" -c copy \
  -f hls -hls_time 3 -hls_list_size 0 -hls_segment_filename @OUT@/%d.ts @OUT@/out.m3u8)"
read -r floor floor_faults <<<"$(best floor 1 dd if="$work/in.ts" of=@OUT@/copy.ts bs=128K status=none)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "n/a"; else printf "%.3f", a / b }'; }
echo "input: $size bytes; CPU per run (user + sys) and minor page faults per run:"
printf '  %-28s %8.4f s %8d faults\n' "vexa-remux" "$vexa" "$vexa_faults" "ffmpeg -c copy -f hls" "$ffm" \
  "$ffm_faults" "floor (dd to tmpfs)" "$floor" "$floor_faults"
r_ffm=$(ratio "$vexa" "$ffm")
r_floor=$(ratio "$vexa" "$floor")
echo "ratio vexa-remux/ffmpeg: $r_ffm (goal <= 0.200): $(met "$r_ffm" "<=" 0.2)"
echo "ratio vexa-remux/floor: $r_floor (goal <= 2.0): $(met "$r_floor" "<=" 2)"
bench_row "remux CPU, 60 s 5 Mbit/s file (s)" "$vexa" "ffmpeg $ffm" "$r_ffm" "<= 0.2" "$(met "$r_ffm" "<=" 0.2)"
bench_row "remux CPU vs copy floor (s)" "$vexa" "floor $floor" "$r_floor" "<= 2" "$(met "$r_floor" "<=" 2)"
bench_row "remux minor page faults per run" "$vexa_faults" "ffmpeg $ffm_faults, floor $floor_faults" \
  "$(ratio "$vexa_faults" "$ffm_faults")" "-" "-"

# --- a channel of the service, no viewers ---------------------------------------------------
((service_seconds > 0)) || exit 0
if [[ ! -x $vexa_bin ]]; then
  echo "remux bench: $vexa_bin not built; the service part is skipped" >&2
  bench_row "channel CPU vs ffmpeg, no viewers" "not built" "-" "-" "<= 0.2" "n/a"
  exit 0
fi
# A free loopback port pair for the service's two servers.
used=" $(ss -Htan | awk '{n = split($4, a, ":"); print a[n]}' | sort -u | tr '\n' ' ') "
api_port=
ott_port=
for ((i = 0; i < 200; i++)); do
  p=$((20000 + RANDOM % 12000))
  [[ $used == *" $p "* || $used == *" $((p + 1)) "* ]] && continue
  api_port=$p ott_port=$((p + 1))
  break
done
[[ -n $api_port ]] || {
  echo "remux bench: no free port" >&2
  exit 1
}
mkdir -p "$work/service"
cat >"$work/service/bench.conf" <<JSON
{
    "servers": {
        "api": { "listen": "127.0.0.1:$api_port", "serve": "api" },
        "ott": { "listen": "127.0.0.1:$ott_port", "serve": "ott" }
    },
    "ott": {
        "channels": {
            "bench/hd": { "enable": true, "name": "Bench", "receiver": "bench-file" }
        },
        "receivers": {
            "bench-file": { "enable": true, "name": "Bench file", "source": "$work/in.ts", "ReceiverID": "bench-file" }
        },
        "hlsaccess": { "segment_duration": 3, "segment_playlist_count": 6 }
    }
}
JSON
TMPDIR=$work/service "$vexa_bin" "$work/service/bench.conf" >"$work/service.log" 2>&1 &
service_pid=$!
# Warm-up: the window starts once the ring of 6 segments is full and has dropped its first
# segments (the media playlist's sequence has moved past 2), so that the first fill of the ring
# and the start of the service stay out of it.
deadline=$((SECONDS + 120))
ott="http://127.0.0.1:$ott_port"
sequence() {
  local media
  media=$(curl -s --max-time 5 "$ott/bench/index.m3u8" | grep -v '^#' | head -n 1 | tr -d '\r') || return 0
  [[ -n $media ]] || return 0
  [[ $media == http* ]] || media="$ott/bench/$media"
  curl -s --max-time 5 "$media" | sed -n 's/^#EXT-X-MEDIA-SEQUENCE:\([0-9]*\).*/\1/p' | head -n 1
}
until [[ $(sequence) =~ ^[0-9]+$ ]] && (($(sequence) > 2)); do
  if ! kill -0 "$service_pid" 2>/dev/null || ((SECONDS > deadline)); then
    echo "remux bench: the service's channel did not fill its segment ring:" >&2
    tail -n 20 "$work/service.log" >&2
    exit 1
  fi
  sleep 1
done
# CPU time in nanoseconds summed over the service's threads (the scheduler's own count, not
# the 10 ms clock ticks of /proc/<pid>/stat), and the process's minor faults.
cpu_ns() {
  local total=0 run rest
  for f in /proc/"$service_pid"/task/*/schedstat; do
    read -r run rest <"$f" || continue
    total=$((total + run))
  done
  local stat
  stat=$(<"/proc/$service_pid/stat")
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  echo "$total" "${fields[7]}"
}
read -r t0 mf0 <<<"$(cpu_ns)"
n0=$(date +%s%N)
sleep "$service_seconds"
read -r t1 mf1 <<<"$(cpu_ns)"
n1=$(date +%s%N)
# The file is played at its own rate: the bytes of the window follow from its duration (60 s).
read -r svc wall played <<<"$(awk -v t="$((t1 - t0))" -v ns="$((n1 - n0))" -v size="$size" \
  'BEGIN { w = ns / 1e9; printf "%.4f %.2f %.0f", t / 1e9, w, size * w / 60 }')"
# Floor and ffmpeg for the same bytes, from their per-byte cost above.
svc_floor=$(awk -v f="$floor" -v b="$played" -v s="$size" 'BEGIN { printf "%.4f", f * b / s }')
svc_ffm=$(awk -v f="$ffm" -v b="$played" -v s="$size" 'BEGIN { printf "%.4f", f * b / s }')
rs_ffm=$(ratio "$svc" "$svc_ffm")
rs_floor=$(ratio "$svc" "$svc_floor")
echo "service, one channel, no viewers: ${svc} s CPU in ${wall} s ($((mf1 - mf0)) minor faults) for" \
  "$((played / 1000000)) MB; floor ${svc_floor} s, ffmpeg ${svc_ffm} s for the same bytes"
echo "ratio channel/ffmpeg: $rs_ffm (goal <= 0.200): $(met "$rs_ffm" "<=" 0.2)"
echo "ratio channel/floor: $rs_floor (goal <= 2.0): $(met "$rs_floor" "<=" 2)"
bench_row "channel CPU, no viewers, ${wall} s (s)" "$svc" "ffmpeg $svc_ffm" "$rs_ffm" "<= 0.2" "$(met "$rs_ffm" "<=" 0.2)"
bench_row "channel CPU vs copy floor (s)" "$svc" "floor $svc_floor" "$rs_floor" "<= 2" "$(met "$rs_floor" "<=" 2)"
