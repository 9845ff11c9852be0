#!/usr/bin/env python3
"""Private memory (RssAnon) of each architecture's build: idle, at the peak of
one plain stream, the stream's own share of it (the peak less the bytes the
block buffer held at that moment, less idle), and after it ended; the same for
an AES-128 stream of the same segments. No --share. The amd64 build runs natively; arm64 and
armhf run under qemu-user with a reserved guest address space (-R), so the
guest's own mappings are told apart from qemu's: only the "Anonymous:" pages of
host mappings inside that range are counted (qemu's heap, translation cache
and host thread stacks lie outside it).

  bench/emulated_footprint.py amd64=build-release arm64=build-release-arm64 armhf=build-release-armhf

The environment reaches the emulated server: with OPENSSL_armcap=0x1 (NEON only)
libcrypto leaves the ARMv8 AES instructions alone, so the AES-128 stream's CPU
column, against a run without it, shows whether the server decrypts on them.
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
    # The same segments AES-128-CBC encrypted (zero IV), beside the plain ones.
    key = os.urandom(16)
    with open(os.path.join(root, "key.bin"), "wb") as f:
        f.write(key)
    with open(os.path.join(root, "ve.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
                f'#EXT-X-KEY:METHOD=AES-128,URI="key.bin",IV=0x{"00" * 16}\n')
        for i in range(SEGMENTS):
            f.write(f"#EXTINF:4.0,\ne{i}.ts\n")
            subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", "00" * 16,
                            "-in", os.path.join(root, f"s{i}.ts"), "-out", os.path.join(root, f"e{i}.ts")],
                           check=True)
        f.write("#EXT-X-ENDLIST\n")
    with open(os.path.join(root, "me.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\nve.m3u8\n")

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


def buffered_kib():
    """The block buffer's unread bytes, as /stats.json gives them (KiB)."""
    with urllib.request.urlopen("http://127.0.0.1:7744/stats.json", timeout=2) as r:
        return int(re.search(r'"cbuff_size": (\d+)', r.read().decode()).group(1))


def cpu_seconds(pid):
    """User and system time of the process so far (qemu's translation included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_stream(pid, guest, source_url, idle):
    """Peak RssAnon during one stream read as fast as it comes, the stream's own share
    (the buffered bytes taken off each sample), RssAnon 2 s after it ended, bytes read,
    and the server's CPU seconds for the stream."""
    peak, own, done = idle, idle, threading.Event()
    cpu0 = cpu_seconds(pid)

    def sample():
        nonlocal peak, own
        while not done.is_set():
            try:
                held = buffered_kib()
            except OSError:
                held = 0
            anon = anon_kib(pid, guest)
            peak = max(peak, anon)
            own = max(own, anon - held)
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    url = "http://127.0.0.1:7744/stream?url=" + urllib.parse.quote(source_url, safe="") + "&startFrom=0"
    got = 0
    try:
        with urllib.request.urlopen(url, timeout=120) as r:
            while chunk := r.read(1 << 16):
                got += len(chunk)
    finally:
        done.set()
        sampler.join()
    cpu = cpu_seconds(pid) - cpu0
    time.sleep(2)
    return peak, own - idle, anon_kib(pid, guest), got, cpu


def measure(arch, build, sources):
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
            streams = [one_stream(proc.pid, guest, url, idle) for url in sources]
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            if os.path.exists(log):
                os.unlink(log)
    return idle, streams, whole


def main():
    builds = [a.split("=", 1) for a in sys.argv[1:]] or [["amd64", "build-release"]]
    with tempfile.TemporaryDirectory(prefix="sp-footprint-") as root:
        httpd = serve_source(root)
        base = f"http://127.0.0.1:{httpd.server_address[1]}"
        sources = [f"{base}/m.m3u8", f"{base}/me.m3u8"]
        print("| build | idle RssAnon | plain stream: peak RssAnon | its own (peak less buffered, "
              "less idle) | after it ended | AES-128 stream: peak | its own | after it ended "
              "| bytes streamed (each) | server CPU s, plain / AES | idle RssAnon of the whole "
              "process (qemu's included) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        mib = lambda kib: f"{kib / 1024:.1f} MiB"
        for arch, build in builds:
            idle, streams, whole = measure(arch, build, sources)
            how = "native" if arch not in QEMU else "qemu-user, guest mappings"
            cells = [c for peak, own, after, *_ in streams for c in (mib(peak), mib(own), mib(after))]
            got = "/".join(str(s[3]) for s in streams)
            got += " | " + " / ".join(f"{s[4]:.2f}" for s in streams)
            print(f"| {arch} ({how}) | {mib(idle)} | {' | '.join(cells)} | {got} | {mib(whole)} |")
        httpd.shutdown()


if __name__ == "__main__":
    main()
