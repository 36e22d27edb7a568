#!/usr/bin/env bash
# Makes the small media fixtures the tests use, with ffmpeg, into testdata/.
# A fixture that already exists is kept, so the committed files stay byte-stable; delete one to
# make it again. Each clip is a few seconds of test pattern and tone at a low bitrate.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p testdata

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
video_src="testsrc2=size=320x240:rate=25"
audio_src="sine=frequency=440:sample_rate=48000"

make_one() {
  local name=$1
  shift
  [ -s "testdata/$name" ] && return 0
  echo "fixtures: making testdata/$name"
  ff "$@" "testdata/$name.tmp.ts"
  mv "testdata/$name.tmp.ts" "testdata/$name"
}

# H.264 + AAC, 6 s, a key frame every second.
make_one h264_aac.ts -f lavfi -i "$video_src" -f lavfi -i "$audio_src" -t 6 \
  -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -b:v 300k \
  -c:a aac -b:a 64k -ac 2 -metadata service_name="Fixture H264" -metadata service_provider="Fixtures" \
  -f mpegts
# H.265 + E-AC-3, 6 s.
make_one h265_eac3.ts -f lavfi -i "$video_src" -f lavfi -i "$audio_src" -t 6 \
  -c:v libx265 -preset veryfast -x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0 -pix_fmt yuv420p -b:v 300k \
  -c:a eac3 -b:a 96k -ac 2 -metadata service_name="Fixture H265" -f mpegts
# MPEG-2 video + MP2, 6 s.
make_one mpeg2_mp2.ts -f lavfi -i "$video_src" -f lavfi -i "$audio_src" -t 6 \
  -c:v mpeg2video -g 25 -b:v 800k -c:a mp2 -b:a 128k -ac 2 -metadata service_name="Fixture MPEG2" -f mpegts
# H.264 + MP3, 6 s.
make_one h264_mp3.ts -f lavfi -i "$video_src" -f lavfi -i "$audio_src" -t 6 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -b:v 300k \
  -c:a libmp3lame -b:a 64k -ac 2 -metadata service_name="Fixture MP3" -f mpegts
# The demo channel's looped source: 10 s of H.264 + AAC at 640x360.
make_one demo.ts -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "$audio_src" -t 10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -b:v 600k \
  -c:a aac -b:a 64k -ac 2 -metadata service_name="Vexa Demo" -f mpegts
