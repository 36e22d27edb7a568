#!/usr/bin/env python3
"""Graceful stop under load: SIGTERM while 1,000 viewers are connected to the ott server.

Usage: graceful_stop.py --binary build/asan/vexa [--viewers 1000] [--out DIR]

The service plays one looping file channel. The viewers, spread over several loopback addresses
(the service caps the sessions of one address), each hold a keep-alive connection in one of
three states when the signal comes:
  idle      the master and media playlists fetched in full, the connection kept open;
  download  a segment asked for and only its first kilobyte read, the rest left in flight;
  request   half of a request's head sent and nothing more.
Then SIGTERM. Passes when the process ends within the servers' grace period (their idle limit,
set to 30 s here) plus a few seconds for the rest of the teardown, with exit code 0, and its
standard error from the signal on holds no error line and no sanitizer report.
"""

import argparse
import asyncio
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soaklib as sl  # noqa: E402
from hls_viewer import Viewer, parse_media, uri_path  # noqa: E402

# The ott server's time limits, its idle limit being its shutdown grace as well: long enough
# that no viewer connection opened before the signal reaches one of them (opening a thousand
# takes a while on a loaded machine), so every one of them is still open when the signal comes.
GRACE = 30
ERROR_LINE = re.compile(r"error|fail|bad file descriptor|panic|abort|exception", re.IGNORECASE)


async def hold(i, port, kind, ready):
    local = f"127.0.1.{2 + i // 200}"
    v = Viewer("127.0.0.1", port, local)
    if kind == "request":
        v.reader, v.writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(local, 0))
        v.writer.write(b"GET /k/index.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        await v.writer.drain()
        ready.append(kind)
        return v
    status, body = await v.get("/k/index.m3u8")
    if status != 200:
        raise RuntimeError(f"master playlist: HTTP {status}")
    media = [uri_path(line) for line in body.decode().splitlines() if line and not line.startswith("#")][0]
    status, body = await v.get(media)
    if status != 200:
        raise RuntimeError(f"media playlist: HTTP {status}")
    if kind == "download":
        _, _, segs = parse_media(body.decode(), media.rsplit("/", 1)[0] + "/")
        v.writer.write(f"GET {segs[-1][1]} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        await v.writer.drain()
        await v.reader.readuntil(b"\r\n\r\n")
        await v.reader.readexactly(1024)
    ready.append(kind)
    return v


async def run(a):
    work = os.path.abspath(a.out)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    limit = sl.raise_fd_limit(a.viewers * 2 + 512)
    if limit < a.viewers + 256:
        sl.fail_exit(f"the open-file limit ({limit}) is too low for {a.viewers} viewers")
    ott_port = sl.HeldTcpPort()
    ott = {"hlsaccess": {"segment_duration": 1, "segment_playlist_count": 6, "pause_storage_duration": 30},
           "channels": {"k/live": {"enable": True, "name": "Stop", "receiver": "rx"}},
           "receivers": {"rx": {"enable": True, "name": "Loop", "ReceiverID": "rx",
                                "source": os.path.join(sl.SOURCE_DIR, "testdata", "demo.ts")}}}
    cfg = sl.base_config(ott_port.port, ott)
    cfg["servers"]["ott"].update(read_timeout=GRACE, write_timeout=GRACE, idle_timeout=GRACE)
    sl.write_config(work, cfg)
    svc = sl.Service(a.binary, work, {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1",
                                      "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"})
    svc.start()
    try:
        deadline = time.monotonic() + 90
        probe = Viewer("127.0.0.1", ott_port.port, "127.0.2.1")
        while (await probe.get("/k/index.m3u8"))[0] != 200:  # 425 until the channel holds enough
            if time.monotonic() > deadline or not svc.alive():
                sl.fail_exit("the channel's master playlist never answered 200:\n" + svc.err_text()[-2000:])
            await asyncio.sleep(0.5)
        probe.close()
        kinds = ["idle", "download", "request"]
        ready, viewers = [], []
        sl.log(f"opening {a.viewers} viewer connections")
        for start in range(0, a.viewers, 250):
            batch = [hold(i, ott_port.port, kinds[i % 3], ready) for i in range(start, min(a.viewers, start + 250))]
            viewers += await asyncio.gather(*batch)
            sl.log(f"  {len(ready)} connected")
        open_now = svc.metrics().get('vexa_server_open_connections{server="ott"}')
        sl.log(f"{len(ready)} viewers held ({', '.join(f'{k} {ready.count(k)}' for k in kinds)}); "
               f"the ott server counts {open_now} open connections; SIGTERM")
        if len(ready) != a.viewers or open_now is None or open_now < a.viewers:
            sl.fail_exit(f"{len(ready)} of {a.viewers} viewers connected, the server counts {open_now} open")
        offset = os.path.getsize(svc.err_path)
        t = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        code = None
        while time.monotonic() - t < GRACE + a.slack:
            code = svc.proc.poll()
            if code is not None:
                break
            await asyncio.sleep(0.05)
        took = time.monotonic() - t
        for v in viewers:
            v.close()
        if code is None:
            svc.proc.kill()
            svc.proc.wait()
        with open(svc.err_path, errors="replace") as f:
            f.seek(offset)
            after = f.read().splitlines()
        bad = [line for line in after if ERROR_LINE.search(line) or sl.FAULT_PATTERNS.search(line)]
        print(f"graceful stop: {a.viewers} viewers, ended after {took:.2f} s "
              f"(limit {GRACE + a.slack} s) with exit code {code}; {len(after)} lines after the signal, "
              f"{len(bad)} error lines")
        for line in bad[:10]:
            print("  " + line)
        ok = code == 0 and not bad
        print("graceful stop: PASS" if ok else "graceful stop: FAIL", flush=True)
        return ok
    finally:
        if svc.alive():
            svc.kill()
        ott_port.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--viewers", type=int, default=1000)
    p.add_argument("--slack", type=float, default=5, help="seconds past the grace period for the teardown")
    p.add_argument("--out", default=os.path.join(sl.SOURCE_DIR, "build", "soak", "graceful"))
    a = p.parse_args()
    sys.exit(0 if asyncio.run(run(a)) else 1)


if __name__ == "__main__":
    main()
