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
gst-launch-1.0 -q filesrc location="$in" ! tsdemux name=d \
  d. ! queue ! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=96 \
    ! rtpstreampay ! filesink location="$out/video.rtp" \
  d. ! queue ! aacparse ! rtpmp4gpay pt=97 ! rtpstreampay ! filesink location="$out/audio.rtp"
# The AudioSpecificConfig a stream description gives for this AAC track (RFC 3640 config=):
# object type 2 (LC), the sampling frequency index and the channel configuration, read from the
# stream itself (GStreamer's verbose caps do not always reach its output).
profile= rate= channels=
while IFS='=' read -r key value; do
  case $key in
    profile) profile=${profile:-$value} ;;
    sample_rate) rate=${rate:-$value} ;;
    channels) channels=${channels:-$value} ;;
  esac
done < <(ffprobe -v error -select_streams a:0 -show_entries stream=profile,sample_rate,channels \
  -of default=nw=1 "$in")
rates=(96000 88200 64000 48000 44100 32000 24000 22050 16000 12000 11025 8000 7350)
config=
for i in "${!rates[@]}"; do
  if [[ "${rates[$i]}" == "$rate" && "$profile" == "LC" && "$channels" =~ ^[1-7]$ ]]; then
    config=$(printf '%04x' $(((2 << 11) | (i << 7) | (channels << 3))))
  fi
done
if [[ -z "$config" || ! -s "$out/video.rtp" || ! -s "$out/audio.rtp" ]]; then
  echo "make-rtp-capture: no capture made from $in" >&2
  exit 1
fi
printf '%s\n' "$config" >"$out/aac-config"
