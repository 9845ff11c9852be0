#!/usr/bin/env python3
"""Side-by-side benchmark of streamproxy and the tools a user would run instead.

Everything runs on loopback: nginx serves generated HLS content on a free port, and each
contender moves the same content in turn. Started by bench/run.sh, which installs the
tools and builds the server; run `bench/run.sh --help` for the options.
"""
import argparse
import contextlib
import datetime
import fcntl
import hashlib
import json
import os
import platform
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

SERVER_PORT = 7744
PORT_LOCK = "/tmp/streamproxy-port7744.lock"
MIB = 1 << 20
GIB = 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
AES_KEY = bytes(range(0x10, 0x20))  # fixed: cached content stays decryptable across runs
F_SETPIPE_SZ = 1031


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(pred, seconds, step=0.1):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def stop_pid(proc, grace=5.0):
    """Stops a child we started: SIGTERM, then SIGKILL after the grace time."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


# ---------------------------------------------------------------- /proc readers

def proc_stat(pid):
    """(cpu seconds user+system, nice, threads) of a whole process."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / CLK_TCK, int(rest[16]), int(rest[17])


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def count_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


# ---------------------------------------------------------------- content

class Content:
    """A generated HLS rendition: segment files plus a manifest with durations and sizes."""

    def __init__(self, root, name):
        self.name = name
        self.dir = os.path.join(root, "content", name)
        self.manifest_path = os.path.join(self.dir, "manifest.json")
        self.m = None

    def load(self):
        with open(self.manifest_path) as f:
            self.m = json.load(f)
        return self

    def fresh_tmp(self):
        """Empties the rendition; it is built in the returned directory and renamed at the end."""
        tmp = self.dir + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(tmp)
        return tmp

    @property
    def segments(self):
        return self.m["segments"]

    @property
    def total_bytes(self):
        return sum(s["size"] for s in self.segments)

    @property
    def peak_bandwidth(self):
        return max(int(s["size"] * 8 / s["duration"]) for s in self.segments)


def run_quiet(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr[-2000:]}")
    return r.stdout


def generate(root, name, seconds, size, bitrate, seg_seconds, fps=25, source="testsrc2"):
    """Encodes an MPEG-2 transport stream VOD with ffmpeg's own test sources, once."""
    c = Content(root, name)
    params = {"seconds": seconds, "size": size, "bitrate": bitrate, "seg": seg_seconds,
              "fps": fps, "source": source}
    if os.path.exists(c.manifest_path):
        c.load()
        if c.m.get("params") == params:
            return c
    log(f"generating {name}: {seconds}s {size} at {bitrate / 1e6:g} Mbit/s")
    tmp = c.fresh_tmp()
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
           "-f", "lavfi", "-i", f"{source}=size={size}:rate={fps}",
           "-f", "lavfi", "-i", "sine=frequency=440:beep_factor=4:sample_rate=48000",
           "-t", str(seconds),
           "-c:v", "mpeg2video", "-b:v", str(bitrate), "-minrate", str(bitrate),
           "-maxrate", str(bitrate), "-bufsize", str(bitrate // 2),
           "-g", str(fps * seg_seconds), "-bf", "2",
           "-c:a", "mp2", "-b:a", "192k",
           "-f", "hls", "-hls_time", str(seg_seconds), "-hls_playlist_type", "vod",
           "-hls_segment_filename", os.path.join(tmp, "seg%05d.ts"),
           os.path.join(tmp, "ffmpeg.m3u8")]
    run_quiet(cmd)
    segs = []
    dur = None
    with open(os.path.join(tmp, "ffmpeg.m3u8")) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#EXTINF:"):
                dur = float(line[8:].split(",")[0])
            elif line and not line.startswith("#"):
                size_b = os.path.getsize(os.path.join(tmp, line))
                segs.append({"name": line, "duration": dur, "size": size_b})
    h = hashlib.sha1()
    for s in segs:
        with open(os.path.join(tmp, s["name"]), "rb") as f:
            while True:
                b = f.read(4 * MIB)
                if not b:
                    break
                h.update(b)
    with open(os.path.join(tmp, "manifest.json"), "w") as f:
        json.dump({"params": params, "segments": segs, "sha1": h.hexdigest()}, f, indent=1)
    os.rename(tmp, c.dir)
    return c.load()


def encrypt(root, plain, name):
    """AES-128-CBC copy of a rendition with a fixed key and a zero IV, once."""
    c = Content(root, name)
    if os.path.exists(c.manifest_path):
        c.load()
        if c.m.get("source_sha1") == plain.m["sha1"]:
            return c
    log(f"encrypting {plain.name} into {name}")
    tmp = c.fresh_tmp()
    segs = []
    for s in plain.segments:
        out = os.path.join(tmp, s["name"])
        run_quiet(["openssl", "enc", "-aes-128-cbc", "-K", AES_KEY.hex(), "-iv", "00" * 16,
                   "-in", os.path.join(plain.dir, s["name"]), "-out", out])
        segs.append({"name": s["name"], "duration": s["duration"], "size": os.path.getsize(out)})
    with open(os.path.join(tmp, "key.bin"), "wb") as f:
        f.write(AES_KEY)
    with open(os.path.join(tmp, "manifest.json"), "w") as f:
        json.dump({"segments": segs, "source_sha1": plain.m["sha1"], "sha1": plain.m["sha1"]}, f,
                  indent=1)
    os.rename(tmp, c.dir)
    return c.load()


# ---------------------------------------------------------------- playlists

def media_playlist(base, content, seq=0, indices=None, ended=True, key=False, discont_every=0):
    lines = ["#EXTM3U", "#EXT-X-VERSION:3"]
    segs = content.segments
    if indices is None:
        indices = range(len(segs))
    td = max(int(segs[i]["duration"] + 0.999) for i in indices)
    lines.append(f"#EXT-X-TARGETDURATION:{td}")
    lines.append(f"#EXT-X-MEDIA-SEQUENCE:{seq}")
    if ended:
        lines.append("#EXT-X-PLAYLIST-TYPE:VOD")
    if key:
        lines.append(f'#EXT-X-KEY:METHOD=AES-128,URI="{base}/content/{content.name}/key.bin",'
                     f'IV=0x{"00" * 16}')
    for i in indices:
        if discont_every and i > 0 and i % discont_every == 0:
            lines.append("#EXT-X-DISCONTINUITY")
        lines.append(f"#EXTINF:{segs[i]['duration']:.6f},")
        lines.append(f"{base}/content/{content.name}/{segs[i]['name']}")
    if ended:
        lines.append("#EXT-X-ENDLIST")
    return "\n".join(lines) + "\n"


