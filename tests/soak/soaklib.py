"""What the long-run harnesses share: the real service as a child process, loopback ports held
for it, the management API, the metrics scrape, /proc figures and the on-disk archives.

Nothing here picks a port that was free a moment ago: the api server listens on port 0 and its
port is read from the service's log; the ott server and the UDP inputs listen on ports the
harness holds with sockets that allow address reuse and never take traffic (see HeldTcpPort and
HeldUdpPort), so a restarted service and a re-bound receiver get the same port again.
"""

import base64
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ADMIN_PASSWORD = "soak-secret"

# What a sanitizer or a crash writes to the service's standard error.
FAULT_PATTERNS = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|ThreadSanitizer|"
    r"AddressSanitizer:DEADLYSIGNAL|SUMMARY: UndefinedBehaviorSanitizer|terminate called|Segmentation fault")


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def password_token(salt, password):
    return salt + ":" + hashlib.sha256((salt + password).encode()).hexdigest()


class HeldTcpPort:
    """A loopback TCP port bound (never listening) with address reuse allowed: nobody else gets it
    from a bind to port 0, and the service, which binds with SO_REUSEADDR, listens on it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class HeldUdpPort:
    """A loopback UDP port for a receiver: bound by the system's pick before reuse is allowed,
    then connected to a peer that never sends (port 9), so it takes no datagram meant for the
    receiver that binds the same port with SO_REUSEADDR."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.connect(("127.0.0.1", 9))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class Service:
    """The vexa binary on a state directory: vexa.conf there, its output in vexa.out/vexa.err
    (appended across restarts, one marker line per start)."""

    def __init__(self, binary, workdir, env=None):
        self.binary, self.dir = os.path.abspath(binary), workdir
        self.env = dict(os.environ, TMPDIR=workdir, **(env or {}))
        self.proc = None
        self.api_port = None
        self.err_path = os.path.join(workdir, "vexa.err")
        self.err_offset = 0  # where the current run's standard error starts
        self.starts = 0

    def start(self, timeout=60):
        self.starts += 1
        self.err_offset = os.path.getsize(self.err_path) if os.path.exists(self.err_path) else 0
        out = open(os.path.join(self.dir, "vexa.out"), "ab")
        err = open(self.err_path, "ab")
        self.proc = subprocess.Popen([self.binary, "vexa.conf"], cwd=self.dir, env=self.env, stdout=out,
                                     stderr=err, stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        self.api_port = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.err_text()
            m = re.search(r"Server api listening on 127\.0\.0\.1:(\d+)", text)
            if m and "Server ott listening on " in text:
                self.api_port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"vexa exited with {self.proc.returncode} during start-up:\n"
                                   + self.err_text()[-3000:])
            time.sleep(0.05)
        raise RuntimeError("vexa wrote no api and ott listening lines in %d s:\n%s" % (timeout, self.err_text()[-3000:]))

    def err_text(self):
        """The current run's standard error."""
        try:
            with open(self.err_path, "rb") as f:
                f.seek(self.err_offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()

    def stop(self, grace=30):
        """SIGTERM and the exit code; SIGKILL (and None) when it does not end within `grace`."""
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    # -- the api server ----------------------------------------------------------------------
    def request(self, method, target, body=None, timeout=20):
        """(status, body text) of one request as the admin; (None, error) when unanswered."""
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        headers = {"Authorization": "Basic " + base64.b64encode(f"admin:{ADMIN_PASSWORD}".encode()).decode(),
                   "Connection": "close"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, target, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as e:
            return None, repr(e)
        finally:
            conn.close()

    def metrics(self):
        status, text = self.request("GET", "/metrics")
        if status != 200:
            return {}
        return parse_metrics(text)

    # -- /proc -------------------------------------------------------------------------------
    def proc_figures(self):
        """The running process's figures from /proc: resident memory in all ("rss_kb"), of heap
        and stacks ("rss_anon_kb") and of shared memory, the segment blocks ("rss_shmem_kb"), all
        in kB; open descriptors ("fds") and threads ("threads")."""
        pid = self.proc.pid
        keys = {"VmRSS:": "rss_kb", "RssAnon:": "rss_anon_kb", "RssShmem:": "rss_shmem_kb", "Threads:": "threads"}
        out = dict.fromkeys(keys.values(), 0)
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = keys.get(line.split(":", 1)[0] + ":")
                if key:
                    out[key] = int(line.split()[1])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        return out


def parse_metrics(text):
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, _, value = line.rpartition(" ")
        try:
            out[name] = float(value)
        except ValueError:
            pass
    return out


def base_config(ott_port, ott, extra_users=None):
    users = {"admin": {"enable": True, "role": "admin", "token": password_token("s0akSalt", ADMIN_PASSWORD)}}
    users.update(extra_users or {})
    return {
        "service_name": "vexa-soak",
        "servers": {"api": {"listen": "127.0.0.1:0", "serve": "api"},
                    "ott": {"listen": f"127.0.0.1:{ott_port}", "serve": "ott"}},
        "users": users,
        "ott": ott,
    }


def write_config(workdir, cfg):
    with open(os.path.join(workdir, "vexa.conf"), "w") as f:
        f.write(json.dumps(cfg, indent=4) + "\n")


def udp_sender(port, workdir, name):
    """ffmpeg playing the demo fixture in a loop at its own pace to a UDP port."""
    err = open(os.path.join(workdir, f"{name}.err"), "ab")
    p = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
         os.path.join(SOURCE_DIR, "testdata", "demo.ts"), "-c", "copy", "-f", "mpegts",
         f"udp://127.0.0.1:{port}?pkt_size=1316"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    return p


FIXTURE = os.path.join(SOURCE_DIR, "testdata", "demo.ts")
HERE = os.path.dirname(os.path.abspath(__file__))


def spawn(argv, workdir, name):
    """A peer process with its standard error appended to <workdir>/<name>.err."""
    err = open(os.path.join(workdir, f"{name}.err"), "ab")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    return p


def free_tcp_port():
    """A loopback port nobody listens on now. The peers below bind it again with address reuse
    on every restart, so it cannot stay held the way the service's ports are."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_ts_source(port, workdir, name):
    """[processes]: an HTTP server streaming the demo fixture as MPEG-TS to every client."""
    return [spawn([sys.executable, os.path.join(HERE, "ts_http_source.py"), "--port", str(port), "--file", FIXTURE],
                  workdir, name)]


def hls_source(port, workdir, name):
    """[processes]: ffmpeg cutting the demo fixture into a live HLS playlist (live.m3u8, six
    2-second segments, numbered from the clock so that a restarted encoder goes on counting, as a
    head-end's does) and a web server for it."""
    d = os.path.join(workdir, name + "-web")
    os.makedirs(d, exist_ok=True)
    ffmpeg = spawn(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
                    FIXTURE, "-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_list_size", "6",
                    "-hls_flags", "delete_segments+omit_endlist", "-hls_start_number_source", "epoch",
                    "-hls_segment_filename", os.path.join(d, "seg%d.ts"), os.path.join(d, "live.m3u8")],
                   workdir, name)
    web = spawn([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", d],
                workdir, name + "-web")
    return [ffmpeg, web]


def rtsp_source(port, workdir, name):
    """[processes]: the tests' GStreamer RTSP server (H.264 and AAC) on the port, at /live."""
    return [spawn(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "support", "rtsp_server.py"),
                   "--port", str(port)], workdir, name)]


def end_process(p, grace=5):
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def read_indexes(root):
    """{relative channel dir: (index dict, [segment file names])} for every archive below root;
    an index that cannot be read maps to (None, error text)."""
    out = {}
    for d, _, files in os.walk(root):
        if "index.json" not in files:
            continue
        rel = os.path.relpath(d, root)
        try:
            with open(os.path.join(d, "index.json")) as f:
                text = f.read()
            # An archive that never saved a segment has an empty index file.
            index = json.loads(text) if text.strip() else {"Sequence": 0, "Size": 0, "Items": None}
            out[rel] = (index, sorted(n for n in files if n.endswith(".ts")))
        except (OSError, ValueError) as e:
            out[rel] = (None, repr(e))
    return out


def segment_name(item):
    return f"{item['StartTime']}-{item['Duration']}.ts"


def check_archive(dirpath, index):
    """Problems of one archive read from disk: an item whose file is missing or has another size
    than listed (a partial segment), or totals that disagree with the items."""
    problems = []
    items = index.get("Items") or []
    for it in items:
        if it["Size"] == 0:
            continue  # listed without a file: a save that failed, kept for its number
        path = os.path.join(dirpath, segment_name(it))
        try:
            size = os.path.getsize(path)
        except OSError:
            problems.append(f"{segment_name(it)} is listed but missing")
            continue
        if size != it["Size"]:
            problems.append(f"{segment_name(it)} is listed with {it['Size']} bytes, the file has {size}")
    if sum(it["Size"] for it in items) != index.get("Size", 0):
        problems.append(f"Size {index.get('Size')} is not the sum of the items")
    if index.get("Sequence", 0) < len(items):
        problems.append(f"Sequence {index.get('Sequence')} is below the {len(items)} items listed")
    return problems


def mount_small_storage(path, megabytes):
    """A tmpfs of the given size at path when the harness may mount (root); False otherwise."""
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        return False
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m", "tmpfs", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def unmount(path):
    subprocess.run(["umount", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_mb(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // (1 << 20)


def raise_fd_limit(want):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(max(soft, want), hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


def fail_exit(msg):
    print(f"FAIL: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


def archive_gaps(items, excuses, slack=1.5):
    """Gaps in one channel's archived segments ({StartTime: Duration ms}) that no excuse
    interval [(from, to)] of wall-clock seconds covers in part: [(end of a segment, start of the
    next)]. Start times are whole seconds, hence the slack."""
    out = []
    starts = sorted(items)
    for a, b in zip(starts, starts[1:]):
        end = a + items[a] / 1000
        if b - end <= slack:
            continue
        if any(lo <= b and end <= hi for lo, hi in excuses):
            continue
        out.append((end, b))
    return out
