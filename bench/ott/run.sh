#!/usr/bin/env bash
# Segment delivery: bytes sent per CPU-second of the server, vexa's ott server against nginx
# serving copies of the same segments from disk (sendfile), each under the same wrk load of
# keep-alive connections spread over the segment URIs; then live media playlist requests per
# CPU-second. CPU time is user + system time of the server's processes (all nginx workers and
# the master included) read from /proc over the load run.
# Goal: vexa sends at least 1.1 times as many bytes per CPU-second as nginx.
# Usage: bench/ott/run.sh [build-dir]   (a Release build is what counts)
# Environment: OTT_BENCH_SECONDS (length of each load run, default 8; the segment URIs stay
# valid only while the segments are in the ring), OTT_BENCH_CONNECTIONS (default 1000),
# OTT_BENCH_SEGMENTS (how many of the newest segments are requested, default 3),
# OTT_BENCH_SOURCE (the MPEG-TS file the channel plays in a loop, default testdata/demo.ts, whose
# 2-second segments are small, ~190 kB; a higher bitrate shifts the weight from per-request to
# per-byte costs).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
vexa=$build_dir/vexa
seconds=${OTT_BENCH_SECONDS:-8}
connections=${OTT_BENCH_CONNECTIONS:-1000}
segments=${OTT_BENCH_SEGMENTS:-3}
source=${OTT_BENCH_SOURCE:-testdata/demo.ts}
wrk_threads=2
# Two seconds per segment and a ring of eight: the newest segment stays fetchable for at least
# 14 seconds, the third newest for at least 10 (longer while the ring is still filling up).
segment_duration=2

fail() {
  echo "ott bench: $*" >&2
  exit 1
}

