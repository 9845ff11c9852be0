#!/usr/bin/env python3
"""Load and soak run of the real server binary against a live loopback HLS source.

Not a timed test: it reports figures, and with --check it fails on a leak or a
broken stream.

Phase 1: N concurrent players stream a live source for the given time, while
the server's RSS, open descriptors, threads and the latency of /stats.json are
sampled once a second.
Phase 2: idle connections (no request byte sent; the server drops them after
its 10 s receive time-out and they are opened again) held open while one
stream runs and /stats.json is polled.

After each phase the descriptors and threads of the server must come back to
the count before it (bounded wait); during phase 1 RSS must not keep growing
after warm-up; every player must have received whole, well-formed segments.

Every segment is SEG_SIZE bytes: "SPSEG" + 10-digit sequence number + "\\n" and
a pattern fixed by the sequence number, so a player can check each byte.
Half the players use the cache-server placeholders ("~" for playlists, "@" for
segments) after a /update-cache-map; the others name the source directly.
"""
import argparse
import errno
import fcntl
import http.server
import os
import resource
import select
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import threading
import time

SERVER_PORT = 7744
LOCK_PATH = "/tmp/streamproxy-port7744.lock"  # shared with the test launcher
SEG_SIZE = 131072
HEADER_LEN = 16
TARGET_DURATION = 1
WINDOW = 6
PATTERN = bytes(i % 251 for i in range(SEG_SIZE + 251))


def segment_bytes(seq):
    head = b"SPSEG%010d\n" % seq
    off = seq % 251
    return head + PATTERN[off:off + SEG_SIZE - HEADER_LEN]


class Source(http.server.BaseHTTPRequestHandler):
    """A live HLS origin: a window of segments that moves every TARGET_DURATION."""

    protocol_version = "HTTP/1.1"
    t0 = time.monotonic()
    requests = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, body, ctype="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with Source.lock:
            Source.requests += 1
        path = self.path
        # Placeholder URLs reach us through the cache map with the same path.
        host = self.server.url_host
        if path.startswith("/p/"):
            host = "~"
            seg_host = "@"
            path = path[2:]
        else:
            seg_host = host
        if path == "/live/master.m3u8":
            lines = ["#EXTM3U"]
            for bw, name in ((800000, "low"), (1600000, "high")):
                lines.append("#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=%d" % bw)
                lines.append("http://%s/%slive/%s.m3u8" % (host, "p/" if host == "~" else "", name))
            self.reply(("\n".join(lines) + "\n").encode(), "application/vnd.apple.mpegurl")
        elif path in ("/live/low.m3u8", "/live/high.m3u8"):
            now = int((time.monotonic() - Source.t0) / TARGET_DURATION) + WINDOW
            first = now - WINDOW + 1
            lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:%d" % TARGET_DURATION,
                     "#EXT-X-MEDIA-SEQUENCE:%d" % first]
            seg_prefix = "p/" if seg_host == "@" else ""
            for s in range(first, now + 1):
                lines.append("#EXTINF:%d.0," % TARGET_DURATION)
                lines.append("http://%s/%slive/seg/%d.ts" % (seg_host, seg_prefix, s))
            self.reply(("\n".join(lines) + "\n").encode(), "application/vnd.apple.mpegurl")
        elif path.startswith("/live/seg/") and path.endswith(".ts"):
            try:
                seq = int(path[len("/live/seg/"):-3])
            except ValueError:
                seq = -1
            if seq < 0:
                self.send_error(404)
                return
            self.reply(segment_bytes(seq))
        else:
            self.send_error(404)


class SourceServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

    def handle_error(self, request, client_address):
        # The server drops its kept-alive segment connections when a stream ends.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def proc_figures(pid):
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return fds, threads, rss
    except (FileNotFoundError, ProcessLookupError):
        return None


def http_get(path, timeout=5.0):
    """Whole reply (head and body) of one request to the server, and its latency in ms."""
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=timeout)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return data, (time.monotonic() - t) * 1000.0