def master_playlist(variants):
    """variants: list of (bandwidth, resolution, url)."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:3"]
    for bw, res, url in variants:
        lines.append(f"#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH={bw},RESOLUTION={res}")
        lines.append(url)
    return "\n".join(lines) + "\n"


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class LivePlaylists(threading.Thread):
    """Grows a sliding-window live playlist per variant, one segment per segment duration."""

    def __init__(self, base, pl_dir, variants, window, first_seq=1000, key=False):
        super().__init__(daemon=True)
        self.base, self.pl_dir, self.variants, self.key = base, pl_dir, variants, key
        self.window, self.seq = window, first_seq
        self.stop_ev = threading.Event()
        self.seg_seconds = variants[0].segments[0]["duration"]
        self.advance(0)

    def advance(self, step):
        self.seq += step
        for i, v in enumerate(self.variants):
            n = len(v.segments)
            idx = [(self.seq + j) % n for j in range(self.window)]
            write_atomic(os.path.join(self.pl_dir, f"live-v{i}.m3u8"),
                         media_playlist(self.base, v, seq=self.seq, indices=idx, ended=False, key=self.key))

    def run(self):
        while not self.stop_ev.wait(self.seg_seconds):
            self.advance(1)

    def stop(self):
        self.stop_ev.set()
        self.join(timeout=5)


# ---------------------------------------------------------------- TLS

def make_tls(work):
    """A bench CA and a certificate for 127.0.0.1 it signs: (ca, cert, key) paths."""
    d = os.path.join(work, "tls")
    ca, cert, key = (os.path.join(d, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return ca, cert, key
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run_quiet(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", ca, "-subj",
               "/CN=bench CA", "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign"])
    run_quiet(["openssl", "req", "-new", *ec, "-keyout", key, "-out", f"{d}/server.csr",
               "-subj", "/CN=127.0.0.1"])
    with open(f"{d}/ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run_quiet(["openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", ca, "-CAkey",
               f"{d}/ca.key", "-CAcreateserial", "-out", cert, "-days", "3650", "-extfile",
               f"{d}/ext"])
    return ca, cert, key


# ---------------------------------------------------------------- nginx

class Nginx:
    def __init__(self, root, port, tls=None):
        """tls: (port, certificate, key) to serve the same files over HTTPS as well."""
        self.root, self.port, self.tls = root, port, tls
        self.prefix = os.path.join(root, "nginx")
        self.proc = None

    def start(self):
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        conf = os.path.join(self.prefix, "nginx.conf")
        t = os.path.join(self.prefix, "tmp")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path {t}/body;
  proxy_temp_path {t}/proxy;
  fastcgi_temp_path {t}/fastcgi;
  uwsgi_temp_path {t}/uwsgi;
  scgi_temp_path {t}/scgi;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    location / {{ }}
  }}
{self.tls_server()}}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-p", self.prefix, "-e", f"{self.prefix}/error.log",
                                      "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: port_accepts(self.port), 10):
            raise RuntimeError("nginx did not start; see " + self.prefix + "/error.log")

    def tls_server(self):
        if not self.tls:
            return ""
        port, cert, key = self.tls
        return (f"  server {{\n    listen 127.0.0.1:{port} ssl;\n    ssl_certificate {cert};\n"
                f"    ssl_certificate_key {key};\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
                f"    ssl_session_cache shared:tls:1m;\n"
                f"    root {self.root};\n    location / {{ }}\n  }}\n")

    def stop(self):
        stop_pid(self.proc)


# ---------------------------------------------------------------- streamproxy server

class PortLock:
    """The cross-process lock of port 7744 that the test launcher takes as well."""

    def __init__(self, wait):
        self.fd = os.open(PORT_LOCK, os.O_RDWR | os.O_CREAT, 0o666)
        end = time.monotonic() + wait
        log(f"waiting for {PORT_LOCK}")
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > end:
                    os.close(self.fd)
                    raise RuntimeError(f"{PORT_LOCK} still held after {wait}s")
                time.sleep(0.5)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Server:
    """The streamproxy binary on port 7744; its caller holds the PortLock."""

    def __init__(self, binary, buffer_bytes, log_path, extra_args=()):
        self.binary, self.buffer_bytes, self.log_path = binary, buffer_bytes, log_path
        self.extra_args = list(extra_args)
        self.proc = None

    def start(self):
        if not wait_until(lambda: not port_accepts(SERVER_PORT), 60, 0.5):
            raise RuntimeError(f"port {SERVER_PORT} is busy")
        env = dict(os.environ, STREAMPROXY_NO_REBOOT="1")
        self.logf = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary] + self.extra_args + [str(self.buffer_bytes)], env=env,
                                     stdout=self.logf, stderr=self.logf)
        if not wait_until(lambda: self.proc.poll() is not None or port_accepts(SERVER_PORT), 10):
            raise RuntimeError("streamproxy did not listen")
        if self.proc.poll() is not None:
            raise RuntimeError(f"streamproxy exited with {self.proc.returncode}; see {self.log_path}")
        time.sleep(0.3)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        stop_pid(self.proc)
        if getattr(self, "logf", None):
            self.logf.close()


# ---------------------------------------------------------------- one run of each contender

def stream_request(url, extra=""):
    q = urllib.parse.quote(url, safe="")
    return f"GET /stream?url={q}{extra} HTTP/1.1\r\nHost: 127.0.0.1:{SERVER_PORT}\r\n\r\n".encode()


def read_http_stream(port, request, timeout, digest=None, stop_after_first=False):
    """Reads one HTTP response body to EOF: (bytes, seconds to first body byte, wall, status)."""
    buf = bytearray(1 << 20)
    mv = memoryview(buf)
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
        head = b""
        body = 0
        first = None
        while b"\r\n\r\n" not in head:
            n = s.recv_into(buf)
            if n == 0:
                return 0, None, time.perf_counter() - t0, head.split(b"\r\n", 1)[0].decode(
                    "latin-1")
            head += bytes(mv[:n])
        head, rest = head.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0].decode("latin-1")
        if rest:
            first = time.perf_counter() - t0
            body += len(rest)
            if digest:
                digest.update(rest)
        deadline = time.monotonic() + timeout
        # Without a digest the body is discarded in the kernel, uncopied, so that the
        # harness costs the machine as little as possible.
        flags = 0 if digest else socket.MSG_TRUNC
        while not (stop_after_first and first is not None):
            if time.monotonic() > deadline:
                return body, first, time.perf_counter() - t0, "timeout after " + status
            n = s.recv_into(buf, len(buf), flags)
            if n == 0:
                break
            if first is None:
                first = time.perf_counter() - t0
            body += n
            if digest:
                digest.update(mv[:n])
        return body, first, time.perf_counter() - t0, status
    finally:
        s.close()


def run_streamproxy(server, url, timeout, digest=None, extra=""):
    cpu0, _, _ = proc_stat(server.pid)
    reset_peak_rss(server.pid)
    body, first, wall, status = read_http_stream(SERVER_PORT, stream_request(url, extra), timeout,
                                                 digest)
    time.sleep(0.05)  # the request thread cleans up right after the last byte
    cpu1, nice, _ = proc_stat(server.pid)
    return {"bytes": body, "wall": wall, "ttfb": first, "cpu": cpu1 - cpu0,
            "rss_kib": proc_status_kib(server.pid, "VmHWM"), "ok": status.startswith("HTTP/1.0 200")
            and body > 0, "note": status, "nice": nice}


def niced(target):
    """preexec_fn that brings the child to that niceness (never raises it)."""
    def lower():
        step = target - os.nice(0)
        if step > 0:
            os.nice(step)
    return lower


def run_cli(cmd, timeout, nice=0, stdout_is_body=True, log_path=None):
    """Runs a command that writes the stream to stdout; reads it here and returns its figures."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    errf = open(log_path, "ab") if log_path else subprocess.DEVNULL
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=w, stderr=errf, stdin=subprocess.DEVNULL,
                         preexec_fn=niced(nice))
    os.close(w)
    buf = bytearray(1 << 16)
    null_fd = os.open(os.devnull, os.O_WRONLY)
    total, first, out = 0, None, b""
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    sel.register(r, selectors.EVENT_READ)
    timed_out = False
    peak_kib = 0
    next_look = 0.0
    while True:
        now = time.monotonic()
        if now > deadline:
            timed_out = True
            p.kill()
            break
        if now >= next_look:
            # The child's own peak: rusage would also count the interpreter it was forked from.
            try:
                peak_kib = max(peak_kib, proc_status_kib(p.pid, "VmHWM"))
            except OSError:
                pass
            next_look = now + 0.02
        if not sel.select(timeout=0.02):
            continue
        if stdout_is_body:
            n = os.splice(r, null_fd, 1 << 20)  # to /dev/null without a copy through here
        else:
            n = os.readv(r, [buf])
            if len(out) < 65536:
                out += bytes(buf[:n])
        if n == 0:
            break
        if first is None:
            first = time.perf_counter() - t0
        total += n
    sel.close()
    os.close(r)
    os.close(null_fd)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if errf is not subprocess.DEVNULL:
        errf.close()
    return {"bytes": total, "wall": wall, "ttfb": first, "cpu": ru.ru_utime + ru.ru_stime,
            "rss_kib": peak_kib, "ok": p.returncode == 0 and not timed_out,
            "note": "timeout" if timed_out else f"exit {p.returncode}", "out": out}


def run_curl(base, content, timeout, work, nice=0, log_path=None, extra=()):
    cfg = os.path.join(work, f"curl-{content.name}.cfg")
    with open(cfg, "w") as f:
        for s in content.segments:
            f.write(f'url = "{base}/content/{content.name}/{s["name"]}"\noutput = "/dev/null"\n')
    res = run_cli(["curl", "-s", "-S", "--fail", *extra, "-K", cfg, "-w",
                   "%{size_download} %{time_starttransfer} %{num_connects}\\n"],
                  timeout, nice, stdout_is_body=False, log_path=log_path)
    lines = [ln.split() for ln in res.pop("out").decode().splitlines() if ln.strip()]
    res["bytes"] = sum(int(x[0]) for x in lines)
    res["ttfb"] = float(lines[0][1]) if lines else None
    connects = sum(int(x[2]) for x in lines)
    res["ok"] = res["ok"] and len(lines) == len(content.segments)
    res["note"] += f", {connects} connection(s) for {len(lines)} segments"
    return res


# ---------------------------------------------------------------- time to first byte

def ttfb_streamproxy(url, n):
    out = []
    for _ in range(n):
        _, first, _, status = read_http_stream(SERVER_PORT, stream_request(url), 30,
                                               stop_after_first=True)
        if first is not None:
            out.append(first)
        time.sleep(0.7)  # lets the previous stream finish before the next starts
    return out


