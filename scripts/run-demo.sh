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
  # No built-in password: the demo admin gets a random one, printed once below.
  random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
  password=$(random_hex 12)
  salt=$(random_hex 4)
  hash=$(printf '%s%s' "$salt" "$password" | sha256sum | cut -d' ' -f1)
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
            "serve": "ott",
            "allow_origin": ["http://127.0.0.1:8100", "http://localhost:8100"]
        }
    },
    "users": {
        "admin": {
            "enable": true,
            "role": "admin",
            "token": "$salt:$hash"
        }
    },
    "ott": {
        "channels": {
            "demo/hd": {
                "enable": true,
                "name": "Demo",
                "storage": "demo-archive",
                "receiver": "demo-file"
            }
        },
        "hlsaccess": {
            "media_access": "",
            "vod_access": "",
            "index": "index",
            "segment_duration": 2,
            "segment_playlist_count": 8,
            "pause_storage_duration": 30
        },
        "storages": {
            "demo-archive": {
                "duration": 1,
                "local": "$root/$demo_dir/archive"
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
  echo "demo: the management API user is 'admin' with the password '$password' (shown only now)"
  echo "demo: try: curl -u 'admin:$password' http://127.0.0.1:8100/api/about"
fi

mkdir -p "$demo_dir/archive"
if ! grep -q '"allow_origin"' "$conf"; then
  # Written by an older demo: the console's preview (a page on the api port playing from the ott
  # port) needs the ott server to allow the console's origin.
  echo "demo: $conf lets no other origin play from the ott server; the console's preview stays blocked." >&2
  echo "demo: allow http://127.0.0.1:8100 on the console's Servers page (ott), or remove $conf to rewrite it." >&2
fi
echo "demo: management API and console http://127.0.0.1:8100/ (user admin)"
echo "demo: play http://127.0.0.1:8200/demo/index.m3u8 (live after about ten seconds), e.g."
echo "demo:   ffplay http://127.0.0.1:8200/demo/index.m3u8"
echo "demo:   curl -i http://127.0.0.1:8200/demo/index.m3u8"
echo "demo: Ctrl-C stops the service"
exec "$build_dir/vexa" "$conf"
