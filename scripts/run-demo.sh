#!/usr/bin/env bash
# Starts the service with the demo configuration, writing it on first run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
echo "demo: not wired yet" >&2
exit 1
