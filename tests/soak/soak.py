#!/usr/bin/env python3
"""Soak: the real service under churn for a long time, all on loopback, with a verdict.

Usage: soak.py --binary build/release/vexa [--minutes 30] [--channels 20] [--viewers 30] ...

The channels: --channels fed by UDP (an ffmpeg sender each, plus a spare receiver), and one
channel for each kind of --inputs: "http" (MPEG-TS over HTTP from tests/soak/ts_http_source.py),
"hls" (ffmpeg's live HLS output on a web server) and "rtsp" (the tests' GStreamer RTSP server).

The run is a warm-up, then churn waves, each followed by a quiet window:
  wave   (--wave seconds): UDP sources flap (each ffmpeg sender is killed for 1-10 s, every
         5-60 s, at random), and the HTTP, HLS and RTSP peers are restarted (down for 1-10 s,
         every 20-60 s); viewers join and leave (up to --viewers at once, each playing one
         channel's HLS for 5-30 s from its own connection); every few seconds a management change
         goes through the API: a channel stopped and started again, a channel moved to the spare
         receiver and back, new HLS settings.
  quiet  every source up, every channel running on its own receiver, the base HLS settings, no
         viewer. The quiet window lasts until the service's descriptors and threads are back at
         their baseline (the figures of the quiet point before the first wave) or --settle
         seconds have passed; the figures at its end are the wave's quiet point.
Every 10 s the harness samples resident memory, descriptors and threads (/proc) and the block
pool and sessions (GET /metrics) into <out>/samples.csv, and plots them into <out>/soak.png with
gnuplot when it is installed.

Verdict (exit code 1 when any part fails):
  - resident memory flat: the least-squares line through the quiet points of the last two
    thirds of the run grows less than --rss-limit percent (2) of its start over that span
    (quiet points compare like with like: same channels, same settings, no viewer);
  - descriptors and threads back to baseline at every quiet point (descriptors within
    --fd-slack of it for the archive writes in flight, threads exactly);
  - no crash, no sanitizer report in the service's standard error, exit code 0 on SIGTERM;
  - no segment gap in a channel's archive outside the times its source was down, it was
    stopped or moved (each widened by --excuse seconds, and by --reconnect more after an HTTP,
    HLS or RTSP peer is back: the input's next attempt may be that far away);
  - every viewer fetch answered (no time-out, no reset, no 5xx but a 503 while the channel's
    source was down or it was being changed, no malformed segment, no empty
    master playlist for a channel that is neither being changed nor excused for its source; a
    connection refused before the request was sent is tried again up to three times, as a
    player would, and counted);
  - every management change acknowledged.
"""

import argparse
import asyncio
import csv
import functools
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import soaklib as sl  # noqa: E402
from hls_viewer import Viewer, parse_media, uri_path  # noqa: E402

# A one-minute pause storage: viewer sessions expire and are purged within the run.
BASE_HLS = {"segment_duration": 2, "segment_playlist_count": 6, "pause_storage_duration": 1}


