#!/usr/bin/env bash
# Channel density: K channels (10, 50, 100, 200), each fed by its own UDP unicast source at the
# fixture's ~5 Mbit/s, cut into 3-second segments and archived on disk. One vexa-udp-sender
# process feeds them all. Per K, over a measurement window after a warm-up: the service's CPU per
# channel, its resident memory per channel against the bytes of a channel's ring, its threads
# against the running receivers, the archive's write rate against the input rate, and whether
# every channel's archive index chains without a gap. The sender's own CPU is shown too, and the
# resident memory split into the segment blocks (the pool's shared memory file) and the rest (heap,
# stacks). Then the mixed run: K channels and V viewers playing them live at once
# (vexa-hls-viewers, bench/density/hls_viewers.cpp): whether every viewer got every segment and every channel kept up.
# Goals: at most 1% of a core per channel (100 channels per core); resident memory per channel at
# most 1.25 times its ring's bytes; at most one thread more per running receiver than the
# service has with no channel, besides the one timer thread the receivers share (started with the
# first receiver); every channel on time.
# Usage: bench/density/run.sh [build-dir]   (a Release build is what counts)
# Environment: DENSITY_CHANNELS (default "10 50 100 200"), DENSITY_WINDOW (seconds measured per
# K, default 30), DENSITY_WARMUP (seconds before the window, default 15), DENSITY_MIXED
# ("<channels> <viewers>" of the mixed run, default "200 2000"; empty skips it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
source bench/report.sh
build_dir=${1:-build/release}
vexa=$build_dir/vexa
sender=$build_dir/bench/density/vexa-udp-sender
viewers=$build_dir/bench/density/vexa-hls-viewers
counts=${DENSITY_CHANNELS:-10 50 100 200}
window=${DENSITY_WINDOW:-30}
warmup=${DENSITY_WARMUP:-15}
segment_duration=3
ring=8 # segments a channel keeps in memory (segment_playlist_count's default)

fail() {
  echo "density bench: $*" >&2
  exit 1
}
[[ -x $vexa ]] || fail "$vexa not built"
[[ -x $sender ]] || fail "$sender not built"
[[ -x $viewers ]] || fail "$viewers not built"
for tool in ffmpeg curl ss awk python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
[[ $window =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ ]] || fail "DENSITY_WINDOW and DENSITY_WARMUP are whole seconds"
for k in $counts; do [[ $k =~ ^[1-9][0-9]*$ ]] || fail "DENSITY_CHANNELS holds '$k'"; done

# The fixture: one minute of 720p H.264 + AAC at a constant 5 Mbit/s, a key frame every 3 s;
# made once and kept in the build directory.
fixture=$build_dir/bench/density/source-5M.ts
if [[ ! -s $fixture ]]; then
  echo "density bench: making $fixture"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 75 -keyint_min 75 -sc_threshold 0 \
    -b:v 5M -minrate 5M -maxrate 5M -bufsize 5M -x264-params nal-hrd=cbr \
    -c:a aac -b:a 128k -ac 2 -muxrate 5500k -f mpegts "$fixture.tmp" || fail "ffmpeg could not make the fixture"
  mv "$fixture.tmp" "$fixture"
fi
fixture_rate=$(($(stat -c %s "$fixture") * 8 / 60))

work=$(mktemp -d)
vexa_pid=
sender_pid=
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
  if ((rc != 0)) && [[ -s $work/vexa.log ]]; then
    echo "density bench: last lines of the vexa log:" >&2
    tail -n 20 "$work/vexa.log" >&2
  fi
  [[ -n $sender_pid ]] && stop_pid "$sender_pid"
  [[ -n $vexa_pid ]] && stop_pid "$vexa_pid"
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A run of n free ports (TCP and UDP) below the ephemeral range: prints the first.
free_ports() {
  local n=$1 used p i j ok
  used=" $(ss -Htuan | awk '{n = split($5, a, ":"); print a[n]}' | sort -u | tr '\n' ' ') "
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % (12000 - n)))
    ok=1
    for ((j = 0; j < n; j++)); do
      if [[ $used == *" $((p + j)) "* ]]; then
        ok=0
        break
      fi
    done
    if ((ok)); then
      echo "$p"
      return 0
    fi
  done
  fail "no run of $n free ports found"
}

