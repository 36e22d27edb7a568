#!/usr/bin/env python3
"""Kill trials: the service killed with SIGKILL at random moments, on one state directory, and
started again each time.

Usage: kill_trials.py --binary build/release/vexa [--trials 200] [--out build/soak/kill]

Each trial:
  1. starts the service on the state directory and times how long until the api server answers;
  2. checks what it loaded: every change the API acknowledged in earlier trials is in the
     channel records it serves (GET /api/ott/channel), the configuration file on disk parses;
     every archive's index loads and lists only whole segments, and its numbering continues
     from where it stood at the kill (the next segment saved gets a higher number and the
     segments listed then are still listed);
  3. makes API changes one after another (new receivers and channels, renamed and re-enabled
     channels), each recorded as acknowledged when its 2xx answer arrived, while the channels
     write their archives;
  4. kills it with SIGKILL at a random moment during those changes, and then checks the files
     as they were left: the configuration file or its backup parses, and no archive index lists
     a segment whose file is missing or shorter than listed. After every --damage-every'th
     kill it also tears the configuration file in half, so the next start has to restore it
     from the backup (and must then still hold every acknowledged change).
A change whose answer did not arrive before the kill may or may not be kept; every other
outcome is a failure. Prints a line per trial and the counts at the end; exit code 1 on any
failure.
"""

import argparse
import json
import os
import random
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soaklib as sl  # noqa: E402

DEMO = os.path.join(sl.SOURCE_DIR, "testdata", "demo.ts")
MAX_CHANNELS = 4


