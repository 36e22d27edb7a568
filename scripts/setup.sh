#!/usr/bin/env bash
# Installs the Debian 12 packages Vexa needs to build, test and run, and the web console's npm
# packages. Idempotent: it only calls apt-get when something is missing, and only refreshes the
# package lists in that case; npm ci runs only when web/node_modules is missing or the lockfile
# changed since the last install.
# Usage: scripts/setup.sh [bench|fuzz|soak]   ("bench" also installs the load-test peers, "fuzz"
# the clang that builds the libFuzzer harnesses and the symbolizer for their reports, "soak" the
# gnuplot that draws the soak run's figures)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg curl iproute2 procps
  # the GStreamer RTSP server the RTSP input tests run against
  python3-gi gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  # the setup commands' tests: a terminal, and running as another user
  tmux util-linux
  # the web console's browser tests (driven by playwright-core from web/)
  chromium
  # promtool, which the metrics test runs on a scrape of the service
  prometheus
  # the caching edge the edge test puts in front of the service (also the serving benchmark's peer)
  nginx-light
)
# The console is bundled with Node.js; a node already on PATH (a newer one) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = "bench" ]; then
  # linux-perf: where the time goes (perf record / report); time: /usr/bin/time for CPU and page faults
  packages+=(wrk linux-perf time)
fi
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang llvm)
fi
if [ "${1:-}" = "soak" ]; then
  packages+=(gnuplot-nox)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The console's packages, exactly as the lockfile pins them.
web=$(cd "$(dirname "$0")/../web" && pwd)
stamp=$web/node_modules/.vexa-lock-sha256
lock_sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "setup: npm ci in web/"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
