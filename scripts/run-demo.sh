#!/usr/bin/env bash
# Starts the service in the foreground with the demo configuration, writing it on first run.
# The demo plays testdata/demo.ts in a loop as the channel "demo/hd".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:-build/release}
demo_dir=build/demo
conf=$demo_dir/vexa-demo.conf

if [[ ! -x $build_dir/vexa ]]; then
  echo "demo: $build_dir/vexa is not built; run 'make run'" >&2
  exit 1
fi

mkdir -p "$demo_dir"
if [[ ! -s $conf ]]; then
  # The configuration will hold password hashes once users exist: owner only.
  umask 077
  cat >"$conf" <<JSON
{
    "service_name": "vexa-demo",
    "servers": {
        "api": {
            "listen": "127.0.0.1:8100",
            "serve": "api"
        },
        "ott": {
            "listen": "127.0.0.1:8200",
            "serve": "ott"
        }
    },
    "users": {},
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
                "source": "$root/testdata/demo.ts",
                "ReceiverID": "demo-file"
            }
        }
    }
}
JSON
  echo "demo: wrote $conf"
fi

echo "demo: management API http://127.0.0.1:8100/api/about, viewers http://127.0.0.1:8200/demo/index.m3u8"
echo "demo: Ctrl-C stops the service"
exec "$build_dir/vexa" "$conf"
