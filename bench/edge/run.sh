#!/usr/bin/env bash
# Origin CPU per viewer with and without a caching edge. One vexa origin plays a file channel
# with 2-second segments and a sessionless live playlist; EDGE_BENCH_VIEWERS players
# (bench/edge/viewers.py: keep-alive connections, the playlist every second, each new segment
# once) play it first straight from the origin, then through nginx configured from
# docs/nginx-edge.conf, each run EDGE_BENCH_SECONDS long, one right after the other in the same
# run. The figure is the origin's CPU time (user + system, from /proc) per viewer-second of
# playing, less what the origin spends with nobody watching (reading and cutting the channel,
# measured over an idle period of the same length just before); the edge's own CPU is reported
# beside it. Goal: through the edge the origin spends
# at most a tenth of what it spends serving the viewers itself.
# Usage: bench/edge/run.sh [build-dir]   (a Release build is what counts)
# Environment: EDGE_BENCH_VIEWERS (default 500), EDGE_BENCH_SECONDS (default 20).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
vexa=$(realpath "$build_dir/vexa" 2>/dev/null || echo "$build_dir/vexa")
viewers=${EDGE_BENCH_VIEWERS:-500}
seconds=${EDGE_BENCH_SECONDS:-20}
source=$(realpath testdata/demo.ts 2>/dev/null || echo testdata/demo.ts)
source bench/report.sh

fail() {
  echo "edge bench: $*" >&2
  exit 1
}
[[ -x $vexa ]] || fail "$vexa not built"
for tool in nginx python3 curl ss awk pgrep; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run: bash scripts/setup.sh bench)"
done
[[ -f $source ]] || fail "$source is missing (run: make fixtures)"
[[ $viewers =~ ^[1-9][0-9]*$ ]] || fail "EDGE_BENCH_VIEWERS must be a positive integer"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "EDGE_BENCH_SECONDS must be a positive integer"
want_fds=$((viewers * 3 + 256))
if (($(ulimit -n) < want_fds)); then ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; fi

work=$(mktemp -d)
chmod 755 "$work"
vexa_pid='' nginx_pid=''
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT
  if ((rc != 0)); then
    [[ -s $work/vexa.log ]] && tail -n 20 "$work/vexa.log" >&2
    [[ -s $work/edge/error.log ]] && tail -n 20 "$work/edge/error.log" >&2
  fi
  [[ -n $nginx_pid ]] && stop_pid "$nginx_pid"
  [[ -n $vexa_pid ]] && stop_pid "$vexa_pid"
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

taken=" "
free_port() {
  local used p i
  used=" $(ss -Htan | awk '{n = split($4, a, ":"); print a[n]}' | sort -u | tr '\n' ' ') "
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    if [[ $used != *" $p "* && $taken != *" $p "* ]]; then
      taken+="$p "
      printf -v "$1" '%s' "$p"
      return 0
    fi
  done
  fail "no free loopback port found"
}
api_port='' ott_port='' edge_port=''
free_port api_port
free_port ott_port
free_port edge_port

