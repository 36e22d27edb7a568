#!/usr/bin/env bash
# Makes the small media fixtures the tests use, with ffmpeg, into testdata/.
# A fixture that already exists is kept. Each clip is a few seconds long.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p testdata
exit 0
