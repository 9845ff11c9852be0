#!/usr/bin/env python3
"""1, 10 and 50 players on one live channel of a server started with --share, each reading at the
live rate on loopback: server CPU, RSS and upstream bytes, and what each added player costs. The
live source is an MPEG-2 VOD made once with ffmpeg's test sources, served by nginx through a
sliding 6-segment window that advances every segment duration (bench.py's helpers).

    bench/shared_players.py --server build/streamproxy [--players 1,10,50] [--seconds 40]

Each count runs on a fresh server; players join over the first 5 s, and the figures are taken
over the steady part (from --settle seconds on). Runs in a network namespace of its own when it
can (unshare -n), so port 7744 meets no other server; otherwise it takes the port lock.
"""
import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

MIB = bench.MIB


def metric(name):
    body = urllib.request.urlopen(f"http://127.0.0.1:{bench.SERVER_PORT}/metrics", timeout=5).read().decode()
    m = re.search(rf"^{name} (\d+)$", body, re.M)
    return int(m.group(1)) if m else 0


class ThreadClock:
    """CPU seconds of a process to the nanosecond, from its threads' schedstat: /proc/<pid>/stat
    counts in clock ticks, too coarse for a cost of a few tenths of a percent. Sampled often, so a
    thread that ends (a download pass) loses at most the time since the last sample."""

    def __init__(self, pid):
        self.pid, self.ns = pid, {}

    def sample(self):
        task = f"/proc/{self.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    self.ns[tid] = max(self.ns.get(tid, 0), int(f.read().split()[0]))
            except (OSError, ValueError, IndexError):
                pass
        return sum(self.ns.values()) / 1e9


def one_count(server_bin, buffer_bytes, master, players, seconds, settle, log_path):
    server = bench.Server(server_bin, buffer_bytes, log_path, extra_args=["--share"])
    server.start()
    sel = selectors.DefaultSelector()
    socks = []
    got = [0] * players
    try:
        rss0 = bench.proc_status_kib(server.pid, "VmRSS")
        start = time.monotonic()
        for i in range(players):
            s = socket.create_connection(("127.0.0.1", bench.SERVER_PORT))
            s.sendall(bench.stream_request(master))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, i)
            socks.append(s)
            # Joins spread over the first 5 s.
            time.sleep(5.0 / players)
        mark = None
        clock = ThreadClock(server.pid)
        buf = bytearray(1 << 18)
        sampled = 0.0
        while time.monotonic() - start < seconds:
            if time.monotonic() - sampled >= 0.2:
                clock.sample()
                sampled = time.monotonic()
            if mark is None and time.monotonic() - start >= settle:
                mark = (time.monotonic(), clock.sample(),
                        metric("streamproxy_upstream_segment_bytes_total"), sum(got))
            for key, _ in sel.select(timeout=0.2):
                n = key.fileobj.recv_into(buf)
                if n <= 0:
                    sel.unregister(key.fileobj)
                got[key.data] += n
        wall = time.monotonic() - mark[0]
        cpu = clock.sample() - mark[1]
        upstream = metric("streamproxy_upstream_segment_bytes_total") - mark[2]
        alive = metric("streamproxy_players")
        rss = bench.proc_status_kib(server.pid, "VmRSS")
        return {"players": players, "cpu_pct": 100 * cpu / wall, "rss_kib": rss, "rss0_kib": rss0,
                "upstream": upstream, "delivered": sum(got) - mark[3], "wall": wall, "alive": alive,
                "skips": metric("streamproxy_player_skips_total")}
    finally:
        for s in socks:
            s.close()
        server.stop()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp/streamproxy-bench"))
    ap.add_argument("--players", default="1,10,50")
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--settle", type=float, default=15)
    ap.add_argument("--bitrate", type=int, default=4_000_000)
    ap.add_argument("--buffer-bytes", type=int, default=16 * MIB)
    ap.add_argument("--lock-wait", type=float, default=900)
    ap.add_argument("--source", choices=("http", "https-aes"), default="http",
                    help="https-aes: AES-128 segments over HTTPS, as pay-TV sources serve them")
    ap.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if not a.in_netns and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        script = os.path.abspath(__file__)
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               sys.executable, script, "--in-netns"] + argv).returncode
    work = os.path.abspath(a.work)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    content = bench.generate(work, f"shared-{a.bitrate}", 60, "1280x720", a.bitrate, 2)
    aes = a.source == "https-aes"
    if aes:
        content = bench.encrypt(work, content, f"shared-{a.bitrate}-aes")
        ca, cert, key = bench.make_tls(work)
        os.environ["SSL_CERT_FILE"] = ca  # the server's trust store
        tls_port = bench.free_port()
        nginx = bench.Nginx(work, bench.free_port(), tls=(tls_port, cert, key))
        base = f"https://127.0.0.1:{tls_port}"
    else:
        nginx = bench.Nginx(work, bench.free_port())
        base = f"http://127.0.0.1:{nginx.port}"
    nginx.start()
    pl_dir = os.path.join(work, "pl")
    os.makedirs(pl_dir, exist_ok=True)
    live = bench.LivePlaylists(base, pl_dir, [content], 6, key=aes)
    live.start()
    lock = None if a.in_netns else bench.PortLock(a.lock_wait)
    rows = []
    try:
        for n in [int(x) for x in a.players.split(",")]:
            bench.log(f"{n} players")
            rows.append(one_count(a.server, a.buffer_bytes, f"{base}/pl/live-v0.m3u8", n, a.seconds, a.settle,
                                  os.path.join(work, "logs", f"streamproxy-shared-{n}.log")))
    finally:
        live.stop()
        if lock:
            lock.release()
        nginx.stop()

    print(f"Shared channel: live MPEG-2 1280x720 at {a.bitrate / 1e6:g} Mbit/s, 2 s segments, "
          f"{'AES-128 over HTTPS' if aes else 'plain over HTTP'}, "
          f"--share with a {a.buffer_bytes // MIB} MiB bound; figures over {a.seconds - a.settle:g} s "
          f"after {a.settle:g} s")
    print()
    print("| players | server CPU % | RSS MiB | upstream MiB | delivered MiB | players at end | skips |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['players']} | {r['cpu_pct']:.3f} | {r['rss_kib'] / 1024:.1f} | {r['upstream'] / MIB:.1f} | "
              f"{r['delivered'] / MIB:.1f} | {r['alive']} | {r['skips']} |")
    first = rows[0]
    print()
    for r in rows[1:]:
        added = r["players"] - first["players"]
        cpu_each = (r["cpu_pct"] - first["cpu_pct"]) / added
        rss_each = (r["rss_kib"] - first["rss_kib"]) / added
        print(f"- {r['players']} players: each added player {cpu_each:.4f} % CPU "
              f"({cpu_each / first['cpu_pct']:.3f} of the first player's {first['cpu_pct']:.3f} %, target < 0.1), "
              f"{rss_each:.0f} KiB RSS (target < 256); upstream {r['upstream'] / first['upstream']:.2f}x one player's")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