hz=$(getconf CLK_TCK)
ticks() { # user + system clock ticks of a process, all its threads
  local stat
  stat=$(<"/proc/$1/stat") || fail "process $1 is gone"
  local -a f
  read -r -a f <<<"${stat##*) }"
  echo $((f[11] + f[12]))
}
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
udp_drops() { awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["RcvbufErrors"] }' /proc/net/snmp; }

# write_config <file> <k> <udp base port> <api port> <ott port> <archive dir>
write_config() {
  local file=$1 k=$2 base=$3 api=$4 ott=$5 archive=$6 i sep
  {
    echo '{'
    echo "  \"servers\": {\"api\": {\"listen\": \"127.0.0.1:$api\", \"serve\": \"api\"},"
    echo "              \"ott\": {\"listen\": \"127.0.0.1:$ott\", \"serve\": \"ott\"}},"
    echo '  "ott": {'
    echo "    \"hlsaccess\": {\"segment_duration\": $segment_duration, \"segment_playlist_count\": $ring},"
    echo "    \"storages\": {\"archive\": {\"duration\": 1, \"local\": \"$archive\"}},"
    echo '    "channels": {'
    for ((i = 0; i < k; i++)); do
      sep=,
      ((i == k - 1)) && sep=
      echo "      \"c$i/live\": {\"enable\": true, \"name\": \"c$i\", \"storage\": \"archive\", \"receiver\": \"r$i\"}$sep"
    done
    echo '    },'
    echo '    "receivers": {'
    for ((i = 0; i < k; i++)); do
      sep=,
      ((i == k - 1)) && sep=
      echo "      \"r$i\": {\"enable\": true, \"name\": \"r$i\", \"source\": \"udp://127.0.0.1:$((base + i))\", \"ReceiverID\": \"r$i\"}$sep"
    done
    echo '    }'
    echo '  }'
    echo '}'
  } >"$file"
}

# start_vexa <config>: starts the service and waits until its API server answers.
start_vexa() {
  local conf=$1 api=$2 deadline
  TMPDIR=$work "$vexa" "$conf" >"$work/vexa.log" 2>&1 &
  vexa_pid=$!
  deadline=$((SECONDS + 30))
  until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$api/") != 000 ]]; do
    kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited during start-up"
    ((SECONDS < deadline)) || fail "vexa's API server does not answer after 30 s"
    sleep 0.2
  done
}

# archive_check <archive dir> <k> <segments wanted>: prints "<channels on time> <mean segment
# bytes> <gaps>". A channel is on time when its archive holds at least the wanted segments, each
# starting where the one before ended (start times are whole seconds: 1.5 s slack).
archive_check() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, os, sys
root, k, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ok, sizes, gaps = 0, [], 0
found = []
for d, _, files in os.walk(root):
    if "index.json" in files:
        found.append(os.path.join(d, "index.json"))
for path in found:
    try:
        with open(path) as f:
            items = json.load(f).get("Items") or []
    except (OSError, ValueError) as e:
        print(f"{path}: {e}", file=sys.stderr)  # unreadable: that channel is not on time
        continue
    sizes += [i["Size"] for i in items]
    g = sum(1 for a, b in zip(items, items[1:])
            if abs(b["StartTime"] - (a["StartTime"] + a["Duration"] / 1000)) > 1.5)
    gaps += g
    if g == 0 and len(items) >= want:
        ok += 1
print(ok, int(sum(sizes) / len(sizes)) if sizes else 0, gaps)
PY
}

