#!/usr/bin/env bash
# Segment delivery: bytes sent per CPU-second of the server, vexa's ott server against nginx
# serving copies of the same segments from disk (sendfile), each under the same wrk load of
# keep-alive connections spread over the segment URIs, at two segment sizes and several
# connection counts; then live media playlist requests per CPU-second for two channels with an
# eight-segment ring, one with a 1-hour and one with a 24-hour archive. CPU time is user +
# system time of the server's processes (all nginx workers and the master included) read from
# /proc over the load run. The machine may be busy with other work: every figure is a ratio of
# two servers measured one right after the other in the same run, or a per-core rate.
# Goals: at 1,000 connections vexa sends at least 1.1 times as many bytes per CPU-second as
# nginx at both segment sizes; live media playlists reach 50,000 requests per second per core
# whatever the archive's depth.
# Usage: bench/ott/run.sh [build-dir]   (a Release build is what counts)
# Environment: OTT_BENCH_SECONDS (length of each load run, default 8; the segment URIs stay
# valid only while the segments are in the ring, so each run takes fresh ones),
# OTT_BENCH_CONNECTIONS (the connection counts, default "100 1000 5000"; the goal is read at
# 1000), OTT_BENCH_SEGMENTS (how many of the newest segments are requested, default 3),
# OTT_BENCH_SOURCE (the small-segment source, default testdata/demo.ts: 2-second segments of
# ~190 kB), OTT_BENCH_BIG_SOURCE (the large-segment source, default a 5 Mbit/s file made once
# in the build directory: ~1.3 MB segments), OTT_BENCH_PLAYLIST_CONNECTIONS (default 1000),
# OTT_BENCH_PERF (a directory: every vexa load run is also recorded with `perf record -g` and
# the top of `perf report --no-children` is written there; the recording costs CPU, so such a
# run's figures are not the ones to compare), OTT_BENCH_PARTS (which runs to make, default
# "segments playlists").
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
vexa=$build_dir/vexa
seconds=${OTT_BENCH_SECONDS:-8}
conn_list=${OTT_BENCH_CONNECTIONS:-100 1000 5000}
goal_connections=1000
segments=${OTT_BENCH_SEGMENTS:-3}
source=${OTT_BENCH_SOURCE:-testdata/demo.ts}
big_source=${OTT_BENCH_BIG_SOURCE:-}
playlist_connections=${OTT_BENCH_PLAYLIST_CONNECTIONS:-1000}
perf_dir=${OTT_BENCH_PERF:-}
parts=" ${OTT_BENCH_PARTS:-segments playlists} "
wrk_threads=2
# Two seconds per segment. The segment runs use the longest ring, fifteen: the newest segment
# stays fetchable for at least 28 seconds, the third newest for at least 24, which covers a run
# on a busy machine. The playlist runs use the default ring of eight.
segment_duration=2
segment_ring=15
playlist_ring=8

fail() {
  echo "ott bench: $*" >&2
  exit 1
}

[[ -x $vexa ]] || fail "$vexa not built"
for tool in wrk nginx curl pgrep ss awk ffmpeg truncate xargs; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run: bash scripts/setup.sh bench)"
done
if [[ -n $perf_dir ]]; then
  command -v perf >/dev/null || fail "perf is missing (run: bash scripts/setup.sh bench)"
  mkdir -p "$perf_dir"
  perf_dir=$(realpath "$perf_dir")
fi
for p in $parts; do
  [[ $p == segments || $p == playlists ]] || fail "OTT_BENCH_PARTS holds '$p' (segments, playlists)"
