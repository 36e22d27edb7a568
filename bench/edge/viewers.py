#!/usr/bin/env python3
"""HLS viewers for the edge bench: N players of one sessionless live playlist, each on its own
keep-alive connection, polling the playlist every POLL seconds and fetching every segment it has
not had yet (the newest three at the start), for SECONDS seconds. Prints one line
"viewers=<n> playlists=<n> segments=<n> bytes=<n> errors=<n>" and the first errors it saw.

Usage: viewers.py <base-url> <playlist-path> <viewers> <seconds> [poll]
"""
import asyncio
import sys
import time
from urllib.parse import urlsplit

stats = {"playlists": 0, "segments": 0, "bytes": 0, "errors": 0}
first_errors = []


def error(text):
    stats["errors"] += 1
    if len(first_errors) < 5:
        first_errors.append(text)


class Conn:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None

    async def get(self, target):
        for attempt in range(2):
            try:
                if self.writer is None:
                    self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
                self.writer.write(f"GET {target} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                                  "User-Agent: edge-bench\r\n\r\n".encode())
                await self.writer.drain()
                return await asyncio.wait_for(self.read(), 15)
            except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                self.close()
                if attempt == 1:
                    raise
        raise ConnectionError("unreachable")

    async def read(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await self.reader.readuntil(b"\r\n")
                    break
                body += await self.reader.readexactly(size)
                await self.reader.readexactly(2)
        else:
            body = await self.reader.readexactly(int(headers.get("content-length", "0")))
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, bytes(body)

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


async def viewer(host, port, playlist, end, poll, delay):
    await asyncio.sleep(delay)
    conn = Conn(host, port)
    had = set()
    started = False
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            status, body = await conn.get(playlist)
            stats["playlists"] += 1
            if status != 200:
                error(f"playlist: {status}")
            else:
                lines = body.decode().splitlines()
                uris = [l for l in lines if l and not l.startswith("#")]
                sequence = next((l.split(":", 1)[1] for l in lines if l.startswith("#EXT-X-MEDIA-SEQUENCE:")), "?")
                if not started:
                    # The older ones are behind the start point: never fetched later either.
                    had.update(urlsplit(u).path for u in uris[:-3])
                    started = True
                for uri in uris:
                    path = urlsplit(uri).path
                    if path in had:
                        continue
                    had.add(path)
                    status, seg = await conn.get(path)
                    stats["segments"] += 1
                    stats["bytes"] += len(seg)
                    if status != 200 or len(seg) <= 188 or len(seg) % 188 != 0:
                        error(f"{path}: {status}, {len(seg)} bytes (playlist from sequence {sequence})")
        except Exception as e:  # a broken exchange is an error of this viewer, not of the run
            error(f"{type(e).__name__}: {e}")
            conn.close()
        await asyncio.sleep(max(0.0, poll - (time.monotonic() - t0)))
    conn.close()


async def main():
    base, playlist, n, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    poll = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
    u = urlsplit(base)
    end = time.monotonic() + seconds
    # Start-up spread over one poll period, as viewers arriving over time would be.
    await asyncio.gather(*(viewer(u.hostname, u.port, playlist, end, poll, poll * i / n) for i in range(n)))
    print(f"viewers={n} playlists={stats['playlists']} segments={stats['segments']} "
          f"bytes={stats['bytes']} errors={stats['errors']}")
    for e in first_errors:
        print(f"error: {e}")


asyncio.run(main())