class Player(threading.Thread):
    """Reads one stream and checks every segment it receives."""

    def __init__(self, url, stop):
        super().__init__(daemon=True)
        self.url = url
        self.stop = stop
        self.bytes = 0
        self.segments = 0
        self.gaps = 0
        self.error = None
        self.ended_early = False

    def run(self):
        try:
            s = socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=30)
        except OSError as e:
            self.error = "connect: %s" % e
            return
        try:
            s.sendall(("GET /stream?url=%s HTTP/1.1\r\n\r\n" % self.url).encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    self.error = "closed before the head"
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.0 200 Streaming..."):
                self.error = "head %r" % head[:60]
                return
            prev = None
            while not self.stop.is_set():
                while len(buf) >= SEG_SIZE:
                    seg, buf = buf[:SEG_SIZE], buf[SEG_SIZE:]
                    if not seg.startswith(b"SPSEG") or seg[15:16] != b"\n":
                        self.error = "segment %d misaligned or corrupt" % self.segments
                        return
                    seq = int(seg[5:15])
                    if seg != segment_bytes(seq):
                        self.error = "segment %d bytes differ" % seq
                        return
                    if prev is not None and seq != prev + 1:
                        self.gaps += 1
                    prev = seq
                    self.segments += 1
                chunk = s.recv(65536)
                if not chunk:
                    self.ended_early = True
                    return
                self.bytes += len(chunk)
                buf += chunk
        except OSError as e:
            self.error = "read: %s" % e
        finally:
            s.close()


def stream_url(src_port, placeholder):
    if placeholder:
        return "http%3A%2F%2F~%2Fp%2Flive%2Fmaster.m3u8"
    return "http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Flive%%2Fmaster.m3u8" % src_port


class Sampler(threading.Thread):
    def __init__(self, pid, stop, period=1.0):
        super().__init__(daemon=True)
        self.pid, self.stop, self.period = pid, stop, period
        self.samples = []  # (t, fds, threads, rss_kib, stats_ms or None)

    def run(self):
        t0 = time.monotonic()
        while not self.stop.is_set():
            fig = proc_figures(self.pid)
            if fig is None:
                return
            try:
                body, ms = http_get("/stats.json")
                if b"last_chunk_speed" not in body:
                    ms = None
            except OSError:
                ms = None
            self.samples.append((time.monotonic() - t0,) + fig + (ms,))
            self.stop.wait(self.period)


def wait_back(pid, base, timeout):
    """Waits until the descriptors and threads are back to `base`; the last figures."""
    until = time.monotonic() + timeout
    fig = proc_figures(pid)
    while fig is not None and time.monotonic() < until:
        if fig[0] <= base[0] and fig[1] <= base[1]:
            break
        time.sleep(0.25)
        fig = proc_figures(pid)
    return fig


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--streams", type=int, default=50)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--idle", type=int, default=1000, help="idle connections of phase 2 (0 skips it)")
    ap.add_argument("--idle-seconds", type=int, default=30)
    ap.add_argument("--buffer", type=int, default=4 * 1024 * 1024, help="maximal buffer size in bytes")
    ap.add_argument("--settle", type=int, default=30, help="seconds allowed to return to baseline")
    ap.add_argument("--check", action="store_true", help="exit 1 on a leak or a broken stream")
    ap.add_argument("--log-dir", default=None, help="keep the server's output here")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * (args.idle + 4 * args.streams) + 256
    if soft < need:
        try:  # raising the hard limit too needs privilege
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(need, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))

    src = SourceServer(("127.0.0.1", 0), Source)
    src.url_host = "127.0.0.1:%d" % src.server_address[1]
    threading.Thread(target=src.serve_forever, daemon=True).start()
    src_port = src.server_address[1]

    lock = open(LOCK_PATH, "a")
    lock_start = time.monotonic()
    deadline = lock_start + 600
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                print("soak: port lock not free after 600 s")
                return 1
            time.sleep(0.5)
    if time.monotonic() - lock_start > 1:
        print("soak: waited %.0f s for the port lock" % (time.monotonic() - lock_start))

    log_dir = args.log_dir or "/tmp"
    err_path = os.path.join(log_dir, "soak-server-%d.err" % os.getpid())
    env = dict(os.environ, STREAMPROXY_NO_REBOOT="1")
    with open(err_path, "wb") as err:
        server = subprocess.Popen([args.binary, str(args.buffer)], stdout=subprocess.DEVNULL,
                                  stderr=err, env=env)
    failures = []
    try:
        for _ in range(300):
            try:
                http_get("/stats.json", timeout=1)
                break
            except OSError:
                if server.poll() is not None:
                    print("soak: server exited with %s" % server.returncode)
                    return 1
                time.sleep(0.05)
        cache = "127.0.0.1%%3A%d" % src_port
        http_get("/update-cache-map?chunk=%s&playlist=%s" % (cache, cache))
        time.sleep(1.5)
        base = proc_figures(server.pid)
        print("soak: baseline fds %d threads %d rss %d KiB" % base)

        # Phase 1: N streams.
        stop = threading.Event()
        sampler = Sampler(server.pid, stop)
        sampler.start()
        players = [Player(stream_url(src_port, i % 2 == 1), stop) for i in range(args.streams)]
        for p in players:
            p.start()
        time.sleep(args.seconds)
        stop.set()
        for p in players:
            p.join(timeout=40)
        sampler.join(timeout=10)
        after = wait_back(server.pid, base, args.settle)
        samples = sampler.samples

        warm = max(10.0, args.seconds * 0.25)
        steady = [s for s in samples if s[0] >= warm]
        lat = [s[4] for s in samples if s[4] is not None]
        unanswered = sum(1 for s in samples if s[4] is None)
        total_bytes = sum(p.bytes for p in players)
        print("soak: phase 1: %d streams for %d s" % (args.streams, args.seconds))
        print("  received %.1f MiB in %d segments, %.2f MiB/s; gaps %d; source requests %d" % (
            total_bytes / 1048576.0, sum(p.segments for p in players),
            total_bytes / 1048576.0 / max(1, args.seconds), sum(p.gaps for p in players),
            Source.requests))
        if samples:
            print("  peak fds %d threads %d rss %d KiB" % (
                max(s[1] for s in samples), max(s[2] for s in samples), max(s[3] for s in samples)))
        print("  /stats.json latency ms: median %.1f p99 %.1f max %.1f, unanswered %d of %d" % (
            pct(lat, 50), pct(lat, 99), max(lat) if lat else float("nan"), unanswered, len(samples)))
        # Blocks of 512 KiB fill and free in a saw-tooth, so the peaks of the
        # first and the last third after warm-up are compared, not single samples.
        if len(steady) >= 9:
            third = len(steady) // 3
            early = max(s[3] for s in steady[:third])
            late = max(s[3] for s in steady[-third:])
            print("  rss peak after warm-up: %d KiB in the first third, %d KiB in the last" % (
                early, late))
            if late > early * 1.15 + 8192:
                failures.append("RSS grew after warm-up: %d -> %d KiB" % (early, late))
        print("  after: fds %s threads %s (baseline %d %d)" % (
            after[0] if after else "-", after[1] if after else "-", base[0], base[1]))
        for i, p in enumerate(players):
            if p.error:
                failures.append("player %d: %s" % (i, p.error))
            elif p.ended_early:
                failures.append("player %d: stream ended early" % i)
            elif p.segments == 0:
                failures.append("player %d: no segment" % i)
        if unanswered:
            failures.append("/stats.json unanswered %d times" % unanswered)
        if after is None or after[0] > base[0] or after[1] > base[1]:
            failures.append("phase 1: descriptors or threads not back to baseline")

        # Phase 2: idle connections beside one stream.
        if args.idle > 0:
            failures += idle_phase(args, server.pid, src_port, base)

        if server.poll() is not None:
            failures.append("server exited with %s" % server.returncode)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
        src.shutdown()

    # What the server reported on standard error, most frequent first.
    counts = {}
    with open(err_path, "rb") as f:
        for line in f:
            key = line.rstrip(b"\n").decode("utf-8", "replace")[:100]
            counts[key] = counts.get(key, 0) + 1
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
    print("soak: server standard error, %d lines%s" % (sum(counts.values()), ":" if top else ""))
    for line, n in top:
        print("  %6d  %s" % (n, line))
    for f in failures:
        print("soak: FAIL %s" % f)
    if failures or args.log_dir:
        print("soak: server standard error kept in %s" % err_path)
    else:
        os.unlink(err_path)
    if failures:
        return 1 if args.check else 0
    print("soak: no leak, every stream well-formed")
    return 0