hz=$(getconf CLK_TCK)
cpu_ticks() { # <pid>...: user + system clock ticks of the processes
  local total=0 pid stat
  local -a f
  for pid; do
    stat=$(<"/proc/$pid/stat") || fail "process $pid is gone"
    read -r -a f <<<"${stat##*) }"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# --- origin ----------------------------------------------------------------------------------
mkdir -p "$work/vexa"
cat >"$work/vexa/vexa.conf" <<JSON
{
    "servers": {
        "api": {"listen": "127.0.0.1:$api_port", "serve": "api"},
        "ott": {"listen": "127.0.0.1:$ott_port", "serve": "ott", "connlimit": $((viewers * 2 + 100))}
    },
    "ott": {
        "channels": {"demo/hd": {"enable": true, "name": "Demo", "receiver": "file"}},
        "receivers": {"file": {"enable": true, "name": "File", "source": "$source", "ReceiverID": "file"}},
        "hlsaccess": {"media_access": "live", "segment_duration": 2, "segment_playlist_count": 6}
    }
}
JSON
(cd "$work/vexa" && VEXA_TRUSTED_EDGES=127.0.0.1 TMPDIR=$work/vexa exec "$vexa" vexa.conf >"$work/vexa.log" 2>&1) &
vexa_pid=$!
deadline=$((SECONDS + 60))
until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$ott_port/demo/index.m3u8" || true) == 200 ]]; do
  kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited during start-up"
  ((SECONDS < deadline)) || fail "the channel is not live after 60 s"
  sleep 0.5
done

# --- edge ------------------------------------------------------------------------------------
workers=$(sed -nE 's/^[[:space:]]*int threads = ([0-9]+);.*/\1/p' src/core/server/web/app.h | head -n1)
workers=${workers:-2}
mkdir -p "$work/edge/tmp"
conf=$(<docs/nginx-edge.conf)
conf=${conf//@WORKERS@/$workers}
conf=${conf//@DIR@/$work/edge}
conf=${conf//@LISTEN@/127.0.0.1:$edge_port}
conf=${conf//@ORIGINS@/server 127.0.0.1:$ott_port;}
conf=${conf//worker_connections 4096/worker_connections $((viewers * 2 + 256))}
if (($(id -u) == 0)); then conf="user nobody $(id -gn nobody 2>/dev/null || echo nogroup);"$'\n'"$conf"; fi
printf '%s\n' "$conf" >"$work/edge/nginx.conf"
nginx -p "$work/edge/" -c "$work/edge/nginx.conf" -e "$work/edge/error.log" >"$work/edge/stdout.log" 2>&1 &
nginx_pid=$!
deadline=$((SECONDS + 10))
until curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$edge_port/"; do
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx exited during start-up: $(cat "$work/edge/stdout.log")"
  ((SECONDS < deadline)) || fail "nginx does not answer after 10 s"
  sleep 0.2
done
# The master and the processes that stay: workers and the cache manager (the cache loader
# leaves after a minute).
sleep 1
mapfile -t nginx_pids < <(
  echo "$nginx_pid"
  pgrep -P "$nginx_pid" -f "worker process|cache manager"
)

# --- runs ------------------------------------------------------------------------------------
declare -A R
# play <name> <base url>: one run of the viewers; fills R[<name>.*].
play() {
  local name=$1 url=$2 v0 n0 t0 line kv
  v0=$(cpu_ticks "$vexa_pid")
  n0=$(cpu_ticks "${nginx_pids[@]}")
  t0=$(date +%s%N)
  python3 bench/edge/viewers.py "$url" /demo/hd/live.m3u8 "$viewers" "$seconds" >"$work/$name.out" 2>&1 ||
    { cat "$work/$name.out" >&2; fail "the viewers of the $name run failed"; }
  R[$name.wall]=$(awk -v ns="$(($(date +%s%N) - t0))" 'BEGIN { printf "%.2f", ns / 1e9 }')
  R[$name.vexa]=$(awk -v t="$(($(cpu_ticks "$vexa_pid") - v0))" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  R[$name.nginx]=$(awk -v t="$(($(cpu_ticks "${nginx_pids[@]}") - n0))" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  line=$(grep -m1 '^viewers=' "$work/$name.out") || { cat "$work/$name.out" >&2; fail "no summary from the $name run"; }
  for kv in $line; do R[$name.${kv%%=*}]=${kv#*=}; done
  grep '^error:' "$work/$name.out" >&2 || true
  ((R[$name.errors] == 0)) || fail "$name: ${R[$name.errors]} viewer requests failed"
  # Milliseconds of origin CPU per viewer-second.
  R[$name.per_viewer]=$(awk -v c="${R[$name.vexa]}" -v i="$idle" -v w="${R[$name.wall]}" -v n="$viewers" -v s="$seconds" \
    'BEGIN { v = c - i * w; if (v < 0) v = 0; printf "%.4f", 1000 * v / (n * s) }')
  echo "$name: $viewers viewers, ${R[$name.playlists]} playlists, ${R[$name.segments]} segments," \
    "$(awk -v b="${R[$name.bytes]}" 'BEGIN { printf "%.0f", b / 1e6 }') MB in ${R[$name.wall]} s;" \
    "origin CPU ${R[$name.vexa]} s (${R[$name.per_viewer]} ms per viewer-second), edge CPU ${R[$name.nginx]} s"
}

echo "edge bench: vexa $vexa on 127.0.0.1:$ott_port, nginx ($workers workers) on 127.0.0.1:$edge_port"
v0=$(cpu_ticks "$vexa_pid")
t0=$(date +%s%N)
sleep "$seconds"
# CPU seconds per second of the origin with nobody watching.
idle=$(awk -v t="$(($(cpu_ticks "$vexa_pid") - v0))" -v hz="$hz" -v ns="$(($(date +%s%N) - t0))" \
  'BEGIN { printf "%.4f", t / hz / (ns / 1e9) }')
echo "idle: the origin spends $(awk -v i="$idle" 'BEGIN { printf "%.1f", 100 * i }')% of a core with nobody watching"
play direct "http://127.0.0.1:$ott_port"
play edge "http://127.0.0.1:$edge_port"

ratio=$(awk -v e="${R[edge.per_viewer]}" -v d="${R[direct.per_viewer]}" 'BEGIN { if (d <= 0) print "n/a"; else printf "%.3f", e / d }')
echo "origin CPU per viewer through the edge against direct: $ratio"
bench_row "origin CPU per viewer, $viewers viewers, through an nginx edge (ms per viewer-s)" \
  "${R[edge.per_viewer]}" "direct ${R[direct.per_viewer]}" "$ratio" "<= 0.1" "$(met "$ratio" "<=" 0.1)"
