#!/usr/bin/python3
"""A provider's playlist server on loopback for the import tests.

Usage: playlist_server.py <fixture.m3u>. Listens on 127.0.0.1 with a port picked by the system
and prints "port <n>" once it is ready. Paths:
  /channels.m3u  the fixture
  /many.m3u      300 entries
  /missing       404 with a text the service must not pass on
  /tofile        a redirect to file:///etc/passwd
  /hop/<n>       n + 1 redirects to the fixture
  /big           20 MB without a length announced
  /slow          a playlist that trickles one line every half second for a minute
"""

import http.server
import socketserver
import sys
import time

FIXTURE = open(sys.argv[1], "rb").read()
MANY = ("#EXTM3U\n" + "".join(
    f"#EXTINF:-1,Bulk Channel {i}\nhttp://bulk.example/{i}.ts\n" for i in range(300))).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def send_body(self, status, body, ctype="audio/x-mpegurl"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path == "/channels.m3u":
            self.send_body(200, FIXTURE)
        elif self.path == "/many.m3u":
            self.send_body(200, MANY)
        elif self.path == "/missing":
            self.send_body(404, b"backend db-7.internal: /srv/lists/missing not found", "text/plain")
        elif self.path == "/tofile":
            self.redirect("file:///etc/passwd")
        elif self.path.startswith("/hop/"):
            n = int(self.path[len("/hop/"):])
            self.redirect(f"/hop/{n - 1}" if n > 0 else "/channels.m3u")
        elif self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Type", "audio/x-mpegurl")
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"#EXTM3U\n" + b"#" * (1024 * 1024 - 9) + b"\n"
            try:
                for _ in range(20):
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        elif self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "audio/x-mpegurl")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(b"#EXTM3U\n")
                for i in range(120):
                    time.sleep(0.5)
                    self.wfile.write(f"#EXTINF:-1,Slow {i}\nhttp://slow.example/{i}.ts\n".encode())
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        else:
            self.send_body(404, b"no such path", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
