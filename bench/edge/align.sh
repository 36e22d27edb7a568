#!/usr/bin/env bash
# Two origins on one source: how far their segments line up. One ffmpeg plays a file in a loop
# at its own pace and sends every datagram to two UDP ports (as one multicast group would reach
# two receivers); two vexa processes each cut the same channel from one of them, the second
# started ALIGN_STAGGER seconds after the first, as an origin restarted later would be. Once
# both list segments, and ALIGN_SECONDS later, both sessionless live playlists are read at the
# same moment, every segment they both list is fetched, and per media sequence number the script prints each origin's segment
# duration, the presentation time of its first video packet and its name, then a summary: the
# offset between the two numberings, how many boundaries fall on the same source frame, and
# whether any name is shared.
# Usage: bench/edge/align.sh [build-dir]   (any build; default build/release)
# Environment: ALIGN_SECONDS (default 40), ALIGN_STAGGER (default 5), ALIGN_SOURCE (default
# testdata/demo.ts).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
vexa=$build_dir/vexa
seconds=${ALIGN_SECONDS:-40}
stagger=${ALIGN_STAGGER:-5}
source=${ALIGN_SOURCE:-testdata/demo.ts}

fail() {
  echo "align: $*" >&2
  exit 1
}
[[ -x $vexa ]] || fail "$vexa not built"
for tool in ffmpeg ffprobe curl ss awk; do command -v "$tool" >/dev/null || fail "$tool is missing"; done
[[ -f $source ]] || fail "$source is missing (run: make fixtures)"
source=$(realpath "$source")

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$? pid
  trap - EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((rc != 0)); then
    for f in "$work"/*.log; do
      [[ -s $f ]] && { echo "== $f" >&2; tail -n 15 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

taken=" "
free_port() { # <variable> <tcp|udp>
  local used p i
  used=" $(ss -Han "-${2:0:1}" | awk '{n = split($4, a, ":"); print a[n]}' | sort -u | tr '\n' ' ') "
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    if [[ $used != *" $p "* && $taken != *" $p "* ]]; then
      taken+="$p "
      printf -v "$1" '%s' "$p"
      return 0
    fi
  done
  fail "no free port"
}
udp_a='' udp_b='' ott_a='' ott_b='' api_a='' api_b=''
free_port udp_a u
free_port udp_b u
free_port ott_a t
free_port ott_b t
free_port api_a t
free_port api_b t

# start_origin <name> <udp port> <ott port> <api port>
start_origin() {
  mkdir -p "$work/$1"
  cat >"$work/$1/vexa.conf" <<JSON
{
    "servers": {
        "api": {"listen": "127.0.0.1:$4", "serve": "api"},
        "ott": {"listen": "127.0.0.1:$3", "serve": "ott"}
    },
    "ott": {
        "channels": {"tv/hd": {"enable": true, "name": "TV", "receiver": "mcast"}},
        "receivers": {"mcast": {"enable": true, "name": "Multicast", "source": "udp://127.0.0.1:$2", "ReceiverID": "mcast"}},
        "hlsaccess": {"media_access": "live", "segment_duration": 2, "segment_playlist_count": 15}
    }
}
JSON
  (cd "$work/$1" && TMPDIR=$work/$1 exec "$(realpath "$OLDPWD/$vexa")" vexa.conf >"$work/$1.log" 2>&1) &
  pids+=($!)
}

ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$source" -map 0 -c copy -f tee \
  "[f=mpegts]udp://127.0.0.1:$udp_a?pkt_size=1316|[f=mpegts]udp://127.0.0.1:$udp_b?pkt_size=1316" \
  >"$work/ffmpeg.log" 2>&1 &
pids+=($!)
start_origin a "$udp_a" "$ott_a" "$api_a"
sleep "$stagger"
start_origin b "$udp_b" "$ott_b" "$api_b"
# Each origin first analyses the stream; once both list segments they cut for ALIGN_SECONDS.
deadline=$((SECONDS + 120))
for port in "$ott_a" "$ott_b"; do
  until curl -sf --max-time 5 "http://127.0.0.1:$port/tv/hd/live.m3u8" | grep -q '^#EXTINF'; do
    ((SECONDS < deadline)) || fail "no segments on 127.0.0.1:$port after 120 s"
    sleep 1
  done
done
echo "align: origin b started ${stagger} s after origin a; both cut, then ${seconds} s more"
sleep "$seconds"

# Both playlists at the same moment.
curl -sf --max-time 5 -o "$work/a.m3u8" "http://127.0.0.1:$ott_a/tv/hd/live.m3u8" &
curl_a=$!
curl -sf --max-time 5 -o "$work/b.m3u8" "http://127.0.0.1:$ott_b/tv/hd/live.m3u8" &
curl_b=$!
wait "$curl_a" "$curl_b" || true
[[ -s $work/a.m3u8 && -s $work/b.m3u8 ]] || fail "a live playlist could not be read"

# list <playlist>: "<sequence> <duration> <uri>" per segment.
list() {
  awk -F'[:,]' '/^#EXT-X-MEDIA-SEQUENCE:/ { seq = $2 } /^#EXTINF:/ { d = $2 } /^[^#]/ && NF { print seq++, d, $0 }' "$1"
}
# The first video PTS of a segment; "-" when it cannot be read (a first segment that starts
# mid-stream, before the programme tables).
first_pts() {
  local pts
  pts=$(ffprobe -v quiet -select_streams v:0 -show_entries packet=pts_time -read_intervals "%+#1" \
    -of default=nw=1:nk=1 "$1" 2>/dev/null | head -n1 || true)
  echo "${pts:--}"
}
for o in a b; do
  : >"$work/$o.rows"
  while read -r seq dur uri; do
    curl -sf --max-time 10 -o "$work/$o-$seq.ts" "$uri" || continue
    echo "$seq $dur $(first_pts "$work/$o-$seq.ts") $(basename "$uri" .ts)" >>"$work/$o.rows"
  done < <(list "$work/$o.m3u8")
done

echo "per media sequence number: duration (s), first video PTS (s) and name on each origin"
printf '%8s | %7s %12s %-28s | %7s %12s %-28s\n' seq "a dur" "a pts" "a name" "b dur" "b pts" "b name"
join -a1 -a2 -e - -o 0,1.2,1.3,1.4,2.2,2.3,2.4 <(sort -k1,1 "$work/a.rows") <(sort -k1,1 "$work/b.rows") |
  sort -n | awk '{ printf "%8s | %7s %12s %-28s | %7s %12s %-28s\n", $1, $2, $3, $4, $5, $6, $7 }'

# The same source frame starts a segment on both origins when the first PTS values match, or
# differ by the same constant for every pair (a restamping origin).
awk '
  FNR == NR { if ($3 != "-") pa[$3] = $1; na[$4] = 1; next }
  { if ($3 != "-") pb[$3] = $1; if ($4 in na) shared++ }
  END {
    for (p in pa) { na_ += 1; if (p in pb) { same++; off = pb[p] - pa[p]; offs[off]++ } }
    for (p in pb) nb_ += 1
    printf "origin a lists %d readable segments, origin b %d; %d start on the same first video PTS\n", na_, nb_, same + 0
    for (o in offs) printf "  sequence number of b minus a for those: %d (%d segments)\n", o, offs[o]
    printf "segment names shared by both origins: %d\n", shared + 0
  }' "$work/a.rows" "$work/b.rows"