def ttfb_streamlink(url, n, log_path, nice):
    """First and second request to each of n fresh streamlink HTTP servers.

    Its later requests wait about 0.3 s longer than the first one, so both are kept.
    """
    first, second = [], []
    for _ in range(n):
        port = free_port()
        p = subprocess.Popen(["streamlink", "--player-external-http", "--player-external-http-port",
                              str(port), f"hls://{url}", "best"], stdout=open(log_path, "ab"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             preexec_fn=niced(nice))
        try:
            if not wait_until(lambda: p.poll() is not None or port_accepts(port), 30):
                continue
            time.sleep(0.5)
            req = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
            for out in (first, second):
                _, t, _, _ = read_http_stream(port, req, 30, stop_after_first=True)
                if t is not None:
                    out.append(t)
                time.sleep(0.7)
        finally:
            stop_pid(p)
    return first, second


def ttfb_curl_floor(master, media, segment, n):
    """Three sequential requests on one connection: master, media playlist, first segment."""
    out = []
    for _ in range(n):
        r = run_quiet(["curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                       "-w", "%{time_total} %{time_starttransfer}\\n", master, media, segment])
        rows = [list(map(float, ln.split())) for ln in r.splitlines() if ln.strip()]
        if len(rows) == 3:
            out.append(rows[0][0] + rows[1][0] + rows[2][1])
    return out


def first_byte_cli(cmd, timeout, nice):
    """Seconds from the start of a command to its first byte on standard output (None if none);
    the command is stopped then."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, preexec_fn=niced(nice))
    try:
        sel = selectors.DefaultSelector()
        sel.register(p.stdout, selectors.EVENT_READ)
        if sel.select(timeout=timeout) and p.stdout.read(1):
            return time.perf_counter() - t0
        return None
    finally:
        stop_pid(p)


# ---------------------------------------------------------------- live concurrency

def readers_main(argv):
    """Child process: N stream clients read everything to nowhere; prints JSON figures."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--url")
    ap.add_argument("--n", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--ramp", type=float)
    a = ap.parse_args(argv)
    req = stream_request(a.url)
    sel = selectors.DefaultSelector()
    buf = bytearray(1 << 18)
    start = time.monotonic()
    end = start + a.seconds
    streams = []
    while True:
        now = time.monotonic()
        if now >= end:
            break
        while len(streams) < a.n and now >= start + a.ramp * len(streams) / a.n:
            st = {"head": b"", "body": 0, "first": None, "last": None, "gap": 0.0,
                  "closed": None, "t0": time.monotonic(), "error": None}
            try:
                s = socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=5)
                s.sendall(req)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, st)
            except OSError as e:
                st["error"] = str(e)
            streams.append(st)
        for key, _ in sel.select(timeout=0.05):
            st = key.data
            try:
                n = key.fileobj.recv_into(buf, len(buf), socket.MSG_TRUNC if st["head"] is None
                                          else 0)
            except BlockingIOError:
                continue
            except OSError as e:
                st["error"] = str(e)
                n = 0
            t = time.monotonic()
            if n == 0:
                st["closed"] = t - start
                sel.unregister(key.fileobj)
                key.fileobj.close()
                continue
            if st["head"] is not None:
                st["head"] += bytes(buf[:n])
                if b"\r\n\r\n" not in st["head"]:
                    continue
                n = len(st["head"].split(b"\r\n\r\n", 1)[1])
                st["head"] = None
                if n == 0:
                    continue
            if st["first"] is None:
                st["first"] = t - st["t0"]
            elif st["last"] is not None:
                st["gap"] = max(st["gap"], t - st["last"])
            st["last"] = t
            st["body"] += n
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    print(json.dumps([{k: v for k, v in st.items() if k not in ("head", "last", "t0")}
                      for st in streams]))


def statspoll_main(argv):
    """Child process: asks /stats.json at a fixed pace; prints the latencies as JSON."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--interval", type=float)
    a = ap.parse_args(argv)
    req = f"GET /stats.json HTTP/1.1\r\nHost: 127.0.0.1:{SERVER_PORT}\r\n\r\n".encode()
    lat, errors, last_body = [], 0, ""
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=10) as s:
                s.sendall(req)
                data = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    data += b
            lat.append(time.perf_counter() - t0)
            last_body = data.split(b"\r\n\r\n", 1)[-1].decode("latin-1").strip()
        except OSError:
            errors += 1
        time.sleep(max(0.0, a.interval - (time.perf_counter() - t0)))
    print(json.dumps({"lat": lat, "errors": errors, "last": last_body}))


SCRAPE_PATHS = ("/metrics", "/streams.json", "/status")


def scrape_main(argv):
    """Child process: asks the read-only views in turn at a fixed total pace; prints JSON."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--rate", type=float)
    a = ap.parse_args(argv)
    lat = {p: [] for p in SCRAPE_PATHS}
    errors, sent = 0, 0
    start = time.monotonic()
    end = start + a.seconds
    while time.monotonic() < end:
        path = SCRAPE_PATHS[sent % len(SCRAPE_PATHS)]
        due = start + sent / a.rate
        time.sleep(max(0.0, due - time.monotonic()))
        sent += 1
        t0 = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                data = b""
                while True:
                    b = s.recv(1 << 16)
                    if not b:
                        break
                    data += b
            if not data.startswith(b"HTTP/1.0 200 ") or len(data.split(b"\r\n\r\n", 1)[-1]) == 0:
                errors += 1
            else:
                lat[path].append(time.perf_counter() - t0)
        except OSError:
            errors += 1
    took = time.monotonic() - start
    print(json.dumps({"lat": lat, "errors": errors, "rate": sent / took if took else 0}))


# ---------------------------------------------------------------- the benchmark