IDLE_LINE = b"GET /" + b"i" * 4000  # never completed: the request line stays open


class IdleConns:
    """Connections that never complete their request line. Each sends one byte
    every few seconds, within the server's 10 s receive time-out, so the server
    holds them; one the server gives up anyway is opened again.

    Connects are non-blocking and ramped by what the server has accepted (its
    descriptor count): once the listen backlog is full, connects that run ahead of
    the accept loop overflow the queue and then wait out SYN retransmissions,
    which would measure the kernel's back-off instead of the server."""

    MAX_UNACCEPTED = 4

    def __init__(self, count, accepted, trickle_s=4.0):
        self.accepted = accepted  # () -> connections the server holds
        self.trickle_s = trickle_s
        self.conns = {}  # fd -> [socket, bytes sent, next send time]
        self.poller = select.poll()
        self.connecting = set()
        self.connect_poller = select.poll()
        self.to_open = count
        self.reopened = 0

    def open(self):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", SERVER_PORT))
        fd = c.fileno()
        self.conns[fd] = [c, 0, time.monotonic() + self.trickle_s]
        self.poller.register(fd, select.POLLIN | select.POLLERR | select.POLLHUP)
        self.connecting.add(fd)
        self.connect_poller.register(fd, select.POLLOUT)

    def drop(self, fd):
        self.poller.unregister(fd)
        if fd in self.connecting:
            self.connecting.discard(fd)
            self.connect_poller.unregister(fd)
        self.conns.pop(fd)[0].close()

    def ramp(self, budget_s):
        end = time.monotonic() + budget_s
        while self.to_open and time.monotonic() < end:
            for fd, _ in self.connect_poller.poll(0):
                self.connecting.discard(fd)
                self.connect_poller.unregister(fd)
            room = self.MAX_UNACCEPTED - (len(self.conns) - self.accepted())
            if room <= 0:
                time.sleep(0.002)
                continue
            for _ in range(min(room, self.to_open)):
                self.open()
                self.to_open -= 1

    def tend(self, budget_s=0.05):
        # Anything readable means the server has given the connection up.
        for fd, _ in self.poller.poll(0):
            self.drop(fd)
            self.to_open += 1
            self.reopened += 1
        self.ramp(budget_s)
        now = time.monotonic()
        for fd, st in list(self.conns.items()):
            if st[2] > now or fd in self.connecting:
                continue
            st[2] = now + self.trickle_s
            try:
                st[1] += st[0].send(IDLE_LINE[st[1]:st[1] + 1])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.drop(fd)
                self.to_open += 1
                self.reopened += 1

    def open_count(self):
        return len(self.conns) - len(self.connecting)

    def close(self):
        for fd in list(self.conns):
            self.drop(fd)