done
[[ -f $source ]] || fail "$source is missing (run: make fixtures)"
source=$(realpath "$source")
[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_SECONDS must be a positive integer"
[[ $segments =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_SEGMENTS must be a positive integer"
[[ $playlist_connections =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_PLAYLIST_CONNECTIONS must be a positive integer"
most_connections=$playlist_connections
for c in $conn_list; do
  [[ $c =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_CONNECTIONS holds '$c'"
  ((c > most_connections)) && most_connections=$c
done

# The large-segment source: 20 seconds of 720p H.264 + AAC at a constant 5 Mbit/s, a key frame
# every 2 s; made once and kept in the build directory.
if [[ -z $big_source ]]; then
  big_source=$build_dir/bench/ott/source-5M.ts
  if [[ ! -s $big_source ]]; then
    echo "ott bench: making $big_source"
    mkdir -p "$(dirname "$big_source")"
    ffmpeg -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 20 \
      -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 \
      -b:v 5M -minrate 5M -maxrate 5M -bufsize 5M -x264-params nal-hrd=cbr \
      -c:a aac -b:a 128k -ac 2 -muxrate 5500k -f mpegts "$big_source.tmp" || fail "ffmpeg could not make $big_source"
    mv "$big_source.tmp" "$big_source"
  fi
fi
[[ -f $big_source ]] || fail "$big_source is missing"
big_source=$(realpath "$big_source")
# They go into the JSON configuration as they stand.
for f in "$source" "$big_source"; do
  [[ $f != *[\"\\]* ]] || fail "source paths must not contain quotes or backslashes: $f"
done

# Every connection is a descriptor in wrk and in the server under test (both inherit this).
want_fds=$((most_connections * 2 + 256))
if (($(ulimit -n) < want_fds)); then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
(($(ulimit -n) >= most_connections + 64)) ||
  fail "open-file limit $(ulimit -n) is too low for $most_connections connections (raise the hard limit)"

# nginx gets as many workers as vexa's HTTP engine has threads, so that both may use the same
# number of cores.
workers=$(sed -nE 's/^[[:space:]]*int threads = ([0-9]+);.*/\1/p' src/core/server/web/app.h | head -n1)
if [[ -z $workers ]]; then
  workers=2
  echo "ott bench: cannot read the engine's thread count from src/core/server/web/app.h; using $workers nginx workers" >&2
fi

work=$(mktemp -d)
# nginx workers may run as another user: they must be able to read the served copies.
chmod 755 "$work"
vexa_pid=
nginx_pid=

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "ott bench: pid $pid did not stop within 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT
  if ((rc != 0)); then
    if [[ -s $work/vexa.log ]]; then
      echo "ott bench: last lines of the vexa log:" >&2
      tail -n 20 "$work/vexa.log" >&2
    fi
    if [[ -s $work/nginx/error.log ]]; then
      echo "ott bench: last lines of the nginx error log:" >&2
      tail -n 20 "$work/nginx/error.log" >&2
    fi
  fi
  [[ -n $nginx_pid ]] && stop_pid "$nginx_pid"
  [[ -n $vexa_pid ]] && stop_pid "$vexa_pid"
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Free loopback ports below the ephemeral range, so that none of wrk's client ports collides.
# free_port <variable>: stores a port that no socket uses and no earlier call handed out.
taken_ports=" "
free_port() {
  local used p i
  used=" $(ss -Htan | awk '{n = split($4, a, ":"); print a[n]}' | sort -u | tr '\n' ' ') "
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    if [[ $used != *" $p "* && $taken_ports != *" $p "* ]]; then
      taken_ports+="$p "
      printf -v "$1" '%s' "$p"
      return 0
    fi
  done
  fail "no free loopback port found"
}
api_port='' ott_port='' nginx_port=''
free_port api_port
free_port ott_port
free_port nginx_port
ott=http://127.0.0.1:$ott_port

http_code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" || true; }

# CPU time of the given processes, all their threads included: "<user> <system>" in clock ticks.
cpu_ticks() {
  local user=0 sys=0 pid stat
  local -a f
  for pid; do
    stat=$(<"/proc/$pid/stat") || fail "process $pid is gone"
    read -r -a f <<<"${stat##*) }"
    # After the command name: state is field 3 of the stat line, utime 14, stime 15.
    user=$((user + f[11]))
    sys=$((sys + f[12]))
  done
  echo "$user $sys"
}
# cpu_seconds <ticks before> <ticks after>: "<user> <system>" seconds in between.
cpu_seconds() {
  local -a a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  awk -v u="$((b[0] - a[0]))" -v s="$((b[1] - a[1]))" -v hz="$hz" 'BEGIN { printf "%.2f %.2f", u / hz, s / hz }'
}
hz=$(getconf CLK_TCK)

now_ns() { date +%s%N; }

# --- vexa ------------------------------------------------------------------------------------

# start_vexa <channels JSON> <storages JSON> <ring length>: one vexa process on the ott port.
start_vexa() {
  local channels=$1 storages=$2 ring=$3
  mkdir -p "$work/vexa"
  cat >"$work/vexa/bench.conf" <<JSON
{
    "servers": {
        "api": {
            "listen": "127.0.0.1:$api_port",
            "serve": "api"
        },
        "ott": {
            "listen": "127.0.0.1:$ott_port",
            "serve": "ott"
        }
    },
    "ott": {
        $channels,
        $storages
        "hlsaccess": {
            "segment_duration": $segment_duration,
            "segment_playlist_count": $ring
        }
    }
}
JSON
  TMPDIR=$work/vexa "$vexa" "$work/vexa/bench.conf" >"$work/vexa.log" 2>&1 &
  vexa_pid=$!
}

stop_vexa() {
  stop_pid "$vexa_pid"
  vexa_pid=
}

# One channel per entry "<key>|<source>|<storage or empty>|<hours>", each played by its own file
# receiver.
channels_json() {
  local entry key src storage hours ch='' rc='' n=0
  for entry; do
    IFS='|' read -r key src storage hours <<<"$entry"
    n=$((n + 1))
    [[ -n $ch ]] && ch+=","
    [[ -n $rc ]] && rc+=","
    ch+="\"$key\": {\"enable\": true, \"name\": \"Bench $n\", \"receiver\": \"file-$n\""
    [[ -n $storage ]] && ch+=", \"storage\": \"$storage\", \"duration\": $hours"
    ch+="}"
    rc+="\"file-$n\": {\"enable\": true, \"name\": \"File $n\", \"source\": \"$src\", \"ReceiverID\": \"file-$n\"}"
  done
  echo "\"channels\": {$ch}, \"receivers\": {$rc}"
}

# The master playlist answers 425 until the channel holds more than four segments (or carries
# on an archive's numbering).
wait_master() {
  local group=$1 deadline=$((SECONDS + 60)) code=
  while :; do
    kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited during start-up"
    code=$(http_code "$ott/$group/index.m3u8")
    [[ $code == 200 ]] && return 0
    ((SECONDS < deadline)) || fail "the master playlist of $group still answers '$code' after 60 s"
    sleep 0.5
  done
}

# The path part of a playlist URI (they carry the request's origin).
uri_path() {
  local uri=$1
  if [[ $uri =~ ^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]+(/.*)$ ]]; then
    echo "${BASH_REMATCH[1]}"
  elif [[ $uri == /* ]]; then
    echo "$uri"
  else
    fail "unexpected relative playlist URI '$uri'"
  fi
}

# Opens a viewer session of a channel group: prints the path of its media playlist.
media_playlist_path() {
  local group=$1 master uri
  master=$(curl -sf --max-time 5 "$ott/$group/index.m3u8") || fail "master playlist request of $group failed"
  uri=$(grep -v '^#' <<<"$master" | grep -m1 . || true)
  [[ -n $uri ]] || fail "the master playlist of $group lists no media playlist: $master"
  uri_path "$uri"
}

# idle_cpu <label>: the running channel's own cost (reading, remuxing and cutting the file).
idle_cpu() {
  local before t0 u s
  before=$(cpu_ticks "$vexa_pid")
  t0=$(now_ns)
  sleep 3
  read -r u s <<<"$(cpu_seconds "$before" "$(cpu_ticks "$vexa_pid")")"
  echo "vexa: idle with the $1 channel running: $(awk -v u="$u" -v s="$s" -v ns="$(($(now_ns) - t0))" \
    'BEGIN { printf "%.1f", 100 * (u + s) / (ns / 1e9) }')% of a core"
}

# --- load runs -------------------------------------------------------------------------------
declare -A R

# load <name> <connections> <base-url> <paths-file> <pid>...: one wrk run; fills R[<name>.<key>].
load() {
  local name=$1 conns=$2 url=$3 paths=$4
  shift 4
  local before after t0 t1 line kv perf_pid=
  if [[ -n $perf_dir && $name == vexa* || -n $perf_dir && $name == playlist* ]]; then
    perf record -g -F 999 -p "$1" -o "$work/$name.perf" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  before=$(cpu_ticks "$@")
  t0=$(now_ns)
  if ! wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 10s \
    -s bench/ott/paths.lua "$url" -- "$paths" >"$work/$name.wrk" 2>&1; then
    cat "$work/$name.wrk" >&2
    fail "wrk against $name failed"
  fi
  t1=$(now_ns)
  after=$(cpu_ticks "$@")
  if [[ -n $perf_pid ]]; then
    wait "$perf_pid" || true
    perf report -i "$work/$name.perf" --no-children --percent-limit 0.7 --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 40 >"$perf_dir/$name.txt" || true
    echo "$name: profile in $perf_dir/$name.txt"
  fi
  line=$(grep -m1 '^wrk-summary ' "$work/$name.wrk") || {
    cat "$work/$name.wrk" >&2
    fail "wrk against $name printed no summary"
  }
  for kv in ${line#wrk-summary }; do
    R[$name.${kv%%=*}]=${kv#*=}
  done
  read -r "R[$name.user]" "R[$name.sys]" <<<"$(cpu_seconds "$before" "$after")"
  R[$name.cpu]=$(awk -v u="${R[$name.user]}" -v s="${R[$name.sys]}" 'BEGIN { printf "%.2f", u + s }')
  R[$name.wall]=$(awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f", ns / 1e9 }')
  ((R[$name.requests] > 0)) || fail "$name answered no request"
  if ((R[$name.status] > 0)); then
    fail "$name answered ${R[$name.status]} of ${R[$name.requests]} requests with an error status"
  fi
  local sock=$((R[$name.connect] + R[$name.read] + R[$name.write] + R[$name.timeout]))
  if ((sock > 0)); then
    echo "$name: socket errors: connect ${R[$name.connect]}, read ${R[$name.read]}," \
      "write ${R[$name.write]}, timeout ${R[$name.timeout]}"
  fi
  report "$name"
}

# report <name>: one line per run.
report() {
  local n=$1
  awk -v name="$n" -v req="${R[$n.requests]}" -v bytes="${R[$n.bytes]}" -v us="${R[$n.duration_us]}" \
    -v cpu="${R[$n.cpu]}" -v user="${R[$n.user]}" -v sys="${R[$n.sys]}" -v wall="${R[$n.wall]}" \
    -v p50="${R[$n.p50_us]}" -v p99="${R[$n.p99_us]}" 'BEGIN {
      s = us / 1e6
      printf "%-22s %7.0f req/s %7.1f MB/s  CPU %5.2f s (user %5.2f, sys %5.2f) in %5.2f s = %.2f cores  latency p50 %.0f ms, p99 %.0f ms\n",
        name ":", req / s, bytes / s / 1e6, cpu, user, sys, wall, cpu / wall, p50 / 1e3, p99 / 1e3
    }'
}

per_cpu() { # <numerator> <cpu seconds>
  awk -v n="$1" -v c="$2" 'BEGIN { if (c <= 0) print "inf"; else printf "%.0f", n / c }'
}

# --- nginx -----------------------------------------------------------------------------------
# It serves copies of every segment the runs request, from one root.
www=$work/www
mkdir -p "$work/nginx/tmp" "$www"
user_line=
if (($(id -u) == 0)); then
  user_line="user nobody $(id -gn nobody 2>/dev/null || echo nogroup);"
fi
cat >"$work/nginx/nginx.conf" <<NGINX
$user_line
worker_processes $workers;
worker_rlimit_nofile $want_fds;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
    worker_connections $((most_connections + 256));
}
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    types {
        video/mp2t ts;
        application/vnd.apple.mpegurl m3u8;
    }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $www;
    }
}
NGINX
echo ok >"$www/ready.txt"
chmod -R a+rX "$www"
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
deadline=$((SECONDS + 10))
while [[ $(http_code "http://127.0.0.1:$nginx_port/ready.txt") != 200 ]]; do
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx exited during start-up: $(cat "$work/nginx/stdout.log")"
  ((SECONDS < deadline)) || fail "nginx does not answer after 10 s"
  sleep 0.2
done
mapfile -t nginx_pids < <(
  echo "$nginx_pid"
  pgrep -P "$nginx_pid"
)
((${#nginx_pids[@]} == workers + 1)) ||
  fail "expected $workers nginx workers, found $((${#nginx_pids[@]} - 1))"
echo "nginx: http://127.0.0.1:$nginx_port, $workers workers, sendfile on, keep-alive"

# --- segments --------------------------------------------------------------------------------
source bench/report.sh

# fetch_segments <paths-file>: a fresh session's newest segments, copied for nginx; prints their
# mean size in bytes.
fetch_segments() {
  local paths=$1 media playlist uri path size total=0
  local -a uris
  media=$(media_playlist_path demo)
  playlist=$(curl -sf --max-time 5 "$ott$media") || fail "media playlist request failed"
  mapfile -t uris < <(grep -v '^#' <<<"$playlist" | grep . | tail -n "$segments")
  ((${#uris[@]} > 0)) || fail "the media playlist lists no segment: $playlist"
  : >"$paths"
  for uri in "${uris[@]}"; do
    path=$(uri_path "$uri")
    mkdir -p "$www$(dirname "$path")"
    curl -sf --max-time 10 -o "$www$path" "$ott$path" || fail "download of $path failed"
    size=$(stat -c %s "$www$path")
    # An unknown name is answered with one null packet: the segment must already have left.
    ((size > 188)) || fail "segment $path came back with $size bytes"
    total=$((total + size))
    echo "$path" >>"$paths"
  done
  chmod -R a+rX "$www"
  echo $((total / ${#uris[@]}))
}

# A segment that left the ring is answered with one null packet, which would flatter the
# figures. Names leave in ring order and never come back: if every one still resolves after the
# run, all did during it.
check_ring() {
  local path
  while read -r path; do
    curl -sf --max-time 10 -o "$work/check.ts" "$ott$path" || fail "fetching $path after the run failed"
    cmp -s "$work/check.ts" "$www$path" ||
      fail "segment $path left the ring during the run (shorten OTT_BENCH_SECONDS or use fewer OTT_BENCH_SEGMENTS)"
  done <"$1"
}

# segment_runs <label> <source>: vexa plays the source; per connection count, vexa and then
# nginx serve the same fresh segments.
segment_runs() {
  local label=$1 src=$2 c mean paths v n vb nb ratio goal
  start_vexa "$(channels_json "demo/hd|$src||")" "" "$segment_ring"
  echo "vexa: $vexa, ott server $ott, $workers engine threads, playing $src"
  echo "vexa: waiting for the channel (about $((segment_duration * 6)) s)"
  wait_master demo
  idle_cpu "$label"
  for c in $conn_list; do
    paths=$work/segments-$label-$c.paths
    mean=$(fetch_segments "$paths")
    echo "segments ($label): $segments of the session's playlist, mean $((mean / 1000)) kB;" \
      "$c connections, $wrk_threads wrk threads, ${seconds} s per run"
    v=vexa-$label-$c
    n=nginx-$label-$c
    load "$v" "$c" "$ott" "$paths" "$vexa_pid"
    check_ring "$paths"
    sleep 1
    load "$n" "$c" "http://127.0.0.1:$nginx_port" "$paths" "${nginx_pids[@]}"
    vb=$(per_cpu "${R[$v.bytes]}" "${R[$v.cpu]}")
    nb=$(per_cpu "${R[$n.bytes]}" "${R[$n.cpu]}")
    ratio=$(awk -v v="$vb" -v n="$nb" 'BEGIN { if (v == "inf" || n == "inf" || n <= 0) print "n/a"; else printf "%.2f", v / n }')
    echo "segments ($label, $c connections), bytes per CPU-second: vexa $(awk -v v="$vb" 'BEGIN { printf "%.1f", v / 1e6 }') MB," \
      "nginx $(awk -v n="$nb" 'BEGIN { printf "%.1f", n / 1e6 }') MB, ratio $ratio"
    if ((c == goal_connections)); then goal=">= 1.1"; else goal="(reported)"; fi
    bench_row "segment serving, $((mean / 1000)) kB segments, $c conns (MB per CPU-s)" \
      "$(awk -v v="$vb" 'BEGIN { printf "%.1f", v / 1e6 }')" \
      "nginx $(awk -v n="$nb" 'BEGIN { printf "%.1f", n / 1e6 }')" "$ratio" "$goal" \
      "$(if ((c == goal_connections)); then met "$ratio" ">=" 1.1; else echo "-"; fi)"
  done
  stop_vexa
}

if [[ $parts == *" segments "* ]]; then
  segment_runs small "$source"
  segment_runs big "$big_source"
fi

if [[ $parts == *" playlists "* ]]; then
  # --- live media playlist ---------------------------------------------------------------------
  # Two channels with the same source and an eight-segment ring; one carries on a 1-hour archive,
  # the other a 24-hour one. The archives are made up: an index of 2-second entries and a file of
  # one packet's size for each, as if the channel had run that long.
  archive=$work/archive
  make_archive() { # <channel key> <hours>
    local dir=$archive/$1 hours=$2 now count
    mkdir -p "$dir"
    now=$(date +%s)
    count=$((hours * 3600 / segment_duration))
    awk -v start="$((now - hours * 3600 - 10))" -v n="$count" -v d="$segment_duration" -v dir="$dir" \
      'BEGIN { for (i = 0; i < n; i++) printf "%s/%d-%d.ts\n", dir, start + i * d, d * 1000 }' |
      xargs truncate -s 188
    awk -v start="$((now - hours * 3600 - 10))" -v n="$count" -v d="$segment_duration" 'BEGIN {
      printf "{\"Sequence\":%d,\"Size\":%d,\"Duration\":%d,\"Items\":[", n, n * 188, n * d * 1000000000
      for (i = 0; i < n; i++) printf "%s{\"StartTime\":%d,\"Duration\":%d,\"Size\":188}", (i ? "," : ""), start + i * d, d * 1000
      print "]}"
    }' >"$dir/index.json"
  }
  make_archive h1/hd 1
  make_archive h24/hd 24
  start_vexa "$(channels_json "h1/hd|$source|archive|1" "h24/hd|$source|archive|24")" \
    "\"storages\": {\"archive\": {\"duration\": 24, \"local\": \"$archive\"}}," "$playlist_ring"
  echo "vexa: two channels carrying on archives of 1 h and 24 h"
  wait_master h1
  wait_master h24
  declare -A pl_core
  for group in h1 h24; do
    # A fresh session per run, once the ring is full, so that both runs list the same number of
    # segments.
    deadline=$((SECONDS + 60))
    while :; do
      media=$(media_playlist_path "$group")
      curl -sf --max-time 5 -o "$work/playlist.m3u8" "$ott$media" || fail "media playlist request failed"
      entries=$(grep -c '^#EXTINF' "$work/playlist.m3u8" || true)
      ((entries >= playlist_ring)) && break
      ((SECONDS < deadline)) || fail "the ring of $group holds $entries segments after 60 s"
      sleep 1
    done
    echo "$media" >"$work/playlist-$group.paths"
    echo "playlist ($group): $entries segments listed, $playlist_connections connections"
    load "playlist-$group" "$playlist_connections" "$ott" "$work/playlist-$group.paths" "$vexa_pid"
    n=playlist-$group
    pl_core[$group]=$(awk -v req="${R[$n.requests]}" -v us="${R[$n.duration_us]}" -v cpu="${R[$n.cpu]}" \
      -v wall="${R[$n.wall]}" 'BEGIN { c = cpu / wall; if (c <= 0) print "n/a"; else printf "%.0f", req / (us / 1e6) / c }')
    echo "live media playlist ($group archive): ${pl_core[$group]} req/s per core"
  done
  stop_vexa

  # The peer: nginx serving the last playlist's bytes as a static file under the same load.
  mkdir -p "$www$(dirname "$media")"
  cp "$work/playlist.m3u8" "$www$media"
  chmod -R a+rX "$www"
  echo "$media" >"$work/playlist-nginx.paths"
  load "playlist-nginx" "$playlist_connections" "http://127.0.0.1:$nginx_port" "$work/playlist-nginx.paths" \
    "${nginx_pids[@]}"
  n=playlist-nginx
  pl_nginx=$(awk -v req="${R[$n.requests]}" -v us="${R[$n.duration_us]}" -v cpu="${R[$n.cpu]}" \
    -v wall="${R[$n.wall]}" 'BEGIN { c = cpu / wall; if (c <= 0) print "n/a"; else printf "%.0f", req / (us / 1e6) / c }')
  echo "nginx, the same playlist from a file: $pl_nginx req/s per core"

  for group in h1 h24; do
    hours=${group#h}
    bench_row "live media playlist, $hours h archive (req/s per core)" "${pl_core[$group]}" \
      "nginx, same bytes from a file: $pl_nginx" \
      "$(awk -v p="${pl_core[$group]}" -v n="$pl_nginx" 'BEGIN { if (p == "n/a" || n == "n/a" || n <= 0) print "n/a"; else printf "%.2f", p / n }')" \
      ">= 50000" "$(met "${pl_core[$group]}" ">=" 50000)"
  done
  depth_ratio=$(awk -v a="${pl_core[h24]}" -v b="${pl_core[h1]}" \
    'BEGIN { if (a == "n/a" || b == "n/a" || b <= 0) print "n/a"; else printf "%.2f", a / b }')
  bench_row "live media playlist rate, 24 h archive against 1 h" "${pl_core[h24]}" "1 h: ${pl_core[h1]}" \
    "$depth_ratio" ">= 0.9" "$(met "$depth_ratio" ">=" 0.9)"
fi
