#!/usr/bin/env bash
# Records the H.264 and AAC tracks of a transport stream as RTP packets, the way an RTSP server
# built on GStreamer sends them: H.264 with the parameter sets before every key frame in STAP-A
# packets and large pictures in FU-A fragments, AAC in the high-bit-rate mode. Each track goes to
# its own file of RFC 4571 framed packets (a 16-bit big-endian length before each packet).
#
#   make-rtp-capture.sh <input.ts> <out-dir>
#
# Writes <out-dir>/video.rtp, <out-dir>/audio.rtp and <out-dir>/aac-config (the AAC
# AudioSpecificConfig of the stream description, in hex).
set -euo pipefail
in=${1:?input transport stream}
out=${2:?output directory}
mkdir -p "$out"
caps=$(gst-launch-1.0 -v filesrc location="$in" ! tsdemux name=d \
  d. ! queue ! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=96 \
    ! rtpstreampay ! filesink location="$out/video.rtp" \
  d. ! queue ! aacparse ! rtpmp4gpay pt=97 ! rtpstreampay ! filesink location="$out/audio.rtp" 2>&1)
config=$(grep -o 'config=(string)[0-9a-fA-F]*' <<<"$caps" | head -1 | sed 's/.*)//')
if [[ -z "$config" || ! -s "$out/video.rtp" || ! -s "$out/audio.rtp" ]]; then
  echo "make-rtp-capture: no capture made from $in" >&2
  exit 1
fi
printf '%s\n' "$config" >"$out/aac-config"