class Soak:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.out = os.path.abspath(a.out)
        self.work = os.path.join(self.out, "run")
        self.archive = os.path.join(self.work, "archive")
        self.t0 = time.monotonic()
        self.n = a.channels
        self.kinds = [k for k in a.inputs.split(",") if k]
        self.total = self.n + len(self.kinds)  # the UDP channels first, then one per input kind
        self.senders = {}  # receiver name -> [Popen]: the source's processes
        self.starters = {}  # receiver name -> () -> [Popen]
        self.index_of = {}  # receiver name -> the channel index it feeds at rest
        self.down_since = {}  # receiver name -> wall time it went down
        self.excuses = {i: [] for i in range(self.total)}  # channel index -> [(from, to)] wall times
        self.busy = set()  # channels a management change holds
        self.spare_user = None
        self.churning = False
        self.samples = []
        self.quiet = []  # (elapsed, rss, fds, threads)
        self.failures = []
        self.stats = {"requests": 0, "answered": 0, "unanswered": 0, "server_errors": 0, "bad_segments": 0,
                      "refused_during_change": 0, "connects_refused": 0, "segments": 0, "viewers": 0, "flaps": 0, "changes": 0,
                      "changes_refused": 0, "peers_restarted": 0,
                      "unavailable_while_down": 0}
        self.seen = {}  # channel dir -> {StartTime: Duration}
        self.mounted = False

    def elapsed(self):
        return time.monotonic() - self.t0

    def channel(self, i):
        return f"c{i}/live"

    # -- set-up ------------------------------------------------------------------------------
    def prepare(self):
        if os.path.exists(self.work):
            if os.path.ismount(self.archive):
                sl.unmount(self.archive)
            shutil.rmtree(self.work)
        os.makedirs(self.work)
        # A small storage: a tmpfs of --storage-mb where the harness may mount one, with a
        # threshold that leaves a third of it for the archives; elsewhere a threshold just
        # below the free space of the disk the archives are on.
        self.mounted = sl.mount_small_storage(self.archive, self.a.storage_mb)
        if self.mounted:
            threshold = self.a.storage_mb * 2 // 3
            sl.log(f"storage: tmpfs of {self.a.storage_mb} MB, threshold {threshold} MB free")
        else:
            threshold = max(0, sl.free_mb(self.archive) - self.a.storage_mb // 3)
            sl.log(f"storage: no tmpfs (not root?); threshold {threshold} MB, {self.a.storage_mb // 3} MB "
                   "below the disk's free space")
        self.ott_port = sl.HeldTcpPort()
        self.udp = {f"r{i}": sl.HeldUdpPort() for i in range(self.n)}
        self.udp["spare"] = sl.HeldUdpPort()
        receivers = {name: {"enable": True, "name": name, "source": f"udp://127.0.0.1:{p.port}", "ReceiverID": name}
                     for name, p in self.udp.items()}
        channels = {self.channel(i): self.channel_record(i, f"r{i}", True) for i in range(self.n)}
        for name, p in self.udp.items():
            self.starters[name] = functools.partial(lambda port, name: [sl.udp_sender(port, self.work, "ffmpeg-" + name)],
                                                    p.port, name)
            if name.startswith("r"):
                self.index_of[name] = int(name[1:])
        peers = {"http": ("http://127.0.0.1:{}/live.ts", sl.http_ts_source),
                 "hls": ("http://127.0.0.1:{}/live.m3u8", sl.hls_source),
                 "rtsp": ("rtsp://127.0.0.1:{}/live", sl.rtsp_source)}
        for j, kind in enumerate(self.kinds):
            url, start = peers[kind]
            port = sl.free_tcp_port()
            receivers[kind] = {"enable": True, "name": kind, "source": url.format(port), "ReceiverID": kind}
            channels[self.channel(self.n + j)] = self.channel_record(self.n + j, kind, True)
            self.starters[kind] = functools.partial(start, port, self.work, "peer-" + kind)
            self.index_of[kind] = self.n + j
        ott = {"hlsaccess": BASE_HLS,
               "storages": {"arch": {"duration": 1, "local": self.archive}},
               "storage_common_settings": {"disk_space_threshold_mb": threshold},
               "channels": channels, "receivers": receivers}
        sl.write_config(self.work, sl.base_config(self.ott_port.port, ott))
        for name, start in self.starters.items():
            self.senders[name] = start()
        env = {}
        if self.a.sanitizer_options:
            # A small quarantine that memory is released from: the default one (256 MB) fills for
            # the first several minutes and would read as growth.
            env = {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1:quarantine_size_mb=16:"
                                   "allocator_release_to_os_interval_ms=1000",
                   "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
        self.svc = sl.Service(self.a.binary, self.work, env)
        self.svc.start()
        sl.log(f"vexa pid {self.svc.proc.pid}: api port {self.svc.api_port}, ott port {self.ott_port.port}, "
               f"{self.n} UDP channels" + (f" and {', '.join(self.kinds)}" if self.kinds else ""))

    def channel_record(self, i, receiver, enable):
        return {"enable": enable, "name": f"Channel {i}", "receiver": receiver, "storage": "arch"}

    async def wait_ready(self, timeout=180):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = await asyncio.to_thread(self.svc.metrics)
            ready = sum(1 for i in range(self.total)
                        if m.get(f'vexa_channel_segments_total{{channel="{self.channel(i)}"}}', 0) >= 3)
            if ready == self.total:
                return
            self.check_alive()
            await asyncio.sleep(2)
        raise RuntimeError(f"not every channel made 3 segments in {timeout} s")

    def check_alive(self):
        if not self.svc.alive():
            raise RuntimeError(f"vexa exited with {self.svc.proc.returncode}:\n{self.svc.err_text()[-3000:]}")

    # -- sampling ----------------------------------------------------------------------------
    def figures(self):
        f = self.svc.proc_figures()
        m = self.svc.metrics()
        # Where the resident memory is: heap and stacks, or the segment blocks (the pool's
        # shared memory file).
        return {"elapsed_s": round(self.elapsed(), 1), "rss_kb": f["rss_kb"], "fds": f["fds"], "threads": f["threads"],
                "pool_in_use": int(m.get('vexa_pool_blocks{state="in_use"}', -1)),
                "pool_free": int(m.get('vexa_pool_blocks{state="free"}', -1)),
                "sessions": int(m.get("vexa_sessions", -1)),
                "viewers": self.active_viewers, "sources_down": len(self.down_since),
                "phase": "wave" if self.churning else "quiet", "rss_anon_kb": f["rss_anon_kb"],
                "rss_shmem_kb": f["rss_shmem_kb"],
                # The allocator's live data and the free memory it holds: a rise of the first is
                # data kept, of the second fragmentation.
                "heap_in_use_kb": int(m.get('vexa_process_heap_bytes{state="in_use"}', -1024) // 1024),
                "heap_free_kb": int(m.get('vexa_process_heap_bytes{state="free"}', -1024) // 1024),
                "heap_arenas": int(m.get("vexa_process_heap_arenas", -1))}

    async def sampler(self):
        path = os.path.join(self.out, "samples.csv")
        with open(path, "w", newline="") as f:
            w = None
            while True:
                self.check_alive()
                self.check_peers()
                row = await asyncio.to_thread(self.figures)
                self.samples.append(row)
                if w is None:
                    w = csv.DictWriter(f, fieldnames=list(row))
                    w.writeheader()
                w.writerow(row)
                f.flush()
                self.collect_archive()
                total = self.a.minutes * 60
                sl.log(f"{row['elapsed_s'] / 60:5.1f}/{total / 60:.0f} min  sample {len(self.samples):4d}  "
                       f"rss {row['rss_kb'] / 1024:6.1f} MB  fds {row['fds']:4d}  threads {row['threads']:3d}  "
                       f"pool {row['pool_in_use']:5d}  sessions {row['sessions']:4d}  viewers {row['viewers']:3d}  "
                       f"down {row['sources_down']:2d}  fetches {self.stats['requests']}  "
                       f"changes {self.stats['changes']}  flaps {self.stats['flaps']}")
                await asyncio.sleep(10)

    def collect_archive(self):
        for rel, (index, _) in sl.read_indexes(self.archive).items():
            if index is None:
                continue
            seen = self.seen.setdefault(rel, {})
            for it in index.get("Items") or []:
                seen[it["StartTime"]] = it["Duration"]

    # -- sources -----------------------------------------------------------------------------
    async def flapper(self, name, wave_end, every):
        while True:
            await asyncio.sleep(self.rng.uniform(*every))
            if time.monotonic() >= wave_end:
                return
            down = self.rng.uniform(1, 10)
            self.down_since[name] = time.time()
            for p in self.senders[name]:
                sl.end_process(p)
            self.stats["flaps"] += 1
            await asyncio.sleep(down)
            self.restart_sender(name)

    def restart_sender(self, name):
        if name in self.down_since:
            since = self.down_since.pop(name)
            if name in self.index_of:
                # A UDP sender's datagrams are read at once; an HTTP, HLS or RTSP input finds its
                # peer back at its next attempt.
                after = 0 if name in self.udp else self.a.reconnect
                self.excuse(self.index_of[name], since, time.time() + after)
        procs = self.senders[name]
        if any(p.poll() is not None for p in procs):
            for p in procs:
                sl.end_process(p)
            self.senders[name] = self.starters[name]()

    def check_peers(self):
        """A source process that ended on its own (not flapped) is the harness's fault, not the
        service's: it is logged, counted, started again and its channel excused."""
        for name, procs in self.senders.items():
            if name in self.down_since or all(p.poll() is None for p in procs):
                continue
            codes = [p.poll() for p in procs]
            sl.log(f"source {name} ended on its own (exit codes {codes}); started again")
            self.stats["peers_restarted"] += 1
            self.down_since[name] = time.time() - 10  # at most a sample period ago
            self.restart_sender(name)

    def source_down(self, i):
        return any(self.index_of.get(name) == i for name in self.down_since)

    def excused(self, i, t):
        return self.source_down(i) or any(lo <= t <= hi for lo, hi in self.excuses[i])

    def excuse(self, i, start, end):
        self.excuses[i].append((start - self.a.excuse, end + self.a.excuse))

    # -- viewers -----------------------------------------------------------------------------
    active_viewers = 0

    async def fetch(self, v, path, i):
        """One GET: (status, body) or None when unanswered (counted)."""
        self.stats["requests"] += 1
        try:
            for attempt in range(4):
                try:
                    status, body = await asyncio.wait_for(v.get(path), 20)
                    break
                except (ConnectionRefusedError, ConnectionResetError) as e:
                    # Refused before anything was sent: the ott server swaps its listener when
                    # the channels change (a connection still in the old one's queue is reset
                    # then), and a player tries again. Counted and shown; a connection refused
                    # four times in a row is a fetch not answered.
                    if isinstance(e, ConnectionResetError) and "Connect call failed" not in str(e):
                        raise
                    self.stats["connects_refused"] += 1
                    if attempt == 3:
                        raise
                    await asyncio.sleep(0.25)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError) as e:
            self.stats["unanswered"] += 1
            self.note(f"viewer of {self.channel(i)}: {path}: no answer: {e!r}")
            v.close()
            return None
        self.stats["answered"] += 1
        if status == 503 and (self.in_change(i) or self.excused(i, time.time())):
            # The channel has had no fresh segment for a whole playlist's span while its source
            # was down or it was being changed: an honest "not now", which a player retries.
            self.stats["unavailable_while_down"] += 1
        elif status >= 500:
            self.stats["server_errors"] += 1
            self.note(f"viewer of {self.channel(i)}: {path}: HTTP {status}")
        return status, body

    def note(self, msg):
        if len(self.failures) < 40:
            self.failures.append(time.strftime("%H:%M:%S ") + msg)

    def in_change(self, i):
        return i in self.busy

    async def viewer(self, index, wave_end):
        i = self.rng.randrange(self.total)
        life = time.monotonic() + self.rng.uniform(5, 30)
        n = index % 40
        v = Viewer("127.0.0.1", self.ott_port.port, f"127.0.{n // 250}.{2 + n % 250}")
        self.active_viewers += 1
        self.stats["viewers"] += 1
        try:
            r = await self.fetch(v, f"/c{i}/index.m3u8", i)
            if r is None or r[0] != 200:
                if r is not None and r[0] >= 400 and r[0] < 500:
                    self.stats["refused_during_change"] += 1
                return
            uris = [uri_path(line) for line in r[1].decode().splitlines() if line and not line.startswith("#")]
            if not uris:
                if self.in_change(i) or self.excused(i, time.time()):
                    # No variant has a segment young enough to list (its source is down, or the
                    # channel was stopped under the viewer): a player tries again later.
                    self.stats["refused_during_change"] += 1
                    return
                self.note(f"viewer of {self.channel(i)}: a 200 master playlist lists no variant"
                          f"{' (the channel was being changed)' if self.in_change(i) else ''}: {r[1][:200]!r}")
                self.stats["bad_segments"] += 1
                return
            media = uris[0]
            base = media.rsplit("/", 1)[0] + "/"
            want = None
            while time.monotonic() < min(life, wave_end):
                r = await self.fetch(v, media, i)
                if r is None or r[0] != 200:
                    if r is not None and r[0] < 500:
                        self.stats["refused_during_change"] += 1
                    return  # the channel went away under the viewer (a change): it leaves
                first, target, segs = parse_media(r[1].decode(), base)
                if want is None:
                    want = segs[-2][0] if len(segs) >= 2 else first
                for seq, path in segs:
                    if seq < want:
                        continue
                    r = await self.fetch(v, path, i)
                    want = seq + 1
                    if r is None:
                        continue
                    status, data = r
                    if status == 200:
                        if not data or len(data) % 188 != 0 or data[0] != 0x47:
                            self.stats["bad_segments"] += 1
                            self.note(f"viewer of {self.channel(i)}: {path}: {len(data)} bytes, not whole TS packets")
                        else:
                            self.stats["segments"] += 1
                    elif status < 500:
                        self.stats["refused_during_change"] += 1
                await asyncio.sleep(max(0.5, target / 2))
        finally:
            v.close()
            self.active_viewers -= 1

    async def audience(self, wave_end):
        tasks, index = set(), 0
        while time.monotonic() < wave_end:
            while len(tasks) < self.a.viewers and time.monotonic() < wave_end:
                index += 1
                tasks.add(asyncio.create_task(self.viewer(index, wave_end)))
                await asyncio.sleep(0.05)
            done, tasks = await asyncio.wait(tasks, timeout=1, return_when=asyncio.FIRST_COMPLETED)
            for t in done:
                t.result()
        if tasks:
            await asyncio.gather(*tasks)

    # -- management --------------------------------------------------------------------------
    async def api(self, method, target, body=None):
        status, text = await asyncio.to_thread(self.svc.request, method, target, body)
        self.stats["changes"] += 1
        if status is None or not 200 <= status < 300:
            self.stats["changes_refused"] += 1
            self.note(f"{method} {target}: {status} {text[:200]}")
            return False
        return True

    async def stop_start(self, i):
        start = time.time()
        await self.api("POST", f"/api/ott/channel/stop?id={self.channel(i)}")
        await asyncio.sleep(self.rng.uniform(3, 12))
        await self.api("POST", f"/api/ott/channel/start?id={self.channel(i)}")
        self.excuse(i, start, time.time())

    async def move(self, i):
        start = time.time()
        self.spare_user = i
        await self.api("PUT", f"/api/ott/channel?id={self.channel(i)}", self.channel_record(i, "spare", True))
        await asyncio.sleep(self.rng.uniform(5, 15))
        await self.api("PUT", f"/api/ott/channel?id={self.channel(i)}", self.channel_record(i, f"r{i}", True))
        self.spare_user = None
        self.excuse(i, start, time.time())

    async def hls(self):
        settings = dict(BASE_HLS, segment_playlist_count=self.rng.choice([4, 6, 8]),
                        segment_duration=self.rng.choice([2, 3]))
        await self.api("PUT", "/api/ott/hlsaccess", settings)

    async def manager(self, wave_end):
        running = set()
        while time.monotonic() < wave_end:
            await asyncio.sleep(self.rng.uniform(2, 6))
            if time.monotonic() >= wave_end:
                break
            kind = self.rng.choice(["stop", "move", "hls"])
            free = [i for i in range(self.n) if i not in self.busy]
            if kind == "hls" or not free:
                await self.hls()
                continue
            if kind == "move" and self.spare_user is not None:
                kind = "stop"
            i = self.rng.choice(free)
            self.busy.add(i)
            job = self.stop_start(i) if kind == "stop" else self.move(i)

            async def run(job=job, i=i):
                try:
                    await job
                finally:
                    self.busy.discard(i)
            running.add(asyncio.create_task(run()))
        if running:
            await asyncio.gather(*running)

    # -- waves -------------------------------------------------------------------------------
    async def settle(self):
        """Brings everything back to the quiet state and waits for the baseline figures."""
        for name in list(self.down_since):
            self.restart_sender(name)
        await self.api("PUT", "/api/ott/hlsaccess", BASE_HLS)
        start = time.monotonic()
        while True:
            f = await asyncio.to_thread(self.svc.proc_figures)
            rss, fds, threads = f["rss_kb"], f["fds"], f["threads"]
            back = self.base is None or (fds <= self.base[1] + self.a.fd_slack and threads == self.base[2])
            waited = time.monotonic() - start
            if back and waited >= self.a.min_quiet or waited >= self.a.settle:
                return rss, fds, threads
            await asyncio.sleep(1)

    async def run(self):
        self.prepare()
        sampler = None
        try:
            sl.log("waiting for every channel to make segments")
            await self.wait_ready()
            sampler = asyncio.create_task(self.sampler())
            self.base = None
            self.base = await self.settle()
            self.quiet.append((self.elapsed(),) + self.base)
            sl.log(f"baseline: rss {self.base[0] / 1024:.1f} MB, {self.base[1]} descriptors, {self.base[2]} threads")
            end = self.t0 + self.a.minutes * 60
            wave = 0
            while time.monotonic() + self.a.wave / 2 < end:
                wave += 1
                wave_end = min(end, time.monotonic() + self.a.wave)
                self.churning = True
                sl.log(f"wave {wave}: churn for {wave_end - time.monotonic():.0f} s")
                flappers = [asyncio.create_task(self.flapper(f"r{i}", wave_end, (5, 60))) for i in range(self.n)]
                flappers += [asyncio.create_task(self.flapper(kind, wave_end, (20, 60))) for kind in self.kinds]
                await asyncio.gather(self.audience(wave_end), self.manager(wave_end))
                for t in flappers:
                    t.cancel()
                await asyncio.gather(*flappers, return_exceptions=True)
                self.churning = False
                rss, fds, threads = await self.settle()
                self.quiet.append((self.elapsed(), rss, fds, threads))
                ok = fds <= self.base[1] + self.a.fd_slack and threads == self.base[2]
                sl.log(f"wave {wave} over: quiet point rss {rss / 1024:.1f} MB, {fds} descriptors "
                       f"(baseline {self.base[1]}), {threads} threads (baseline {self.base[2]})"
                       + ("" if ok else "  NOT BACK TO BASELINE"))
                if not ok:
                    self.note(f"after wave {wave}: {fds} descriptors, {threads} threads; baseline "
                              f"{self.base[1]} and {self.base[2]}")
            self.check_alive()
        finally:
            if sampler:
                sampler.cancel()
                await asyncio.gather(sampler, return_exceptions=True)

    # -- the end -----------------------------------------------------------------------------
    def finish(self, error):
        verdict = []
        crash = error is not None
        if self.svc.alive():
            self.collect_archive()
        code = self.svc.stop(grace=60) if self.svc.proc else None
        for procs in self.senders.values():
            for p in procs:
                sl.end_process(p)
        err = self.svc.err_text()
        faults = [line for line in err.splitlines() if sl.FAULT_PATTERNS.search(line)]

        # Memory: the quiet points of the last two thirds.
        total = self.elapsed()
        pts = [(t, r) for t, r, _, _ in self.quiet if t >= total / 3]
        growth = None
        if len(pts) >= 2:
            n = len(pts)
            mt = sum(t for t, _ in pts) / n
            mr = sum(r for _, r in pts) / n
            var = sum((t - mt) ** 2 for t, _ in pts)
            slope = sum((t - mt) * (r - mr) for t, r in pts) / var if var else 0
            start_fit = mr + slope * (pts[0][0] - mt)
            growth = 100 * slope * (pts[-1][0] - pts[0][0]) / start_fit
        back = [q for q in self.quiet[1:] if q[2] > self.base[1] + self.a.fd_slack or q[3] != self.base[2]] \
            if getattr(self, "base", None) else []
        gaps = self.gaps()

        def line(ok, text):
            verdict.append(ok)
            print(f"  [{'ok' if ok else 'FAIL'}] {text}")

        print()
        print("soak verdict")
        if self.samples:
            s0, s1 = self.samples[0], self.samples[-1]
            print(f"  run {total / 60:.1f} min, {len(self.samples)} samples, {len(self.quiet) - 1} waves; "
                  f"rss {s0['rss_kb'] / 1024:.1f} -> {s1['rss_kb'] / 1024:.1f} MB, descriptors {s0['fds']} -> "
                  f"{s1['fds']}, threads {s0['threads']} -> {s1['threads']}, pool blocks in use "
                  f"{s0['pool_in_use']} -> {s1['pool_in_use']}")
        print(f"  viewers {self.stats['viewers']}, fetches {self.stats['requests']}, segments "
              f"{self.stats['segments']}, refused while their channel changed {self.stats['refused_during_change']}, 503 while their source was down "
              f"{self.stats['unavailable_while_down']}; source flaps {self.stats['flaps']}; management changes {self.stats['changes']}; "
              f"source processes that ended on their own {self.stats['peers_restarted']}")
        if growth is None:
            line(self.a.minutes < 3, f"resident memory: too few quiet points in the last two thirds to judge "
                                     f"({len(pts)})")
        else:
            line(growth < self.a.rss_limit, f"resident memory over the last two thirds: {growth:+.2f}% "
                                            f"(limit {self.a.rss_limit}%, {len(pts)} quiet points)")
        line(not back, "descriptors and threads back to baseline after every wave"
             + ("" if not back else f": {len(back)} waves not"))
        line(not crash and code == 0, f"no crash: exit code {code} on SIGTERM"
             + (f"; harness stopped: {error}" if error else ""))
        line(not faults, "no sanitizer report" + ("" if not faults else ": " + faults[0][:200]))
        line(gaps == 0, f"no segment gap while the source was up: {gaps} gaps in "
                        f"{sum(len(s) for s in self.seen.values())} archived segments")
        bad = self.stats["unanswered"] + self.stats["server_errors"] + self.stats["bad_segments"]
        line(bad == 0 and self.stats["requests"] > 0,
             f"every viewer fetch answered: {self.stats['unanswered']} unanswered, {self.stats['server_errors']} "
             f"5xx, {self.stats['bad_segments']} malformed of {self.stats['requests']} "
             f"({self.stats['connects_refused']} connects refused and tried again)")
        line(self.stats["changes_refused"] == 0,
             f"every management change acknowledged: {self.stats['changes_refused']} refused")
        for f in self.failures[:20]:
            print("    " + f)
        self.plot()
        if self.mounted:
            sl.unmount(self.archive)
        ok = all(verdict)
        print("soak: PASS" if ok else "soak: FAIL", flush=True)
        return ok

    def gaps(self):
        gaps = 0
        for rel, items in self.seen.items():
            try:
                i = int(rel.split("/")[0][1:])
            except ValueError:
                continue
            for end, b in sl.archive_gaps(items, self.excuses.get(i, [])):
                gaps += 1
                self.note(f"{rel}: gap of {b - end:.1f} s after {time.strftime('%H:%M:%S', time.localtime(end))}")
        return gaps

    def plot(self):
        csv_path = os.path.join(self.out, "samples.csv")
        png = os.path.join(self.out, "soak.png")
        if not shutil.which("gnuplot"):
            print("  (no gnuplot: the plot is skipped; `bash scripts/setup.sh soak` installs it)")
            return
        script = f"""
set terminal pngcairo size 1200,900
set output '{png}'
set datafile separator ','
set key autotitle columnhead left top
set multiplot layout 3,1 title 'vexa soak: {self.n} channels, {self.a.minutes} min'
set xlabel 'minutes'
set ylabel 'MB'
plot '{csv_path}' using ($1/60):($2/1024) with lines title 'resident memory', \\
     '' using ($1/60):($11/1024) with lines title 'heap and stacks', '' using ($1/60):($12/1024) with lines title 'segment blocks', \\
     '' using ($1/60):($13/1024) with lines title 'heap in use', '' using ($1/60):($14/1024) with lines title 'heap free'
set ylabel 'count'
plot '{csv_path}' using ($1/60):3 with lines title 'descriptors', '' using ($1/60):4 with lines title 'threads'
plot '{csv_path}' using ($1/60):5 with lines title 'pool blocks in use', '' using ($1/60):7 with lines title 'sessions', \\
     '' using ($1/60):8 with lines title 'viewers', '' using ($1/60):9 with lines title 'sources down'
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            # Without cairo, the plain png terminal.
            r = subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png").encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        print(f"  plot: {png}" if r.returncode == 0 else f"  gnuplot failed: {r.stdout.decode()[:300]}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--out", default=os.path.join(sl.SOURCE_DIR, "build", "soak"))
    p.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "30")))
    p.add_argument("--channels", type=int, default=20, help="channels fed by UDP")
    p.add_argument("--inputs", default="http,hls,rtsp",
                   help="one more channel for each of these input kinds (comma list of http, hls, rtsp; empty: none)")
    p.add_argument("--viewers", type=int, default=30, help="viewers at once during a wave")
    p.add_argument("--wave", type=float, default=90, help="seconds of churn per wave")
    p.add_argument("--settle", type=float, default=30, help="longest quiet window, seconds")
    # At least a ring's span at the slowest settings (6 x 3 s) and a segment more: the rings
    # are back to the base settings, so the quiet points' memory compares like with like.
    p.add_argument("--min-quiet", type=float, default=25, help="shortest quiet window, seconds")
    p.add_argument("--storage-mb", type=int, default=96)
    p.add_argument("--rss-limit", type=float, default=2.0)
    p.add_argument("--fd-slack", type=int, default=2)
    p.add_argument("--excuse", type=float, default=8)
    p.add_argument("--reconnect", type=float, default=12,
                   help="seconds more excused after an HTTP, HLS or RTSP peer is back (the inputs retry every 5 s)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--sanitizer-options", action="store_true", help="set ASAN/UBSAN options for the service")
    a = p.parse_args()
    if a.seed is None:
        a.seed = random.randrange(1 << 30)
    os.makedirs(a.out, exist_ok=True)
    sl.raise_fd_limit(4096)
    sl.log(f"soak: {a.minutes:g} min, {a.channels} channels, {a.viewers} viewers at once, waves of {a.wave:g} s, "
           f"seed {a.seed}; samples in {a.out}/samples.csv")
    s = Soak(a)
    error = None
    try:
        asyncio.run(s.run())
    except Exception as e:  # noqa: BLE001 - the verdict reports it
        error = repr(e)
        sl.log(f"soak stopped early: {e}")
    except KeyboardInterrupt:
        error = "interrupted"
    ok = s.finish(error)
    for held in list(getattr(s, "udp", {}).values()) + ([s.ott_port] if hasattr(s, "ott_port") else []):
        held.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