# --- the service with no channel: the base of the thread and memory figures -----------------
port=$(free_ports 2)
mkdir -p "$work/base"
write_config "$work/base/vexa.conf" 0 0 "$port" $((port + 1)) "$work/base/archive"
start_vexa "$work/base/vexa.conf" "$port"
sleep 2
base_threads=$(status_field "$vexa_pid" Threads)
base_rss=$(status_field "$vexa_pid" VmRSS)
base_anon=$(status_field "$vexa_pid" RssAnon)
base_shmem=$(status_field "$vexa_pid" RssShmem)
base_file=$(status_field "$vexa_pid" RssFile)
stop_pid "$vexa_pid"
vexa_pid=
echo "service with no channel: $base_threads threads, $((base_rss / 1024)) MB resident"
echo "fixture: $fixture, $(awk -v r="$fixture_rate" 'BEGIN { printf "%.2f", r / 1e6 }') Mbit/s;" \
  "${segment_duration}-second segments, a ring of $ring; warm-up ${warmup} s, window ${window} s per K"

printf '\n%5s %9s %9s %11s %9s %13s %11s %8s %9s %10s\n' K "cpu/ch %" "rss/ch MB" "ring/ch MB" "rss/ring" \
  "threads" "archive MB/s" "in MB/s" "on time" "sender %"
for k in $counts; do
  first=$(free_ports $((k + 2)))
  api=$first ott=$((first + 1)) base=$((first + 2))
  dir=$work/k$k
  mkdir -p "$dir/archive"
  write_config "$dir/vexa.conf" "$k" "$base" "$api" "$ott" "$dir/archive"
  start_vexa "$dir/vexa.conf" "$api"
  "$sender" -s $((warmup + window + 30)) "$fixture" 127.0.0.1 "$base" "$k" >"$dir/sender.log" 2>&1 &
  sender_pid=$!
  sleep "$warmup"
  kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited with $k channels"
  kill -0 "$sender_pid" 2>/dev/null || fail "the sender exited: $(cat "$dir/sender.log")"
  v0=$(ticks "$vexa_pid")
  s0=$(ticks "$sender_pid")
  a0=$(du -sb "$dir/archive" | cut -f1)
  d0=$(udp_drops)
  n0=$(date +%s%N)
  sleep "$window"
  v1=$(ticks "$vexa_pid")
  s1=$(ticks "$sender_pid")
  a1=$(du -sb "$dir/archive" | cut -f1)
  d1=$(udp_drops)
  n1=$(date +%s%N)
  threads=$(status_field "$vexa_pid" Threads)
  rss=$(status_field "$vexa_pid" VmRSS)
  # Where the resident memory is: the segment blocks live in the pool's memory file (shared),
  # the rest is heap, stacks and code (anonymous and file-backed).
  read -r rss_anon rss_shmem rss_file <<<"$(awk '$1 == "RssAnon:" { a = $2 } $1 == "RssShmem:" { s = $2 }
    $1 == "RssFile:" { f = $2 } END { print a + 0, s + 0, f + 0 }' "/proc/$vexa_pid/status")"
  stop_pid "$sender_pid"
  sender_pid=
  read -r on_time seg_bytes gaps <<<"$(archive_check "$dir/archive" "$k" "$((window / segment_duration - 1))")"
  stop_pid "$vexa_pid"
  vexa_pid=
  read -r cpu_ch rss_ch ring_ch rss_ratio arch_rate in_rate sender_pct < <(awk -v v="$((v1 - v0))" \
    -v s="$((s1 - s0))" -v hz="$hz" -v ns="$((n1 - n0))" -v k="$k" -v rss="$rss" -v brss="$base_rss" \
    -v seg="$seg_bytes" -v ring="$ring" -v a="$((a1 - a0))" -v rate="$fixture_rate" 'BEGIN {
      w = ns / 1e9
      # A segment occupies whole 385,024-byte blocks.
      blocks = int((seg + 385023) / 385024)
      ringb = ring * blocks * 385024
      rch = (rss - brss) * 1024 / k
      printf "%.3f %.2f %.2f %.2f %.2f %.2f %.1f\n", 100 * v / hz / w / k, rch / 1e6, ringb / 1e6,
        (ringb > 0 ? rch / ringb : 0), a / w / 1e6, k * rate / 8 / 1e6, 100 * s / hz / w
    }')
  drops=$((d1 - d0))
  printf '%5d %9s %9s %11s %9s %13s %11s %8s %9s %10s\n' "$k" "$cpu_ch" "$rss_ch" "$ring_ch" "$rss_ratio" \
    "$threads (<= $((base_threads + 1 + k)))" "$arch_rate" "$in_rate" "$on_time/$k" "$sender_pct"
  ((drops == 0)) || echo "      UDP receive-buffer drops in the window (whole machine): $drops"
  ((gaps == 0)) || echo "      gaps in the archive indexes: $gaps"
  awk -v k="$k" -v a="$rss_anon" -v s="$rss_shmem" -v f="$rss_file" -v ba="$base_anon" -v bs="$base_shmem" \
    -v bf="$base_file" -v ring="$ring_ch" 'BEGIN {
      printf "      resident per channel: segment blocks %.2f MB (%.2f x ring), heap and stacks %.2f MB (%.2f x ring), files %.2f MB\n",
        (s - bs) * 1024 / k / 1e6, (s - bs) * 1024 / k / 1e6 / ring, (a - ba) * 1024 / k / 1e6,
        (a - ba) * 1024 / k / 1e6 / ring, (f - bf) * 1024 / k / 1e6
    }'
  tail -n 1 "$dir/sender.log" | sed 's/^/      /'
  # CPU and memory per channel count only when every channel kept up: a starved service that
  # drops input costs less per channel.
  fed() { if ((on_time == k)); then met "$@"; else echo "n/a: $on_time/$k on time"; fi; }
  bench_row "density K=$k: CPU per channel (% of a core)" "$cpu_ch" "sender $sender_pct% for all" "-" "<= 1" \
    "$(fed "$cpu_ch" "<=" 1)"
  bench_row "density K=$k: RSS per channel vs ring bytes (MB)" "$rss_ch" "ring $ring_ch" "$rss_ratio" "<= 1.25" \
    "$(fed "$rss_ratio" "<=" 1.25)"
  # The base: the service with no channel, plus the timer thread all receivers share.
  bench_row "density K=$k: threads vs base + shared timer + receivers" "$threads" "$((base_threads + 1 + k))" \
    "$(awk -v t="$threads" -v b="$((base_threads + 1))" -v k="$k" 'BEGIN { printf "%.2f", (t - b) / k }') per receiver" \
    "<= 1 per receiver" "$( ((threads <= base_threads + 1 + k)) && echo met || echo "NOT met")"
  bench_row "density K=$k: archive write rate vs input (MB/s)" "$arch_rate" "input $in_rate" \
    "$(awk -v a="$arch_rate" -v i="$in_rate" 'BEGIN { printf "%.2f", (i > 0 ? a / i : 0) }')" "~1" "-"
  bench_row "density K=$k: channels on time (no archive gaps)" "$on_time" "$k" \
    "$(awk -v a="$on_time" -v k="$k" 'BEGIN { printf "%.2f", a / k }')" "1.00" \
    "$( ((on_time == k)) && echo met || echo "NOT met")"
  rm -rf "$dir"