def idle_phase(args, pid, src_port, base):
    failures = []
    stop = threading.Event()
    # The stream beside them holds a few descriptors of its own.
    idle = IdleConns(args.idle, lambda: (proc_figures(pid) or (0,))[0] - base[0] - 4)
    player = Player(stream_url(src_port, False), stop)
    player.start()
    lat = []
    unanswered = 0
    peak = (0, 0, 0)
    held = 0
    full_after = None
    started = time.monotonic()
    until = started + args.idle_seconds
    while time.monotonic() < until:
        try:
            body, ms = http_get("/stats.json")
            if b"last_chunk_speed" in body:
                lat.append(ms)
            else:
                unanswered += 1
        except OSError:
            unanswered += 1
        fig = proc_figures(pid)
        if fig:
            peak = tuple(max(a, b) for a, b in zip(peak, fig))
        idle.tend()
        held = max(held, idle.open_count())
        if full_after is None and held >= args.idle:
            full_after = time.monotonic() - started
        time.sleep(0.05)
    stop.set()
    player.join(timeout=40)
    idle.close()
    after = wait_back(pid, base, args.settle)
    print("soak: phase 2: %d idle connections for %d s beside one stream" % (args.idle, args.idle_seconds))
    print("  stream received %.1f MiB in %d segments" % (player.bytes / 1048576.0, player.segments))
    print("  idle connections: %d connected at most%s, %d given up by the server and reopened" % (
        held, " (all after %.1f s)" % full_after if full_after is not None else "", idle.reopened))
    print("  peak fds %d threads %d rss %d KiB" % peak)
    print("  /stats.json latency ms: median %.1f p99 %.1f max %.1f, unanswered %d of %d" % (
        pct(lat, 50), pct(lat, 99), max(lat) if lat else float("nan"), unanswered,
        len(lat) + unanswered))
    print("  after: fds %s threads %s (baseline %d %d)" % (
        after[0] if after else "-", after[1] if after else "-", base[0], base[1]))
    if player.error or player.segments == 0:
        failures.append("phase 2 stream: %s" % (player.error or "no segment"))
    if unanswered:
        failures.append("phase 2: /stats.json unanswered %d times" % unanswered)
    if after is None or after[0] > base[0] or after[1] > base[1]:
        failures.append("phase 2: descriptors or threads not back to baseline")
    return failures


if __name__ == "__main__":
    sys.exit(main())