[[ -x $vexa ]] || fail "$vexa not built"
for tool in wrk nginx curl pgrep ss awk; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run: bash scripts/setup.sh bench)"
done
[[ -f $source ]] || fail "$source is missing (run: make fixtures)"
source=$(realpath "$source")
# It goes into the JSON configuration as it stands.
[[ $source != *[\"\\]* ]] || fail "the source path must not contain quotes or backslashes: $source"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_SECONDS must be a positive integer"
[[ $connections =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_CONNECTIONS must be a positive integer"
[[ $segments =~ ^[1-9][0-9]*$ ]] || fail "OTT_BENCH_SEGMENTS must be a positive integer"

# Every connection is a descriptor in wrk and in the server under test (both inherit this).
want_fds=$((connections * 2 + 256))
if (($(ulimit -n) < want_fds)); then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
(($(ulimit -n) >= connections + 64)) ||
  fail "open-file limit $(ulimit -n) is too low for $connections connections (raise the hard limit)"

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

# --- vexa ----------------------------------------------------------------------------------
mkdir -p "$work/vexa"
conf=$work/vexa/bench.conf
cat >"$conf" <<JSON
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
        "channels": {
            "demo/hd": {
                "enable": true,
                "name": "Demo",
                "receiver": "demo-file"
            }
        },
        "receivers": {
            "demo-file": {
                "enable": true,
                "name": "Demo file",
                "source": "$source",
                "ReceiverID": "demo-file"
            }
        },
        "hlsaccess": {
            "segment_duration": $segment_duration
        }
    }
}
JSON

echo "vexa: $vexa, ott server $ott, $workers engine threads, playing $source"
TMPDIR=$work/vexa "$vexa" "$conf" >"$work/vexa.log" 2>&1 &
vexa_pid=$!

# The master playlist answers 425 until the channel holds more than four segments.
echo "vexa: waiting for the channel (about $((segment_duration * 6)) s)"
deadline=$((SECONDS + 60))
code=
while :; do
  kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited during start-up"
  code=$(http_code "$ott/demo/index.m3u8")
  [[ $code == 200 ]] && break
  ((SECONDS < deadline)) || fail "the master playlist still answers '$code' after 60 s"
  sleep 0.5
done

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

# Opens a viewer session: prints the path of its media playlist.
media_playlist_path() {
  local master uri
  master=$(curl -sf --max-time 5 "$ott/demo/index.m3u8") || fail "master playlist request failed"
  uri=$(grep -v '^#' <<<"$master" | grep -m1 . || true)
  [[ -n $uri ]] || fail "the master playlist lists no media playlist: $master"
  uri_path "$uri"
}

# Idle cost of the running channel (reading, remuxing and cutting the file), for reference.
idle_before=$(cpu_ticks "$vexa_pid")
t0=$(now_ns)
sleep 3
read -r idle_user idle_sys <<<"$(cpu_seconds "$idle_before" "$(cpu_ticks "$vexa_pid")")"
idle_cpu=$(awk -v u="$idle_user" -v s="$idle_sys" -v ns="$(($(now_ns) - t0))" \
  'BEGIN { printf "%.1f", 100 * (u + s) / (ns / 1e9) }')
echo "vexa: idle with the channel running: ${idle_cpu}% of a core"

# --- load runs -----------------------------------------------------------------------------
declare -A R

# load <name> <base-url> <paths-file> <pid>...: one wrk run; fills R[<name>.<key>].
load() {
  local name=$1 url=$2 paths=$3
  shift 3
  local before after t0 t1 line kv
  before=$(cpu_ticks "$@")
  t0=$(now_ns)
  if ! wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 10s \
    -s bench/ott/paths.lua "$url" -- "$paths" >"$work/$name.wrk" 2>&1; then
    cat "$work/$name.wrk" >&2
    fail "wrk against $name failed"
  fi
  t1=$(now_ns)
  after=$(cpu_ticks "$@")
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
}

# report <name>: one line per run.
report() {
  local n=$1
  awk -v name="$n" -v req="${R[$n.requests]}" -v bytes="${R[$n.bytes]}" -v us="${R[$n.duration_us]}" \
    -v cpu="${R[$n.cpu]}" -v user="${R[$n.user]}" -v sys="${R[$n.sys]}" -v wall="${R[$n.wall]}" \
    -v p50="${R[$n.p50_us]}" -v p99="${R[$n.p99_us]}" 'BEGIN {
      s = us / 1e6
      printf "%-9s %7.0f req/s %7.1f MB/s  CPU %5.2f s (user %5.2f, sys %5.2f) in %5.2f s = %.2f cores  latency p50 %.0f ms, p99 %.0f ms\n",
        name ":", req / s, bytes / s / 1e6, cpu, user, sys, wall, cpu / wall, p50 / 1e3, p99 / 1e3
    }'
}

per_cpu() { # <numerator> <cpu seconds>
  awk -v n="$1" -v c="$2" 'BEGIN { if (c <= 0) print "inf"; else printf "%.0f", n / c }'
}

# --- segments ------------------------------------------------------------------------------
www=$work/www
media=$(media_playlist_path)
playlist=$(curl -sf --max-time 5 "$ott$media") || fail "media playlist request failed"
mapfile -t seg_uris < <(grep -v '^#' <<<"$playlist" | grep . | tail -n "$segments")
((${#seg_uris[@]} > 0)) || fail "the media playlist lists no segment: $playlist"
: >"$work/segments.paths"
seg_bytes=0
for uri in "${seg_uris[@]}"; do
  path=$(uri_path "$uri")
  mkdir -p "$www$(dirname "$path")"
  curl -sf --max-time 10 -o "$www$path" "$ott$path" || fail "download of $path failed"
  size=$(stat -c %s "$www$path")
  # An unknown name is answered with one null packet: the segment must already have left.
  ((size > 188)) || fail "segment $path came back with $size bytes"
  seg_bytes=$((seg_bytes + size))
  echo "$path" >>"$work/segments.paths"
done
chmod -R a+rX "$www"
seg_mean=$((seg_bytes / ${#seg_uris[@]}))
echo "segments: ${#seg_uris[@]} of the session's playlist, mean $((seg_mean / 1000)) kB;" \
  "$connections connections, $wrk_threads wrk threads, ${seconds} s per run"

load vexa "$ott" "$work/segments.paths" "$vexa_pid"
# A segment that left the ring is answered with one null packet, which would flatter the figures.
# Names leave in ring order and never come back: if every one still resolves after the run, all
# did during it.
while read -r path; do
  curl -sf --max-time 10 -o "$work/check.ts" "$ott$path" || fail "fetching $path after the run failed"
  cmp -s "$work/check.ts" "$www$path" ||
    fail "segment $path left the ring during the run (shorten OTT_BENCH_SECONDS or use fewer OTT_BENCH_SEGMENTS)"
done <"$work/segments.paths"

# --- nginx ---------------------------------------------------------------------------------
mkdir -p "$work/nginx/tmp"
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
    worker_connections $((connections + 256));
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
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
first=$(head -n1 "$work/segments.paths")
deadline=$((SECONDS + 10))
while [[ $(http_code "http://127.0.0.1:$nginx_port$first") != 200 ]]; do
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx exited during start-up: $(cat "$work/nginx/stdout.log")"
  ((SECONDS < deadline)) || fail "nginx does not serve $first after 10 s"
  sleep 0.2
done
mapfile -t nginx_pids < <(
  echo "$nginx_pid"
  pgrep -P "$nginx_pid"
)
((${#nginx_pids[@]} == workers + 1)) ||
  fail "expected $workers nginx workers, found $((${#nginx_pids[@]} - 1))"
echo "nginx: http://127.0.0.1:$nginx_port, $workers workers, sendfile on, keep-alive"

sleep 1
load nginx "http://127.0.0.1:$nginx_port" "$work/segments.paths" "${nginx_pids[@]}"

# --- live media playlist -------------------------------------------------------------------
# A fresh session: one that fetched nothing for a playlist span (16 s) has expired.
media=$(media_playlist_path)
curl -sf --max-time 5 -o /dev/null "$ott$media" || fail "media playlist request failed"
echo "$media" >"$work/playlist.paths"
sleep 1
load playlist "$ott" "$work/playlist.paths" "$vexa_pid"

# --- figures -------------------------------------------------------------------------------
echo
report vexa
report nginx
report playlist
vexa_bpc=$(per_cpu "${R[vexa.bytes]}" "${R[vexa.cpu]}")
nginx_bpc=$(per_cpu "${R[nginx.bytes]}" "${R[nginx.cpu]}")
awk -v v="$vexa_bpc" -v n="$nginx_bpc" 'BEGIN {
  printf "segments, bytes per CPU-second: vexa %.1f MB, nginx %.1f MB\n", v / 1e6, n / 1e6
  if (n == "inf" || v == "inf") { print "ratio vexa/nginx: not measurable (no CPU time recorded)"; exit }
  r = v / n
  printf "ratio vexa/nginx: %.2f (goal >= 1.1: %s)\n", r, (r >= 1.1 ? "met" : "NOT met")
}'
awk -v req="${R[playlist.requests]}" -v us="${R[playlist.duration_us]}" -v cpu="${R[playlist.cpu]}" \
  -v wall="${R[playlist.wall]}" 'BEGIN {
  rps = req / (us / 1e6)
  cores = cpu / wall
  if (cores <= 0) { printf "live media playlist: %.0f req/s, no CPU time recorded\n", rps; exit }
  printf "live media playlist: %.0f req/s on %.2f cores = %.0f req/s per core\n", rps, cores, rps / cores
}'

# --- rows of the closing table ---------------------------------------------------------------
source bench/report.sh
seg_ratio=$(awk -v v="$vexa_bpc" -v n="$nginx_bpc" 'BEGIN { if (v == "inf" || n == "inf" || n <= 0) print "n/a"; else printf "%.2f", v / n }')
bench_row "segment serving, $((seg_mean / 1000)) kB segments, $connections conns (MB per CPU-s)" \
  "$(awk -v v="$vexa_bpc" 'BEGIN { printf "%.1f", v / 1e6 }')" \
  "nginx $(awk -v n="$nginx_bpc" 'BEGIN { printf "%.1f", n / 1e6 }')" "$seg_ratio" ">= 1.1" "$(met "$seg_ratio" ">=" 1.1)"
pl_core=$(awk -v req="${R[playlist.requests]}" -v us="${R[playlist.duration_us]}" -v cpu="${R[playlist.cpu]}" \
  -v wall="${R[playlist.wall]}" 'BEGIN { c = cpu / wall; if (c <= 0) print "n/a"; else printf "%.0f", req / (us / 1e6) / c }')
bench_row "live media playlist (req/s per core)" "$pl_core" "goal 50000" \
  "$(awk -v p="$pl_core" 'BEGIN { if (p == "n/a") print "n/a"; else printf "%.2f", p / 50000 }')" ">= 50000" \
  "$(met "$pl_core" ">=" 50000)"
