#!/usr/bin/env python3
"""An MPEG-TS over HTTP source for the soak: every GET gets a live stream, the given file played
in a loop at its own pace by an ffmpeg of its own, until the client leaves or the server is
stopped. The body is unframed and runs until the connection closes, as a head-end's HTTP output
does.

Usage: ts_http_source.py --port PORT --file demo.ts
"""

import argparse
import http.server
import shutil
import signal
import subprocess
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--file", required=True)
    a = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            ff = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
                 a.file, "-c", "copy", "-f", "mpegts", "pipe:1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.send_header("Cache-Control", "no-cache")
                self.end_headers()
                shutil.copyfileobj(ff.stdout, self.wfile, 188 * 7)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client left
            finally:
                ff.kill()
                ff.wait()

        def log_message(self, fmt, *args):
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
