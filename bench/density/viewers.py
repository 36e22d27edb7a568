#!/usr/bin/env python3
"""Live HLS viewers for the density bench's mixed run.

Usage: viewers.py <host> <port> <master path pattern> <channels> <viewers> <seconds>

Each viewer opens its own keep-alive connection, asks for the master playlist of channel (viewer
index modulo <channels>): the pattern with "{}" replaced by that number. The request opens its
session; the viewer takes the first media playlist listed and plays it live
for <seconds>: it polls the media playlist every half target duration and fetches every segment
that appears, in order, starting with the last three listed when it joins. A segment that left
the playlist before the viewer fetched it is missed. Segment bodies are read to the end and
checked to be whole transport packets. Against a loopback host, the viewers connect from several
loopback addresses, since the service caps the sessions of one address. Prints one line:
  viewers-summary viewers=N complete=N segments=N missed=N behind=N errors=N bytes=N
where behind counts the segments listed at the end that a viewer had not fetched yet, and complete
counts viewers that fetched at least one segment, missed none, had no error and were at most one
segment behind at the end.
"""

import asyncio
import re
import sys
import time


# The service caps the sessions of one client address; on loopback, viewers come from
# 127.0.0.2, 127.0.0.3, ... this many to an address.
VIEWERS_PER_ADDRESS = 200


class Viewer:
    def __init__(self, host, port, local=None):
        self.host, self.port, self.local = host, port, local
        self.reader = self.writer = None

    async def get(self, path):
        """One GET on the viewer's connection (reopened when the server closed it): status, body."""
        for attempt in range(2):
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection(
                    self.host, self.port, limit=1 << 20, local_addr=(self.local, 0) if self.local else None)
            try:
                self.writer.write(f"GET {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n\r\n".encode())
                await self.writer.drain()
                return await self.read_response()
            except (ConnectionError, asyncio.IncompleteReadError):
                self.close()
                if attempt == 1:
                    raise
        raise ConnectionError("unreachable")

    async def read_response(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            parts = []
            while True:
                size_line = await self.reader.readuntil(b"\r\n")
                size = int(size_line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    # Trailers, if any, end with an empty line.
                    while (await self.reader.readuntil(b"\r\n")) != b"\r\n":
                        pass
                    break
                parts.append(await self.reader.readexactly(size))
                await self.reader.readexactly(2)
            body = b"".join(parts)
        else:
            body = await self.reader.readexactly(int(headers.get("content-length", "0")))
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, body

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


def uri_path(uri):
    m = re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]+(/.*)$", uri)
    return m.group(1) if m else uri


def parse_media(text, base):
    """(media sequence, target duration, [(sequence, path)])."""
    seq, target, out = 0, 3, []
    for line in text.splitlines():
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            seq = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-TARGETDURATION:"):
            target = int(line.split(":", 1)[1])
        elif line and not line.startswith("#"):
            path = uri_path(line)
            if not path.startswith("/"):
                path = base + path
            out.append((seq + len(out), path))
    return seq, target, out


async def play(index, host, port, pattern, channels, deadline, totals):
    local = None
    if host.startswith("127."):
        n = index // VIEWERS_PER_ADDRESS
        local = f"127.0.{n // 250}.{2 + n % 250}"
    v = Viewer(host, port, local)
    got = missed = errors = behind = 0
    try:
        status, body = await v.get(pattern.replace("{}", str(index % channels)))
        if status != 200:
            raise RuntimeError(f"master playlist: HTTP {status}")
        uris = [uri_path(l) for l in body.decode().splitlines() if l and not l.startswith("#")]
        if not uris:
            raise RuntimeError("the master playlist lists no media playlist")
        media = uris[0]
        base = media.rsplit("/", 1)[0] + "/"
        want = None  # the next sequence to fetch
        while time.monotonic() < deadline:
            status, body = await v.get(media)
            if status != 200:
                raise RuntimeError(f"media playlist: HTTP {status}")
            first, target, segs = parse_media(body.decode(), base)
            if want is None:
                want = segs[-3][0] if len(segs) >= 3 else first
            if first > want:
                missed += first - want
                want = first
            for seq, path in segs:
                if seq < want:
                    continue
                status, data = await v.get(path)
                if status != 200 or not data or len(data) % 188 != 0 or data[0] != 0x47:
                    errors += 1
                else:
                    got += 1
                    totals["bytes"] += len(data)
                want = seq + 1
                if time.monotonic() >= deadline:
                    break
            await asyncio.sleep(target / 2)
        # A viewer that fell behind has not missed a segment yet, but has not played live either:
        # what the playlist lists beyond its next one counts against it (the newest segment may
        # have appeared since its last poll).
        status, body = await v.get(media)
        if status == 200 and want is not None:
            _, _, segs = parse_media(body.decode(), base)
            if segs:
                behind = max(0, segs[-1][0] + 1 - want)
    except Exception as e:  # noqa: BLE001 - every failure counts against the viewer
        errors += 1
        if totals["errors"] < 5:
            print(f"viewer {index}: {e!r}", file=sys.stderr)
    finally:
        v.close()
    totals["segments"] += got
    totals["missed"] += missed
    totals["errors"] += errors
    totals["behind"] += behind
    if got > 0 and missed == 0 and errors == 0 and behind <= 1:
        totals["complete"] += 1


async def main():
    host, port, master = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    channels, viewers, seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    totals = {"complete": 0, "segments": 0, "missed": 0, "behind": 0, "errors": 0, "bytes": 0}
    deadline = time.monotonic() + seconds
    tasks = []
    for i in range(viewers):
        tasks.append(asyncio.create_task(play(i, host, port, master, channels, deadline, totals)))
        if i % 50 == 49:
            await asyncio.sleep(0.05)  # joins spread a little, as real viewers'
    await asyncio.gather(*tasks)
    print("viewers-summary " + " ".join(f"{k}={v}" for k, v in
                                        {"viewers": viewers, **totals}.items()))


if __name__ == "__main__":
    asyncio.run(main())
