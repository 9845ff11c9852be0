#!/usr/bin/env python3
"""Private memory (RssAnon) of each architecture's build: idle, at the peak of
one plain stream, and after it ended. The amd64 build runs natively; arm64 and
armhf run under qemu-user with a reserved guest address space (-R), so the
guest's own mappings are told apart from qemu's: only the "Anonymous:" pages of
host mappings inside that range are counted (qemu's heap, translation cache
and host thread stacks lie outside it).

  bench/emulated_footprint.py amd64=build-release arm64=build-release-arm64 armhf=build-release-armhf
"""
import fcntl
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

QEMU = {"arm64": ["qemu-aarch64", "-L", "/", "-R", "0x200000000"],
        "armhf": ["qemu-arm", "-L", "/"]}
SEGMENTS, SEGMENT_BYTES = 40, 1 << 20
LOCK = "/tmp/streamproxy-port7744.lock"  # shared with the tests that start a server


def serve_source(root):
    with open(os.path.join(root, "v.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n")
        for i in range(SEGMENTS):
            f.write(f"#EXTINF:4.0,\ns{i}.ts\n")
        f.write("#EXT-X-ENDLIST\n")
    with open(os.path.join(root, "m.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\nv.m3u8\n")
    for i in range(SEGMENTS):
        with open(os.path.join(root, f"s{i}.ts"), "wb") as f:
            f.write(bytes([0x47]) + os.urandom(SEGMENT_BYTES - 1))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=root, **k)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def anon_kib(pid, guest):
    """RssAnon of a native process; of an emulated one, its guest range's only."""
    if guest is None:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^RssAnon:\s+(\d+)", f.read(), re.M).group(1))
    lo, hi = guest
    total, inside = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
            if m:
                inside = int(m.group(1), 16) >= lo and int(m.group(2), 16) <= hi
            elif inside and line.startswith("Anonymous:"):
                total += int(line.split()[1])
    return total


def guest_range(log):
    text = open(log).read()
    base = int(re.search(r"Locating guest address space @ (0x[0-9a-f]+)", text).group(1), 16)
    size = int(re.search(r"pgb_reserved_va: base @ \S+ for (\d+) bytes", text).group(1))
    return base, base + size


def measure(arch, build, source_url):
    binary = os.path.join(build, "streamproxy")
    env = dict(os.environ, STREAMPROXY_NO_REBOOT="1")
    log = tempfile.mktemp(prefix="sp-qemu-page-")
    cmd = ([*QEMU[arch], "-d", "page", "-D", log] if arch in QEMU else []) + [binary, "--quiet", "16M"]
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while time.time() < deadline:
                try:
                    urllib.request.urlopen("http://127.0.0.1:7744/stats.json", timeout=2).read()
                    break
                except OSError:
                    time.sleep(0.2)
            guest = guest_range(log) if arch in QEMU else None
            time.sleep(2)
            idle = anon_kib(proc.pid, guest)
            whole = anon_kib(proc.pid, None)
            peak, done = idle, threading.Event()

            def sample():
                nonlocal peak
                while not done.is_set():
                    peak = max(peak, anon_kib(proc.pid, guest))
                    time.sleep(0.1)

            sampler = threading.Thread(target=sample)
            sampler.start()
            url = "http://127.0.0.1:7744/stream?url=" + urllib.parse.quote(source_url, safe="") + "&startFrom=0"
            got = 0
            with urllib.request.urlopen(url, timeout=120) as r:
                while chunk := r.read(1 << 16):
                    got += len(chunk)
            done.set()
            sampler.join()
            time.sleep(2)
            after = anon_kib(proc.pid, guest)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            if os.path.exists(log):
                os.unlink(log)
    return idle, peak, after, got, whole


def main():
    builds = [a.split("=", 1) for a in sys.argv[1:]] or [["amd64", "build-release"]]
    with tempfile.TemporaryDirectory(prefix="sp-footprint-") as root:
        httpd = serve_source(root)
        source = f"http://127.0.0.1:{httpd.server_address[1]}/m.m3u8"
        print("| build | idle RssAnon | peak RssAnon, one plain stream | after it ended | bytes streamed "
              "| idle RssAnon of the whole process (qemu's included) |")
        print("|---|---|---|---|---|---|")
        for arch, build in builds:
            idle, peak, after, got, whole = measure(arch, build, source)
            how = "native" if arch not in QEMU else "qemu-user, guest mappings"
            print(f"| {arch} ({how}) | {idle / 1024:.1f} MiB | {peak / 1024:.1f} MiB | {after / 1024:.1f} MiB | {got} | {whole / 1024:.1f} MiB |")
        httpd.shutdown()


if __name__ == "__main__":
    main()
