#!/usr/bin/env python3
"""One HLS viewer's connection and the playlist helpers the soak harnesses share.

`Viewer` keeps one keep-alive connection (from a chosen local address, reopened when the server
closed it) and makes one GET at a time on it, reading the answer by its Content-Length or as
chunks, the whole body. `uri_path` takes the path of an absolute URI, `parse_media` a media
playlist's sequence, target duration and segment paths.
"""

import asyncio
import re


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