class Trials:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.work = os.path.abspath(a.out)
        self.archive = os.path.join(self.work, "archive")
        self.acked = {}  # channel id -> record the API acknowledged last
        self.receivers = set()
        self.uncertain = {}  # channel id -> record of a change whose answer the kill cut off
        self.torn = False  # the configuration file was torn after the last kill
        self.counts = {"trials": 0, "changes_acked": 0, "changes_unanswered": 0, "from_backup": 0,
                       "numbering_checked": 0, "segments_checked": 0, "damaged": 0, "failures": 0}
        self.start_times = []
        self.failures = []

    def fail(self, trial, msg):
        self.counts["failures"] += 1
        self.failures.append(f"trial {trial}: {msg}")
        print(f"  FAIL trial {trial}: {msg}", flush=True)

    def prepare(self):
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.archive)
        self.ott_port = sl.HeldTcpPort()
        self.receivers = {"rx0"}
        self.acked = {"k0/live": {"enable": True, "name": "Kill 0", "receiver": "rx0", "storage": "arch"}}
        ott = {"hlsaccess": {"segment_duration": 1, "segment_playlist_count": 4, "pause_storage_duration": 30},
               "storages": {"arch": {"duration": 1, "local": self.archive}},
               "storage_common_settings": {"disk_space_threshold_mb": 0},
               "receivers": {"rx0": self.receiver("rx0")},
               "channels": dict(self.acked)}
        sl.write_config(self.work, sl.base_config(self.ott_port.port, ott))
        self.svc = sl.Service(self.a.binary, self.work)

    @staticmethod
    def receiver(rid):
        return {"enable": True, "name": "Loop " + rid, "source": DEMO, "ReceiverID": rid}

    # -- after a start -----------------------------------------------------------------------
    def wait_serving(self, trial):
        t = time.monotonic()
        self.svc.start(timeout=self.a.serve_limit)
        while time.monotonic() - t < self.a.serve_limit:
            status, _ = self.svc.request("GET", "/api/about", timeout=5)
            if status == 200:
                took = time.monotonic() - t
                self.start_times.append(took)
                return True
            if not self.svc.alive():
                break
            time.sleep(0.05)
        self.fail(trial, f"not serving within {self.a.serve_limit} s:\n{self.svc.err_text()[-2000:]}")
        return False

    def check_loaded(self, trial):
        for cid, rec in self.uncertain.items():
            status, body = self.svc.request("GET", f"/api/ott/channel?id={cid}")
            if status == 200 and all(json.loads(body).get(k) == v for k, v in rec.items()):
                self.acked[cid] = rec  # the cut-off change was made: it is the state to keep now
        self.uncertain = {}
        for cid, want in self.acked.items():
            status, body = self.svc.request("GET", f"/api/ott/channel?id={cid}")
            if status != 200:
                self.fail(trial, f"channel {cid} acknowledged but GET answers {status}: {body[:200]}")
                continue
            got = json.loads(body)
            for k, v in want.items():
                if got.get(k) != v:
                    self.fail(trial, f"channel {cid}: {k} is {got.get(k)!r}, the acknowledged change made it {v!r}")
        restored = "Attempt to restore" in self.svc.err_text()
        self.counts["from_backup"] += restored
        if self.torn and not restored:
            self.fail(trial, "started on a torn configuration file without restoring the backup")
        self.torn = False

    def check_files(self, trial, when):
        """The configuration (or its backup) parses; every index lists whole segments only."""
        conf = os.path.join(self.work, "vexa.conf")
        parsed = False
        for path in (conf, conf + ".backup"):
            try:
                with open(path) as f:
                    json.load(f)
                parsed = True
                break
            except (OSError, ValueError):
                continue
        if not parsed:
            self.fail(trial, f"{when}: neither the configuration nor its backup parses")
        seqs = {}
        for rel, (index, files) in sl.read_indexes(self.archive).items():
            if index is None:
                self.fail(trial, f"{when}: {rel}/index.json does not load: {files}")
                continue
            problems = sl.check_archive(os.path.join(self.archive, rel), index)
            self.counts["segments_checked"] += len(index.get("Items") or [])
            for p in problems:
                self.fail(trial, f"{when}: {rel}: {p}")
            seqs[rel] = (index.get("Sequence", 0), [it["StartTime"] for it in index.get("Items") or []])
        return seqs

    def check_numbering(self, trial, before):
        """Each archive that stood at sequence S at the kill saves segment S (or later) next, and
        keeps listing what it listed."""
        deadline = time.monotonic() + self.a.segment_wait
        pending = {rel for rel in before if self.channel_running(rel)}
        while pending and time.monotonic() < deadline:
            for rel, (index, _) in sl.read_indexes(self.archive).items():
                if rel not in pending or index is None:
                    continue
                seq = index.get("Sequence", 0)
                old_seq, old_starts = before[rel]
                if seq < old_seq:
                    self.fail(trial, f"{rel}: numbering went back from {old_seq} to {seq}")
                    pending.discard(rel)
                elif seq > old_seq:
                    starts = {it["StartTime"] for it in index.get("Items") or []}
                    lost = [s for s in old_starts if s not in starts]
                    if lost:
                        self.fail(trial, f"{rel}: {len(lost)} segments listed at the kill are gone after the restart")
                    self.counts["numbering_checked"] += 1
                    pending.discard(rel)
            time.sleep(0.2)
        for rel in pending:
            self.fail(trial, f"{rel}: no new segment saved within {self.a.segment_wait} s of the restart")

    def channel_running(self, rel):
        rec = self.acked.get(rel)
        return rec is not None and rec["enable"]

    # -- changes and the kill ----------------------------------------------------------------
    def changes(self, stop):
        """API changes one after another until `stop` is set; acknowledged ones go to the model."""
        while not stop.is_set():
            kind = self.rng.choice(["add", "rename", "toggle"])
            if kind == "add" and len(self.acked) < MAX_CHANNELS:
                n = len(self.receivers)
                rid, cid = f"rx{n}", f"k{n}/live"
                body = dict(self.receiver(rid), id=rid)
                del body["ReceiverID"]
                # Taken even when the kill cuts the answer off: the receiver may exist now.
                self.receivers.add(rid)
                if not self.send("POST", "/api/ott/receiver", body):
                    return
                rec = {"enable": True, "name": f"Kill {n}", "receiver": rid, "storage": "arch"}
                if not self.send("POST", "/api/ott/channel", dict(rec, id=cid)):
                    self.uncertain[cid] = rec
                    return
                self.acked[cid] = rec
            else:
                cid = self.rng.choice(sorted(self.acked))
                rec = dict(self.acked[cid])
                if kind == "toggle" and cid != "k0/live":
                    rec["enable"] = not rec["enable"]
                else:
                    rec["name"] = f"Kill {cid} {self.rng.randrange(1 << 20)}"
                if not self.send("PUT", f"/api/ott/channel?id={cid}", rec):
                    self.uncertain[cid] = rec
                    return
                self.acked[cid] = rec
            time.sleep(self.rng.uniform(0, 0.5))

    def send(self, method, target, body):
        status, text = self.svc.request(method, target, body, timeout=10)
        if status is None:
            self.counts["changes_unanswered"] += 1
            return False
        if not 200 <= status < 300:
            self.failures.append(f"{method} {target} refused: {status} {text[:200]}")
            self.counts["failures"] += 1
            return False
        self.counts["changes_acked"] += 1
        return True

    def trial(self, n, before):
        self.counts["trials"] += 1
        if not self.wait_serving(n):
            return before
        self.check_loaded(n)
        if before is not None:
            self.check_numbering(n, before)
        stop = threading.Event()
        worker = threading.Thread(target=self.changes, args=(stop,))
        worker.start()
        time.sleep(self.rng.uniform(0.2, self.a.max_run))
        self.svc.kill()
        stop.set()
        worker.join()
        seqs = self.check_files(n, "after the kill")
        if self.a.damage_every and n % self.a.damage_every == 0:
            # A configuration file torn by something other than the service (a disk, an editor):
            # the next start must restore the backup, which holds every acknowledged change.
            conf = os.path.join(self.work, "vexa.conf")
            with open(conf, "r+") as f:
                f.truncate(os.path.getsize(conf) // 2)
            self.counts["damaged"] += 1
            self.torn = True
        return seqs

    def run(self):
        self.prepare()
        before = None
        for n in range(1, self.a.trials + 1):
            before = self.trial(n, before)
            if n % 10 == 0 or n == self.a.trials:
                t = sorted(self.start_times) or [0]
                sl.log(f"kill trials: {n}/{self.a.trials} done, {self.counts['changes_acked']} changes acknowledged, "
                       f"{self.counts['changes_unanswered']} cut by the kill, {self.counts['failures']} failures; "
                       f"serving again after {t[len(t) // 2]:.2f} s (median), {t[-1]:.2f} s (longest)")
        # The last start: what the last kill left loads too.
        if self.wait_serving(self.a.trials + 1):
            self.check_loaded(self.a.trials + 1)
            if before is not None:
                self.check_numbering(self.a.trials + 1, before)
        code = self.svc.stop()
        if code != 0:
            self.fail(self.a.trials + 1, f"exit code {code} on SIGTERM")
        faults = [line for line in open(self.svc.err_path, errors="replace") if sl.FAULT_PATTERNS.search(line)]
        if faults:
            self.fail(0, "sanitizer or crash report: " + faults[0][:200])
        self.ott_port.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--out", default=os.path.join(sl.SOURCE_DIR, "build", "soak", "kill"))
    p.add_argument("--trials", type=int, default=200)
    p.add_argument("--max-run", type=float, default=4, help="longest life of a trial before its kill, seconds")
    p.add_argument("--serve-limit", type=float, default=15, help="seconds a start may take to serve")
    p.add_argument("--segment-wait", type=float, default=30, help="seconds to wait for a new segment")
    p.add_argument("--damage-every", type=int, default=5,
                   help="tear the configuration file after every Nth kill (0: never)")
    p.add_argument("--seed", type=int, default=None)
    a = p.parse_args()
    if a.seed is None:
        a.seed = random.randrange(1 << 30)
    sl.log(f"kill trials: {a.trials}, seed {a.seed}, state in {a.out}")
    t = Trials(a)
    try:
        t.run()
    finally:
        if t.svc.alive():
            t.svc.kill()
    c = t.counts
    times = sorted(t.start_times) or [0]
    print(f"kill trials: {c['trials']} trials, {c['changes_acked']} changes acknowledged and checked, "
          f"{c['changes_unanswered']} cut by the kill, {c['segments_checked']} listed segments checked whole, "
          f"{c['numbering_checked']} archive numberings continued, {c['from_backup']} starts restored from the backup after {c['damaged']} torn configuration files; "
          f"serving again after {times[len(times) // 2]:.2f} s median, {times[-1]:.2f} s longest; "
          f"{c['failures']} failures")
    for f in t.failures[:20]:
        print("  " + f)
    print("kill trials: PASS" if c["failures"] == 0 else "kill trials: FAIL", flush=True)
    sys.exit(0 if c["failures"] == 0 else 1)


if __name__ == "__main__":
    main()