class Bench:
    def __init__(self, a):
        self.a = a
        self.work = os.path.abspath(a.work)
        os.makedirs(self.work, exist_ok=True)
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.pl_dir = os.path.join(self.work, "pl")
        os.makedirs(self.pl_dir, exist_ok=True)
        self.nginx = None
        self.server = None
        # One streamproxy contender per maximal buffer size; the first is the main one.
        names = ["streamproxy"] if len(a.buffers) == 1 else [
            f"streamproxy {size_label(b)}" for b in a.buffers]
        self.sp_names = dict(zip(names, a.buffers)) if "streamproxy" in a.contenders else {}
        self.sp_main = names[0]
        a.contenders = [n for c in a.contenders for n in (names if c == "streamproxy" else [c])]
        for old in os.listdir(self.logs):
            os.remove(os.path.join(self.logs, old))
        self.results = {"vod": {}, "ttfb": {}, "rtt": {}, "live": None, "scrape_rounds": [],
                        "openssl": None, "failures": []}
        self.lines = []

    # -- output
    def out(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def fail(self, what):
        log("FAILED: " + what)
        self.results["failures"].append(what)

    # -- setup
    def make_content(self):
        a = self.a
        seg = a.segment_seconds
        seg_bytes = a.vod_bitrate / 8 * seg
        nseg = max(2, round(a.vod_mib * MIB / seg_bytes))
        self.vod = generate(self.work, "vod", nseg * seg, a.vod_size, a.vod_bitrate, seg)
        self.vod_aes = encrypt(self.work, self.vod, "vod-aes")
        self.multi = [generate(self.work, f"multi-v{i}", a.multi_seconds, a.multi_size, br, seg)
                      for i, br in enumerate(a.multi_bitrates)]

    def write_vod_and_ttfb_playlists(self, base, tag=""):
        """The VOD masters and the first-byte master for one base URL; `tag` ends their names."""
        pl = self.pl_dir
        for c, key in ((self.vod, False), (self.vod_aes, True)):
            write_atomic(f"{pl}/{c.name}{tag}-media.m3u8", media_playlist(base, c, key=key))
            write_atomic(f"{pl}/{c.name}{tag}.m3u8", master_playlist(
                [(c.peak_bandwidth, self.a.vod_size, f"{base}/pl/{c.name}{tag}-media.m3u8")]))
        top = len(self.multi) - 1
        write_atomic(f"{pl}/multi-v{top}{tag}.m3u8", media_playlist(base, self.multi[top]))
        write_atomic(f"{pl}/ttfb{tag}.m3u8", master_playlist(
            [(self.multi[top].peak_bandwidth, self.a.multi_size,
              f"{base}/pl/multi-v{top}{tag}.m3u8")]))

    def write_playlists(self):
        base = self.base
        pl = self.pl_dir
        self.write_vod_and_ttfb_playlists(base)
        if self.tls_base:
            self.write_vod_and_ttfb_playlists(self.tls_base, "-https")
        for i, c in enumerate(self.multi):
            write_atomic(f"{pl}/multi-v{i}.m3u8", media_playlist(base, c))
        write_atomic(f"{pl}/multi.m3u8", master_playlist(
            [(c.peak_bandwidth, self.a.multi_size, f"{base}/pl/multi-v{i}.m3u8")
             for i, c in enumerate(self.multi)]))
        write_atomic(f"{pl}/live.m3u8", master_playlist(
            [(c.peak_bandwidth, self.a.multi_size, f"{base}/pl/live-v{i}.m3u8")
             for i, c in enumerate(self.multi)]))

    def warm_cache(self):
        for c in [self.vod, self.vod_aes] + self.multi:
            for s in c.segments:
                with open(os.path.join(c.dir, s["name"]), "rb") as f:
                    while f.read(8 * MIB):
                        pass

    def ensure_server(self, buffer_bytes, tag, fresh=False, binary=None):
        """A server with that maximal buffer size is running (restarted when it differs)."""
        binary = binary or self.a.server
        if (self.server and self.server.buffer_bytes == buffer_bytes and
                self.server.binary == binary and not fresh):
            return
        self.stop_server()
        self.server = Server(binary, buffer_bytes,
                             os.path.join(self.logs, f"streamproxy-{tag}-{size_label(buffer_bytes)}"
                                                     ".log"))
        self.server.start()

    @contextlib.contextmanager
    def profiled(self, tag):
        """perf record of the server around one run, with --perf (its CPU then counts too)."""
        if not self.a.perf:
            yield
            return
        path = os.path.join(self.work, f"perf-{tag.replace(' ', '-')}")
        pid = str(self.server.pid)
        procs = [subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p", pid,
                                   "-o", path + ".data"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL),
                 subprocess.Popen(["perf", "stat", "-e", "task-clock,page-faults,context-switches,"
                                   "cpu-migrations", "-p", pid, "-o", path + ".stat"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        time.sleep(0.5)
        try:
            yield
        finally:
            for p in procs:
                p.send_signal(signal.SIGINT)
                p.wait(timeout=60)
            log(f"profile in {path}.data and {path}.stat")

    def stop_server(self):
        if self.server:
            self.server.stop()
            self.server = None

    # -- sections
    def machine(self):
        def first_line(cmd):
            try:
                r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                return r.stdout.strip().splitlines()[0]
            except (OSError, IndexError):
                return "?"
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        flags = open("/proc/cpuinfo").read()
        mem = proc_meminfo_gib()
        rev = first_line(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                          "--short", "HEAD"])
        self.out(f"- date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}")
        self.out(f"- machine: {cpu}, {os.cpu_count()} cores (AES-NI "
                 f"{'yes' if ' aes ' in flags else 'no'}), {mem:.0f} GiB, "
                 f"Linux {platform.release()}")
        self.out(f"- load average at start: {os.getloadavg()[0]:.2f}")
        self.out(f"- streamproxy: {self.a.server} (git {rev}), maximal buffer "
                 f"{' and '.join(f'{b} bytes' for b in self.a.buffers)}")
        self.out(f"- {first_line(['ffmpeg', '-version'])}")
        self.out(f"- {first_line(['streamlink', '--version'])}")
        self.out(f"- {first_line(['curl', '--version'])}")
        self.out(f"- {first_line(['nginx', '-v'])}")
        self.out(f"- {first_line(['openssl', 'version'])}")
        self.out(f"- content: VOD {len(self.vod.segments)} segments, "
                 f"{self.vod.total_bytes / MIB:.0f} MiB, {self.a.vod_size} MPEG-2 at "
                 f"{self.a.vod_bitrate / 1e6:g} Mbit/s, {self.a.segment_seconds}-second segments; "
                 f"3-variant stream {', '.join(f'{b / 1e6:g}' for b in self.a.multi_bitrates)} "
                 f"Mbit/s, {self.a.multi_seconds} s")
        self.out(f"- runs per contender: {self.a.runs}; figures are median [min-max]; "
                 f"command-line contenders at niceness {self.a.nice}")

    def openssl_speed(self):
        secs = "1" if self.a.smoke else "3"
        try:
            r = run_quiet(["openssl", "speed", "-evp", "aes-128-cbc", "-decrypt", "-seconds", secs,
                           "-bytes", "16384"])
        except RuntimeError as e:
            self.fail(f"openssl speed: {e}")
            return
        m = re.search(r"^aes-128-cbc\s+([\d.]+)k", r, re.M | re.I)
        if not m:
            self.fail("openssl speed: no figure in output")
            return
        gbs = float(m.group(1)) * 1000 / 1e9
        self.results["openssl"] = gbs
        self.out(f"`openssl speed -evp aes-128-cbc -decrypt -bytes 16384`: "
                 f"{gbs * 1e9 / MIB:.0f} MiB/s on one core")

    def decrypt(self):
        """The plain and the AES-128 VOD interleaved run by run, on the server and on the
        --baseline server when one is given: the cost of decryption side by side."""
        a = self.a
        servers = [("streamproxy", a.server)] + ([("baseline", a.baseline)] if a.baseline else [])
        rows = self.results["decrypt"] = {}
        for b in a.buffers:
            for run in range(a.runs):
                for label, binary in servers:
                    for c in (self.vod, self.vod_aes):
                        key = f"{label} {size_label(b)}|{c.name}"
                        log(f"decrypt run {run + 1}/{a.runs}: {key}")
                        self.ensure_server(b, f"decrypt-{label}", binary=binary)
                        res = run_streamproxy(self.server, f"{self.base}/pl/{c.name}.m3u8",
                                              a.run_timeout)
                        if not res.get("ok") or res["bytes"] != self.vod.total_bytes:
                            self.fail(f"decrypt, {key}, run {run + 1}: {res.get('note')}, "
                                      f"{res['bytes']} of {self.vod.total_bytes} bytes")
                        rows.setdefault(key, []).append(res)
                        time.sleep(a.pause)

    def report_decrypt(self):
        rows = self.results.get("decrypt")
        if not rows:
            return
        gib = self.vod.total_bytes / GIB
        self.out()
        self.out(f"### Decryption: plain and AES-128 VOD side by side ({self.a.runs} runs each, "
                 f"interleaved; medians)")
        self.out()
        self.out("| server | plain MiB/s | AES MiB/s | plain CPU s/GiB | AES CPU s/GiB | "
                 "AES/plain CPU | AES/plain throughput |")
        self.out("|---|---|---|---|---|---|---|")
        labels = dict.fromkeys(k.split("|")[0] for k in rows)
        for label in labels:
            def figures(name):
                runs = [r for r in rows.get(f"{label}|{name}", []) if r.get("ok")]
                return ([self.vod.total_bytes / r["wall"] / MIB for r in runs],
                        [r["cpu"] / gib for r in runs])
            pt, pc = figures(self.vod.name)
            et, ec = figures(self.vod_aes.name)
            cpu_ratio = med(ec) / med(pc) if pc and ec else None
            thr_ratio = med(et) / med(pt) if pt and et else None
            self.out(f"| {label} | {fmt(pt, 0)} | {fmt(et, 0)} | {fmt(pc, 2)} | {fmt(ec, 2)} | "
                     f"{fr(cpu_ratio)} | {fr(thr_ratio)} |")
        gbs = self.results.get("openssl")
        if gbs:
            self.out(f"| floor: `openssl speed -evp aes-128-cbc -decrypt` | | {gbs * 1e9 / MIB:.0f} | "
                     f"| {GIB / (gbs * 1e9):.2f} (decryption alone) | | |")

    def verify(self):
        """One untimed pass per rendition: the server's bytes must be the segments' bytes."""
        for c, base, tag in self.renditions():
            h = hashlib.sha1()
            url = f"{base}/pl/{c.name}{tag}.m3u8"
            try:
                res = run_streamproxy(self.server, url, self.a.run_timeout, h)
            except OSError as e:
                self.fail(f"verify {c.name}: {e}")
                continue
            want = self.vod.total_bytes
            if res["bytes"] == want and h.hexdigest() == self.vod.m["sha1"]:
                self.out(f"- streamproxy output of `{c.name}{tag}` is byte-identical to the plain "
                         f"segments ({want} bytes)")
            else:
                self.fail(f"verify {c.name}: got {res['bytes']} bytes (sha1 {h.hexdigest()}), "
                          f"want {want} (sha1 {self.vod.m['sha1']})")
            time.sleep(1)

    def renditions(self):
        """(content, base URL, tag) of every VOD run: plain and AES-128, over HTTP and HTTPS."""
        out = [(self.vod, self.base, ""), (self.vod_aes, self.base, "")]
        if self.tls_base:
            out += [(self.vod, self.tls_base, "-https"), (self.vod_aes, self.tls_base, "-https")]
        return out

    def vod_runs(self):
        a = self.a
        for c, base, tag in self.renditions():
            master = f"{base}/pl/{c.name}{tag}.m3u8"
            per = {name: [] for name in a.contenders}
            for run in range(a.runs):
                for name in a.contenders:
                    log(f"{c.name}{tag} run {run + 1}/{a.runs}: {name}")
                    lp = os.path.join(self.logs, f"{name}-{c.name}{tag}.log")
                    try:
                        if name in self.sp_names:
                            self.ensure_server(self.sp_names[name], "vod")
                            with self.profiled(f"{name}-{c.name}{tag}-{run + 1}"):
                                res = run_streamproxy(self.server, master, a.run_timeout)
                        elif name == "ffmpeg":
                            res = run_cli(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                           master, "-map", "0", "-c", "copy", "-f", "mpegts", "-"],
                                          a.run_timeout, a.nice, log_path=lp)
                        elif name == "streamlink":
                            res = run_cli(["streamlink", "--stdout", "--loglevel", "warning",
                                           f"hls://{master}", "best"], a.run_timeout, a.nice,
                                          log_path=lp)
                        else:
                            res = run_curl(base, c, a.run_timeout, self.work, a.nice, lp,
                                           ["--cacert", self.ca] if tag else [])
                    except OSError as e:
                        res = {"ok": False, "note": str(e)}
                    res.pop("out", None)
                    if not res.get("ok"):
                        self.fail(f"{name} on {c.name}{tag} run {run + 1}: {res.get('note')}")
                    per[name].append(res)
                    time.sleep(a.pause)
            self.results["vod"][c.name + tag] = per

    BOUNDARY_ROWS = (("plain VOD", "vod", ""),
                     ("discontinuity every 10 segments", "vod-disc", ""),
                     ("discontinuity every 10 segments, continuous timeline", "vod-disc",
                      "&timeline=continuous"))

    def boundaries(self):
        """The VOD with #EXT-X-DISCONTINUITY every 10 segments, read with and without the
        continuous timeline, beside the plain VOD, interleaved run by run on one server."""
        a = self.a
        c = self.vod
        write_atomic(f"{self.pl_dir}/vod-disc-media.m3u8",
                     media_playlist(self.base, c, discont_every=10))
        write_atomic(f"{self.pl_dir}/vod-disc.m3u8", master_playlist(
            [(c.peak_bandwidth, a.vod_size, f"{self.base}/pl/vod-disc-media.m3u8")]))
        rows = self.results["boundaries"] = {label: [] for label, _, _ in self.BOUNDARY_ROWS}
        self.ensure_server(a.buffers[0], "boundaries")
        for run in range(a.runs):
            for label, name, extra in self.BOUNDARY_ROWS:
                log(f"boundaries run {run + 1}/{a.runs}: {label}")
                res = run_streamproxy(self.server, f"{self.base}/pl/{name}.m3u8", a.run_timeout,
                                      extra=extra)
                if not res.get("ok") or res["bytes"] != c.total_bytes:
                    self.fail(f"boundaries, {label}, run {run + 1}: {res.get('note')}, "
                              f"{res['bytes']} of {c.total_bytes} bytes")
                rows[label].append(res)
                time.sleep(a.pause)

    def report_boundaries(self):
        rows = self.results.get("boundaries")
        if not rows:
            return
        gib = self.vod.total_bytes / GIB
        self.out()
        self.out(f"### Segment boundaries: CPU per GiB ({self.a.runs} runs each, interleaved)")
        self.out()
        self.out("| stream | CPU s/GiB | median vs plain | MiB/s |")
        self.out("|---|---|---|---|")
        plain = med([r["cpu"] / gib for r in rows["plain VOD"] if r.get("ok")])
        for label, runs in rows.items():
            cpu = [r["cpu"] / gib for r in runs if r.get("ok")]
            thr = [self.vod.total_bytes / r["wall"] / MIB for r in runs if r.get("ok")]
            ratio = f"{med(cpu) / plain:.3f}" if plain and cpu else "-"
            self.out(f"| {label} | {fmt(cpu, 2)} | {ratio} | {fmt(thr, 0)} |")

    def ttfb(self):
        n = self.a.ttfb_requests
        top = len(self.multi) - 1
        master = f"{self.base}/pl/ttfb.m3u8"
        r = self.results["ttfb"]
        if self.sp_names:
            self.ensure_server(self.a.buffers[0], "ttfb")
            r[self.sp_main] = ttfb_streamproxy(master, n)
            if self.tls_base:
                r[self.sp_main + ", https"] = ttfb_streamproxy(f"{self.tls_base}/pl/ttfb-https.m3u8", n)
        if "streamlink" in self.a.contenders:
            r["streamlink http mode"], r["streamlink http mode, next request"] = ttfb_streamlink(
                master, n, os.path.join(self.logs, "streamlink-http.log"), self.a.nice)
        if "curl" in self.a.contenders:
            r["curl, 3 sequential requests"] = ttfb_curl_floor(
                master, f"{self.base}/pl/multi-v{top}.m3u8",
                f"{self.base}/content/multi-v{top}/{self.multi[top].segments[0]['name']}", n)
        for k, v in r.items():
            if len(v) < n:
                self.fail(f"time to first byte, {k}: {len(v)} of {n} requests gave a byte")

    def rtt(self):
        """Time to first byte with every upstream connection behind bench/rtt_relay.py, counted in
        round trips: (through the relay - direct) / the relay's round-trip time."""
        a = self.a
        relay_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtt_relay.py")
        rows = self.results["rtt"]
        for scheme, port, base in (("http", self.port, self.base),
                                   ("https", self.tls_port, self.tls_base)):
            if not base:
                continue
            relay = subprocess.Popen([sys.executable, relay_py, "--to", f"127.0.0.1:{port}",
                                      "--rtt", str(a.rtt)], stdout=subprocess.PIPE, text=True)
            try:
                far_base = f"{scheme}://127.0.0.1:{relay.stdout.readline().split()[1]}"
                tag = "-https" if scheme == "https" else ""
                self.write_vod_and_ttfb_playlists(far_base, f"-relay-{scheme}")
                urls = {"direct": f"{base}/pl/ttfb{tag}.m3u8",
                        "relay": f"{far_base}/pl/ttfb-relay-{scheme}.m3u8"}
                for where, url in urls.items():
                    for name in ("streamproxy", "ffmpeg", "streamlink"):
                        if name not in a.contenders and not (name == "streamproxy" and self.sp_names):
                            continue
                        for _ in range(a.rtt_requests):
                            self.rtt_sample(rows, name, scheme, where, url)
            finally:
                stop_pid(relay)

    def rtt_sample(self, rows, name, scheme, where, url):
        a = self.a
        add = lambda label, t: rows.setdefault(f"{label}|{scheme}", {}).setdefault(where, []).append(t)
        if name == "streamproxy":
            # A fresh server's first stream, then the next stream from the same host.
            self.ensure_server(a.buffers[0], "rtt", fresh=True)
            for label in ("streamproxy, first stream", "streamproxy, next stream"):
                _, t, _, _ = read_http_stream(SERVER_PORT, stream_request(url), 30,
                                              stop_after_first=True)
                if t is not None:
                    add(label, t)
                time.sleep(0.7)
        elif name == "ffmpeg":
            t = first_byte_cli(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", url, "-map", "0",
                                "-c", "copy", "-f", "mpegts", "-"], 30, a.nice)
            if t is not None:
                add("ffmpeg", t)
        else:
            t = first_byte_cli(["streamlink", "--stdout", "--loglevel", "warning", f"hls://{url}",
                                "best"], 60, a.nice)
            if t is not None:
                add("streamlink", t)

    def live(self, key="live", scrape_rate=0.0):
        """Live streams with a /stats.json poller; with scrape_rate also that many requests a
        second for /metrics, /streams.json and /status in turn. Figures go to results[key]."""
        a = self.a
        lp = LivePlaylists(self.base, self.pl_dir, self.multi, a.live_window)
        lp.start()
        pid = self.server.pid
        try:
            time.sleep(0.5)
            cpu_idle, _, thr_idle = proc_stat(pid)
            rss_idle = proc_status_kib(pid, "VmRSS")
            fds_idle = count_fds(pid)
            reset_peak_rss(pid)
            me = os.path.abspath(__file__)
            t_start = time.monotonic()
            readers = subprocess.Popen([sys.executable, me, "_readers", "--url",
                                        f"{self.base}/pl/live.m3u8", "--n", str(a.streams),
                                        "--seconds", str(a.live_seconds), "--ramp",
                                        str(a.live_ramp)], stdout=subprocess.PIPE, text=True)
            poller = subprocess.Popen([sys.executable, me, "_statspoll", "--seconds",
                                       str(a.live_seconds), "--interval", str(a.stats_interval)],
                                      stdout=subprocess.PIPE, text=True)
            scraper = subprocess.Popen([sys.executable, me, "_scrape", "--seconds",
                                        str(a.live_seconds), "--rate", str(scrape_rate)],
                                       stdout=subprocess.PIPE, text=True) if scrape_rate else None
            samples = []
            steady_from = a.live_ramp + a.live_warmup
            while readers.poll() is None and time.monotonic() - t_start < a.live_seconds + 60:
                t = time.monotonic() - t_start
                try:
                    cpu, _, thr = proc_stat(pid)
                    samples.append({"t": t, "cpu": cpu, "rss": proc_status_kib(pid, "VmRSS"),
                                    "thr": thr, "fds": count_fds(pid)})
                except OSError:
                    self.fail("live: the server went away")
                    break
                time.sleep(1.0)
            rout, _ = readers.communicate(timeout=120)
            pout, _ = poller.communicate(timeout=120)
            sout = scraper.communicate(timeout=120)[0] if scraper else None
            peak = proc_status_kib(pid, "VmHWM")
        finally:
            lp.stop()
        streams = json.loads(rout)
        stats = json.loads(pout)
        steady = [s for s in samples if s["t"] >= steady_from] or samples
        if len(steady) >= 2:
            cpu_rate = (steady[-1]["cpu"] - steady[0]["cpu"]) / (steady[-1]["t"] - steady[0]["t"])
        else:
            cpu_rate = float("nan")
        total_bytes = sum(s["body"] for s in streams)
        cpu_total = (samples[-1]["cpu"] - cpu_idle) if samples else float("nan")
        span = a.live_seconds - a.live_ramp / 2
        self.results[key] = {
            "streams": a.streams, "seconds": a.live_seconds,
            "alive_at_end": sum(1 for s in streams if s["closed"] is None and s["error"] is None
                                and s["body"] > 0),
            "rate_mbit_median": statistics.median(s["body"] * 8 / span / 1e6 for s in streams)
            if streams else 0,
            "max_gap_median": statistics.median(s["gap"] for s in streams) if streams else 0,
            "max_gap_max": max((s["gap"] for s in streams), default=0),
            "first_byte_median": statistics.median(s["first"] for s in streams
                                                   if s["first"] is not None)
            if any(s["first"] is not None for s in streams) else None,
            "errors": [s["error"] for s in streams if s["error"]][:5],
            "bytes": total_bytes, "cpu_total": cpu_total, "cpu_core_share": cpu_rate,
            "cpu_per_gib": cpu_total / (total_bytes / GIB) if total_bytes else float("nan"),
            "rss_idle_kib": rss_idle,
            "rss_steady_kib": statistics.median(s["rss"] for s in steady) if steady else 0,
            "rss_peak_kib": peak,
            "threads_idle": thr_idle,
            "threads_steady": statistics.median(s["thr"] for s in steady) if steady else 0,
            "fds_idle": fds_idle,
            "fds_steady": statistics.median(s["fds"] for s in steady) if steady else 0,
            "stats_p50": pct(stats["lat"], 50), "stats_p99": pct(stats["lat"], 99),
            "stats_max": max(stats["lat"], default=float("nan")),
            "stats_count": len(stats["lat"]), "stats_errors": stats["errors"],
            "stats_last": stats["last"],
            "scrape": json.loads(sout) if sout else None,
        }
        lv = self.results[key]
        lv["rss_per_stream_kib"] = (lv["rss_steady_kib"] - rss_idle) / a.streams
        if lv["alive_at_end"] < a.streams:
            self.fail(f"{key}: {lv['alive_at_end']} of {a.streams} streams alive at the end")
        if lv["scrape"] and lv["scrape"]["errors"]:
            self.fail(f"{key}: {lv['scrape']['errors']} scrapes failed")

    # -- report
    def report(self):
        R = self.results
        contenders = self.a.contenders
        summary = {}
        for cname, per in R["vod"].items():
            self.out()
            self.out(f"### VOD `{cname}` ({self.vod.total_bytes / MIB:.0f} MiB of segments)")
            self.out()
            self.out("| contender | MiB/s | wall s | CPU s/GiB | peak RSS MiB | first byte ms |"
                     " MiB out | failed runs |")
            self.out("|---|---|---|---|---|---|---|---|")
            for name in contenders:
                runs = [r for r in per.get(name, []) if r.get("ok")]
                bad = len(per.get(name, [])) - len(runs)
                content = self.vod.total_bytes
                thr = [content / r["wall"] / MIB for r in runs]
                cpu = [r["cpu"] / (content / GIB) for r in runs]
                rss = [r["rss_kib"] / 1024 for r in runs]
                ttfb = [r["ttfb"] * 1000 for r in runs if r.get("ttfb") is not None]
                outb = [r["bytes"] / MIB for r in runs]
                wall = [r["wall"] for r in runs]
                summary[(cname, name)] = {"thr": med(thr), "cpu": med(cpu), "rss": med(rss),
                                          "ttfb": med(ttfb)}
                self.out(f"| {name} | {fmt(thr, 0)} | {fmt(wall, 2)} | {fmt(cpu, 2)} | "
                         f"{fmt(rss, 1)} | {fmt(ttfb, 1)} | {fmt(outb, 0)} | {bad} |")
        if R["vod"]:
            self.out()
            self.out("First byte: streamproxy from the request; ffmpeg and streamlink from process "
                     "start; curl is its own time to the first byte of the first segment.")
        self.summary = summary
        if R["ttfb"]:
            self.out()
            self.out(f"### Time to first byte on a running server ({self.a.ttfb_requests} requests, "
                     f"{self.a.multi_bitrates[-1] / 1e6:g} Mbit/s variant)")
            self.out()
            self.out("| contender | median ms | min ms | max ms |")
            self.out("|---|---|---|---|")
            for k, v in R["ttfb"].items():
                ms = [x * 1000 for x in v]
                self.out(f"| {k} | {fmt1(med(ms) if ms else None)} | "
                         f"{fmt1(min(ms, default=None))} | {fmt1(max(ms, default=None))} |")
        self.report_boundaries()
        self.report_rtt()
        lv = R["live"]
        if lv:
            self.out()
            self.out(f"### {lv['streams']} live streams for {lv['seconds']:g} s "
                     f"(3 variants, {self.a.live_window}-segment window, ramp {self.a.live_ramp:g} s)")
            self.out()
            self.out("| figure | value |")
            self.out("|---|---|")
            rows = [
                ("streams alive at the end", f"{lv['alive_at_end']} of {lv['streams']}"),
                ("per-stream rate, median", f"{lv['rate_mbit_median']:.2f} Mbit/s"),
                ("longest pause per stream, median / worst",
                 f"{lv['max_gap_median']:.2f} s / {lv['max_gap_max']:.2f} s"),
                ("first byte per stream, median",
                 f"{lv['first_byte_median'] * 1000:.0f} ms" if lv["first_byte_median"] else "-"),
                ("server CPU, whole run", f"{lv['cpu_total']:.2f} s "
                 f"({lv['cpu_per_gib']:.2f} s per GiB, {lv['bytes'] / GIB:.2f} GiB moved)"),
                ("server CPU, steady state", f"{lv['cpu_core_share'] * 100:.1f} % of one core"),
                ("server RSS idle / steady / peak",
                 f"{lv['rss_idle_kib'] / 1024:.1f} / {lv['rss_steady_kib'] / 1024:.1f} / "
                 f"{lv['rss_peak_kib'] / 1024:.1f} MiB"),
                ("RSS per stream (steady - idle)", f"{lv['rss_per_stream_kib'] / 1024:.2f} MiB"),
                ("threads idle / steady", f"{lv['threads_idle']} / {lv['threads_steady']:.0f}"),
                ("descriptors idle / steady", f"{lv['fds_idle']} / {lv['fds_steady']:.0f}"),
                ("/stats.json latency p50 / p99 / max",
                 f"{lv['stats_p50'] * 1000:.1f} / {lv['stats_p99'] * 1000:.1f} / "
                 f"{lv['stats_max'] * 1000:.1f} ms ({lv['stats_count']} requests, "
                 f"{lv['stats_errors']} failed)"),
            ]
            for k, v in rows:
                self.out(f"| {k} | {v} |")
        self.report_scrape()
        self.report_decrypt()
        self.ratios()
        if R["failures"]:
            self.out()
            self.out("### Failures")
            self.out()
            for f in R["failures"]:
                self.out(f"- {f}")

    def rtt_round_trips(self):
        """{(contender, scheme): (direct ms, relay ms, round trips)} from the medians."""
        out = {}
        for k, v in self.results["rtt"].items():
            name, scheme = k.split("|")
            if v.get("direct") and v.get("relay"):
                d, r = med(v["direct"]) * 1000, med(v["relay"]) * 1000
                out[(name, scheme)] = (d, r, (r - d) / (self.a.rtt * 1000))
        return out

    def report_rtt(self):
        rows = self.rtt_round_trips()
        if not rows:
            return
        self.out()
        self.out(f"### First byte through a relay adding {self.a.rtt * 1000:.0f} ms per round trip "
                 f"({self.a.rtt_requests} samples each, medians)")
        self.out()
        self.out("| contender | scheme | direct ms | through the relay ms | round trips |")
        self.out("|---|---|---|---|---|")
        for (name, scheme), (d, r, n) in rows.items():
            self.out(f"| {name} | {scheme} | {d:.0f} | {r:.0f} | {n:.1f} |")
        self.out()
        self.out("ffmpeg and streamlink are timed from process start, streamproxy from the request; "
                 "the round trips are the difference between the two columns, so start-up cancels out. "
                 "The master, one media playlist and the first segment: no key.")

    def report_scrape(self):
        rounds = self.results["scrape_rounds"]
        if not rounds:
            return
        first = rounds[0]["on"]
        self.out()
        self.out(f"### Scrapes beside {first['streams']} live streams ({first['seconds']:.0f} s per phase, "
                 f"a fresh server per phase, phases without and with scrapes alternating)")
        self.out()
        self.out("| round | scrapes/s | /stats.json p50 ms, without / with | p99 ms, without / with | "
                 "p99 moved ms | scrape p99 ms: " + ", ".join(SCRAPE_PATHS) + " | server CPU % of a core, "
                 "without / with | streams alive | failed scrapes |")
        self.out("|---|---|---|---|---|---|---|---|---|")

        def ms(x):
            return f"{x * 1000:.1f}"
        for i, r in enumerate(rounds, 1):
            off, on = r["off"], r["on"]
            sc = on["scrape"]
            self.out(f"| {i} | {sc['rate']:.1f} | {ms(off['stats_p50'])} / {ms(on['stats_p50'])} | "
                     f"{ms(off['stats_p99'])} / {ms(on['stats_p99'])} | "
                     f"{ms(on['stats_p99'] - off['stats_p99'])} | "
                     + ", ".join(ms(pct(sc["lat"][p], 99)) for p in SCRAPE_PATHS) + " | "
                     f"{off['cpu_core_share'] * 100:.1f} / {on['cpu_core_share'] * 100:.1f} | "
                     f"{off['alive_at_end']} / {on['alive_at_end']} of {on['streams']} | {sc['errors']} |")

    def ratios(self):
        s = self.summary

        def get(c, n, k):
            v = s.get((c, n), {}).get(k)
            return v if v is not None and v == v else None

        def ratio(x, y):
            return x / y if x is not None and y else None

        checks = []
        lines = []
        for cname in ("vod", "vod-aes", "vod-https", "vod-aes-https"):
            for sp in self.sp_names:
                for other in ("ffmpeg", "streamlink", "curl"):
                    c1 = ratio(get(cname, sp, "cpu"), get(cname, other, "cpu"))
                    t1 = ratio(get(cname, sp, "thr"), get(cname, other, "thr"))
                    if c1 is not None or t1 is not None:
                        lines.append(f"| {cname} | {sp} / {other} | {fr(c1)} | {fr(t1)} |")
        if lines:
            self.out()
            self.out("### Ratios (medians of the same run)")
            self.out()
            self.out("| content | pair | CPU per GiB | throughput |")
            self.out("|---|---|---|---|")
            for ln in lines:
                self.out(ln)
        for sp in self.sp_names:
            tag = f" ({sp})" if len(self.sp_names) > 1 else ""
            pc = ratio(get("vod", sp, "cpu"), get("vod", "ffmpeg", "cpu"))
            checks.append(("plain CPU/GiB <= 0.25 x ffmpeg" + tag, pc, pc is not None and pc <= 0.25))
            pc = ratio(get("vod", sp, "cpu"), get("vod", "curl", "cpu"))
            checks.append(("plain CPU/GiB <= 2 x curl" + tag, pc, pc is not None and pc <= 2))
            pt = ratio(get("vod", sp, "thr"), get("vod", "ffmpeg", "thr"))
            checks.append(("plain throughput >= 2 x ffmpeg" + tag, pt, pt is not None and pt >= 2))
            pt = ratio(get("vod", sp, "thr"), get("vod", "curl", "thr"))
            checks.append(("plain throughput >= 0.6 x curl" + tag, pt, pt is not None and pt >= 0.6))
            ec = ratio(get("vod-aes", sp, "cpu"), get("vod", sp, "cpu"))
            checks.append(("encrypted CPU/GiB <= 1.3 x own plain" + tag, ec,
                           ec is not None and ec <= 1.3))
            et = ratio(get("vod-aes", sp, "thr"), get("vod", sp, "thr"))
            checks.append(("encrypted throughput >= 0.8 x own plain" + tag, et,
                           et is not None and et >= 0.8))
        for sp in self.sp_names:
            if not get("vod-https", sp, "cpu"):
                continue
            tag = f" ({sp})" if len(self.sp_names) > 1 else ""
            hc = ratio(get("vod-https", sp, "cpu"), get("vod", sp, "cpu"))
            checks.append(("HTTPS CPU/GiB <= 1.5 x own plain" + tag, hc, hc is not None and hc <= 1.5))
            hc = ratio(get("vod-https", sp, "cpu"), get("vod-https", "ffmpeg", "cpu"))
            checks.append(("HTTPS CPU/GiB <= 0.35 x ffmpeg over HTTPS" + tag, hc,
                           hc is not None and hc <= 0.35))
            ht = ratio(get("vod-https", sp, "thr"), get("vod", sp, "thr"))
            checks.append(("HTTPS throughput >= 0.7 x own plain" + tag, ht,
                           ht is not None and ht >= 0.7))
        sp = self.sp_main
        tt = self.results["ttfb"]
        if tt.get(sp) and tt.get(sp + ", https"):
            hr = med(tt[sp + ", https"]) / med(tt[sp])
            checks.append(("HTTPS first byte on a running server <= 2 x plain", hr, hr <= 2))
        rt = self.rtt_round_trips()
        others = [rt[(o, "https")][2] for o in ("ffmpeg", "streamlink") if (o, "https") in rt]
        for label in ("streamproxy, first stream", "streamproxy, next stream"):
            if (label, "https") in rt and others:
                n = rt[(label, "https")][2]
                checks.append((f"HTTPS round trips to first byte, {label.split(', ')[1]}, <= best of "
                               f"ffmpeg and streamlink ({min(others):.1f})", n,
                               n <= min(others) + 0.5))
        if tt.get(sp):
            m = med([x * 1000 for x in tt[sp]])
            checks.append(("first byte median <= 10 ms", m, m <= 10))
            other = tt.get("streamlink http mode")
            if other:
                om = med([x * 1000 for x in other])
                checks.append(("first byte at or under streamlink's http mode", m / om, m <= om))
        lv = self.results["live"]
        if lv:
            per = lv["rss_per_stream_kib"] / 1024
            checks.append(("RSS per live stream <= 2 MiB (+ buffered bytes)", per, per <= 2))
            p99 = lv["stats_p99"] * 1000
            ok = p99 < 50 and lv["alive_at_end"] == lv["streams"]
            checks.append((f"{lv['streams']} live streams, all alive, /stats.json p99 < 50 ms",
                           p99, ok))
        rounds = self.results["scrape_rounds"]
        if rounds:
            moved = med([(r["on"]["stats_p99"] - r["off"]["stats_p99"]) * 1000 for r in rounds])
            ok = moved < 5 and all(r["on"]["scrape"]["errors"] == 0 and
                                   r["on"]["alive_at_end"] == r["on"]["streams"] for r in rounds)
            on = rounds[0]["on"]
            checks.append((f"{self.a.scrape_rate:.0f} scrapes/s beside {on['streams']} live streams "
                           f"move /stats.json p99 by < 5 ms (median of {len(rounds)} rounds)", moved, ok))
        self.out()
        self.out("### Targets")
        self.out()
        if self.a.smoke:
            self.out("Smoke run: small content and one run, so these verdicts say nothing about the "
                     "targets; only a full run does.")
            self.out()
        self.out("| target | measured | |")
        self.out("|---|---|---|")
        for name, val, ok in checks:
            v = "-" if val is None else f"{val:.2f}"
            self.out(f"| {name} | {v} | {'met' if ok else 'MISSED' if val is not None else 'n/a'} |")

    def run(self):
        a = self.a
        self.make_content()
        port = free_port()
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.tls_base = self.tls_port = None
        tls = None
        if "https" in a.sections:
            self.ca, cert, key = make_tls(self.work)
            # Every contender trusts the bench CA: OpenSSL's variable, and requests' for streamlink.
            os.environ["SSL_CERT_FILE"] = os.environ["REQUESTS_CA_BUNDLE"] = self.ca
            self.tls_port = free_port()
            self.tls_base = f"https://127.0.0.1:{self.tls_port}"
            tls = (self.tls_port, cert, key)
        self.write_playlists()
        self.warm_cache()
        self.out(f"## Run of {datetime.date.today().isoformat()}" + (" (smoke)" if a.smoke else ""))
        self.out()
        self.machine()
        self.nginx = Nginx(self.work, port, tls)
        # Held for the whole run, so that a test never takes the port between two servers.
        lock = PortLock(a.lock_wait) if self.sp_names else None
        try:
            self.nginx.start()
            if "openssl" in a.sections:
                self.openssl_speed()
            if self.sp_names and a.verify and a.sections & {"vod", "decrypt"}:
                self.ensure_server(a.buffers[0], "verify")
                self.verify()
            if "vod" in a.sections:
                self.vod_runs()
            if self.sp_names and "decrypt" in a.sections:
                self.decrypt()
            if self.sp_names and "boundaries" in a.sections:
                self.boundaries()
            if "ttfb" in a.sections:
                self.ttfb()
            if "rtt" in a.sections:
                self.rtt()
            if self.sp_names and "live" in a.sections:
                self.ensure_server(a.buffers[0], "live", fresh=True)
                self.live()
            if self.sp_names and "scrape" in a.sections:
                # Alternating, so that a change in the machine's other load hits both sides.
                for _ in range(a.scrape_rounds):
                    pair = {}
                    for phase, rate in (("off", 0.0), ("on", a.scrape_rate)):
                        self.ensure_server(a.buffers[0], f"scrape-{phase}", fresh=True)
                        self.live("scrape_phase", rate)
                        pair[phase] = self.results.pop("scrape_phase")
                    self.results["scrape_rounds"].append(pair)
        finally:
            self.stop_server()
            self.nginx.stop()
            if lock:
                lock.release()
        self.report()
        stamp = time.strftime("%Y%m%d-%H%M%S")
        with open(os.path.join(self.work, f"results-{stamp}.md"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        with open(os.path.join(self.work, f"results-{stamp}.json"), "w") as f:
            json.dump(self.results, f, indent=1, default=str)
        log(f"results in {self.work}/results-{stamp}.md")
        return 1 if self.results["failures"] else 0


def proc_meminfo_gib():
    with open("/proc/meminfo") as f:
        return int(f.readline().split()[1]) / (1 << 20)


def med(v):
    return statistics.median(v) if v else float("nan")


def fmt(v, digits):
    if not v:
        return "-"
    if len(v) == 1:
        return f"{v[0]:.{digits}f}"
    return f"{med(v):.{digits}f} [{min(v):.{digits}f}-{max(v):.{digits}f}]"


def size_label(n):
    for unit, shift in (("G", 30), ("M", 20), ("K", 10)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift}{unit}"
    return str(n)


def fmt1(x):
    return "-" if x is None else f"{x:.1f}"


def fr(x):
    return "-" if x is None else f"{x:.2f}"


# Defaults of a full run, and of --smoke where they differ.
FULL = {"runs": 5, "vod_mib": 1024.0, "vod_bitrate": 100_000_000, "vod_size": "1920x1080",
        "multi_bitrates": "1500000,3000000,6000000", "multi_seconds": 60,
        "multi_size": "1280x720", "streams": 100, "live_seconds": 60.0, "live_ramp": 10.0,
        "live_warmup": 10.0, "ttfb_requests": 10, "rtt_requests": 5, "pause": 1.0,
        "run_timeout": 300.0}
SMOKE = dict(FULL, runs=1, vod_mib=24.0, vod_bitrate=20_000_000, vod_size="1280x720",
             multi_bitrates="800000,1600000,3000000", multi_seconds=20, multi_size="640x360",
             streams=5, live_seconds=10.0, live_ramp=2.0, live_warmup=2.0, ttfb_requests=3,
             rtt_requests=2,
             pause=0.3, run_timeout=60.0)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Defaults (full run / --smoke): " + ", ".join(
                                     f"{k} {FULL[k]}/{SMOKE[k]}" for k in FULL))
    ap.add_argument("--server", required=True, help="path of the streamproxy binary")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp/streamproxy-bench"),
                    help="content cache, logs and results (default %(default)s)")
    ap.add_argument("--smoke", action="store_true",
                    help="one short iteration over small content (about a minute)")
    ap.add_argument("--contenders", default="streamproxy,ffmpeg,streamlink,curl")
    ap.add_argument("--sections", default="openssl,https,vod,boundaries,ttfb,rtt,live,scrape",
                    help="comma list of openssl, https (VOD and first-byte rows over HTTPS as well), "
                         "vod, boundaries (the VOD with a discontinuity every 10 segments, with and "
                         "without timeline=continuous), ttfb, "
                         "rtt (first byte in round trips through bench/rtt_relay.py), "
                         "live, scrape (live streams without and with scrapes of /metrics, "
                         "/streams.json and /status), decrypt (the plain and the AES-128 VOD "
                         "interleaved, also on --baseline)")
    ap.add_argument("--baseline", help="a second streamproxy binary for the decrypt section, "
                                       "measured beside --server in the same runs")
    ap.add_argument("--scrape-rate", type=float, default=100.0,
                    help="scrapes a second in the scrape section (default %(default)s)")
    ap.add_argument("--scrape-rounds", type=int, default=3,
                    help="pairs of phases without and with scrapes (default %(default)s)")
    ap.add_argument("--buffer-bytes", default=f"{16 * MIB},{2 * GIB}",
                    help="the server's maximal buffer size argument; with a comma list the VOD "
                         "runs are made with each, the rest with the first (default %(default)s)")
    ap.add_argument("--segment-seconds", type=int, default=2)
    ap.add_argument("--runs", type=int, help="runs per contender and content")
    ap.add_argument("--vod-mib", type=float, help="VOD size in MiB of segments")
    ap.add_argument("--vod-bitrate", type=int)
    ap.add_argument("--vod-size")
    ap.add_argument("--multi-bitrates", help="bit/s of the 3-variant stream, comma-separated")
    ap.add_argument("--multi-seconds", type=int)
    ap.add_argument("--multi-size")
    ap.add_argument("--streams", type=int, help="live streams at once")
    ap.add_argument("--live-seconds", type=float)
    ap.add_argument("--live-ramp", type=float, help="seconds over which the streams start")
    ap.add_argument("--live-warmup", type=float,
                    help="seconds after the ramp before steady-state figures")
    ap.add_argument("--live-window", type=int, default=6, help="segments in the live playlist")
    ap.add_argument("--stats-interval", type=float, default=0.1)
    ap.add_argument("--ttfb-requests", type=int)
    ap.add_argument("--rtt", type=float, default=0.05,
                    help="round-trip time the relay of the rtt section adds, in seconds")
    ap.add_argument("--rtt-requests", type=int, help="first-byte samples per contender and place")
    ap.add_argument("--run-timeout", type=float)
    ap.add_argument("--pause", type=float, help="seconds between runs")
    ap.add_argument("--nice", type=int, default=19,
                    help="niceness of the command-line contenders; the server lowers its own "
                         "threads to 19, and the same value for all treats them alike on a busy "
                         "machine (default %(default)s)")
    ap.add_argument("--no-verify", dest="verify", action="store_false",
                    help="skip the byte-identity pass of the server's output")
    ap.add_argument("--perf", action="store_true",
                    help="record a perf profile of the server during each of its VOD runs")
    ap.add_argument("--lock-wait", type=float, default=900,
                    help="seconds to wait for the port-7744 lock")
    a = ap.parse_args(argv)
    for k, v in (SMOKE if a.smoke else FULL).items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    if a.smoke:
        a.work = os.path.join(a.work, "smoke")
    a.multi_bitrates = [int(x) for x in a.multi_bitrates.split(",")]
    a.contenders = [c for c in a.contenders.split(",") if c]
    a.buffers = [int(x) for x in a.buffer_bytes.split(",") if x]
    a.sections = set(s for s in a.sections.split(",") if s)
    return a


def main(argv):
    if argv and argv[0] == "_readers":
        return readers_main(argv[1:])
    if argv and argv[0] == "_statspoll":
        return statspoll_main(argv[1:])
    if argv and argv[0] == "_scrape":
        return scrape_main(argv[1:])
    a = parse_args(argv)
    # A terminated run still stops its nginx and server and releases the port lock.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if os.getloadavg()[0] > 0.5:
        log(f"note: load average {os.getloadavg()[0]:.2f}; figures are noisier on a busy machine")
    return Bench(a).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