done

# --- the mixed run: channels and live viewers at once -----------------------------------------
# DENSITY_MIXED="<channels> <viewers>" (default "200 2000"; empty skips it). Every viewer plays one
# channel live (vexa-hls-viewers, one thread for them all: each viewer its own connection, the
# media playlist polled every half target duration, every new segment fetched); viewers are spread
# evenly over the channels. The viewers' own CPU is shown, so that a client that could not keep up
# can be told from a service that could not.
read -r mixed_k mixed_viewers <<<"${DENSITY_MIXED-200 2000}"
if [[ -n ${mixed_k:-} ]]; then
  [[ $mixed_k =~ ^[1-9][0-9]*$ && ${mixed_viewers:-} =~ ^[1-9][0-9]*$ ]] ||
    fail "DENSITY_MIXED is \"<channels> <viewers>\""
  k=$mixed_k
  # Each viewer's connection is a descriptor in the service and in the viewers' process.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  first=$(free_ports $((k + 2)))
  api=$first ott=$((first + 1)) base=$((first + 2))
  dir=$work/mixed
  mkdir -p "$dir/archive"
  write_config "$dir/vexa.conf" "$k" "$base" "$api" "$ott" "$dir/archive"
  start_vexa "$dir/vexa.conf" "$api"
  "$sender" -s $((warmup + window + 30)) "$fixture" 127.0.0.1 "$base" "$k" >"$dir/sender.log" 2>&1 &
  sender_pid=$!
  sleep "$warmup"
  kill -0 "$vexa_pid" 2>/dev/null || fail "vexa exited with $k channels"
  # A channel's master playlist answers 425 until it holds enough segments: the viewers join once
  # every channel answers (a channel that never gets there fails its viewers).
  deadline=$((SECONDS + 60))
  for ((c = 0; c < k; c++)); do
    until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$ott/c$c/index.m3u8") == 200 ]]; do
      if ((SECONDS >= deadline)); then
        echo "      the master playlist of c$c still does not answer 200 after 60 s more"
        break 2
      fi
      sleep 1
    done
  done
  v0=$(ticks "$vexa_pid")
  n0=$(date +%s%N)
  "$viewers" 127.0.0.1 "$ott" '/c{}/index.m3u8' "$k" "$mixed_viewers" "$window" \
    >"$dir/viewers.log" 2>&1 || fail "the viewers failed: $(tail -n 5 "$dir/viewers.log")"
  v1=$(ticks "$vexa_pid")
  n1=$(date +%s%N)
  threads=$(status_field "$vexa_pid" Threads)
  rss=$(status_field "$vexa_pid" VmRSS)
  stop_pid "$sender_pid"
  sender_pid=
  read -r on_time seg_bytes gaps <<<"$(archive_check "$dir/archive" "$k" "$((window / segment_duration - 1))")"
  stop_pid "$vexa_pid"
  vexa_pid=
  summary=$(grep -m1 '^viewers-summary ' "$dir/viewers.log") || fail "the viewers printed no summary: $(cat "$dir/viewers.log")"
  declare -A V=()
  for kv in ${summary#viewers-summary }; do V[${kv%%=*}]=${kv#*=}; done
  read -r cpu_pct serve_rate <<<"$(awk -v v="$((v1 - v0))" -v hz="$hz" -v ns="$((n1 - n0))" -v b="${V[bytes]}" \
    'BEGIN { w = ns / 1e9; printf "%.1f %.1f\n", 100 * v / hz / w, b / w / 1e6 }')"
  echo
  echo "mixed: $k channels, $mixed_viewers viewers, ${window} s: ${V[complete]} viewers got every segment" \
    "(${V[segments]} segments, ${V[missed]} missed, ${V[behind]} behind at the end, ${V[errors]} errors, $serve_rate MB/s served);" \
    "$on_time/$k channels on time; vexa $cpu_pct% of a core, $threads threads, $((rss / 1024)) MB resident;" \
    "the viewers' client $(awk -v c="${V[cpu_ms]}" -v ns="$((n1 - n0))" 'BEGIN { printf "%.1f", 100 * c * 1e6 / ns }')% of a core," \
    "its polls at most ${V[late_ms]} ms late"
  grep -v '^viewers-summary ' "$dir/viewers.log" | head -n 5 | sed 's/^/      /' || true
  ((gaps == 0)) || echo "      gaps in the archive indexes: $gaps"
  bench_row "mixed $k channels + $mixed_viewers viewers: viewers that got every segment" "${V[complete]}" \
    "$mixed_viewers" "$(awk -v a="${V[complete]}" -v n="$mixed_viewers" 'BEGIN { printf "%.2f", a / n }')" "1.00" \
    "$( ((V[complete] == mixed_viewers)) && echo met || echo "NOT met")"
  bench_row "mixed $k channels + $mixed_viewers viewers: channels on time (no archive gaps)" "$on_time" "$k" \
    "$(awk -v a="$on_time" -v k="$k" 'BEGIN { printf "%.2f", a / k }')" "1.00" \
    "$( ((on_time == k)) && echo met || echo "NOT met")"
  bench_row "mixed $k channels + $mixed_viewers viewers: segments served (MB/s)" "$serve_rate" \
    "$mixed_viewers viewers" "-" "-" "-"
  rm -rf "$dir"
fi
