#!/usr/bin/env python3
"""What a server holds when no stream plays: VmRSS and RssAnon from /proc/PID/status
2 s after start, 2 s after a plain stream ended and after a stream whose sound is an
audio rendition of its own (the one that needs the media libraries) ended, and once more
when the server has unloaded those libraries (5 s after their last stream), with the
media libraries' mappings counted each time. Uses bench.py's nginx and port lock and
separate_audio.py's content (a short one).

    bench/idle_footprint.py --server build-release/streamproxy [--settle 2]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import separate_audio  # noqa: E402

MEDIA_LIBRARIES = ("libavformat", "libavcodec", "libavutil")


def figures(pid):
    with open(f"/proc/{pid}/maps") as f:
        libs = {line.split()[-1] for line in f if ".so" in line}
    media = sum(1 for lib in libs if any(m in lib for m in MEDIA_LIBRARIES))
    return (bench.proc_status_kib(pid, "VmRSS"), bench.proc_status_kib(pid, "RssAnon"),
            len(libs), media)


def plain_source(root):
    """Eight 1 MiB segments of one variant; their bytes are not looked at."""
    out = os.path.join(root, "footprint-plain")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "v.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n")
        for i in range(8):
            f.write(f"#EXTINF:4.0,\ns{i}.ts\n")
        f.write("#EXT-X-ENDLIST\n")
    with open(os.path.join(out, "m.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\nv.m3u8\n")
    for i in range(8):
        with open(os.path.join(out, f"s{i}.ts"), "wb") as f:
            f.write(bytes([0x47]) + os.urandom((1 << 20) - 1))
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp/streamproxy-bench"))
    ap.add_argument("--buffer-bytes", type=int, default=16 * bench.MIB)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds to wait before each look")
    ap.add_argument("--unload-wait", type=float, default=5.0,
                    help="seconds the server keeps the media libraries after their last stream")
    ap.add_argument("--lock-wait", type=float, default=900)
    a = ap.parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    plain_source(work)
    separate_audio.make_source(work, 10, "640x360", 2_000_000, "footprint-rendition")
    nginx = bench.Nginx(work, bench.free_port())
    nginx.start()
    base = f"http://127.0.0.1:{nginx.port}"
    rows = []
    lock = bench.PortLock(a.lock_wait)
    server = bench.Server(a.server, a.buffer_bytes, os.path.join(work, "logs", "footprint.log"))
    try:
        server.start()
        time.sleep(a.settle)
        rows.append(("after start", figures(server.pid), None))
        for what, url in (("after a plain stream", f"{base}/footprint-plain/m.m3u8"),
                          ("after a rendition stream",
                           f"{base}/footprint-rendition/master.m3u8")):
            r = bench.run_streamproxy(server, url, 300)
            time.sleep(a.settle)
            rows.append((what, figures(server.pid), r["bytes"]))
        time.sleep(a.unload_wait)
        rows.append(("once the media libraries are unloaded", figures(server.pid), None))
    finally:
        server.stop()
        lock.release()
        nginx.stop()
    print(f"Idle footprint of {a.server}, maximal buffer {a.buffer_bytes // bench.MIB} MiB, "
          f"looked at {a.settle:g} s after each step")
    print()
    print("| when | VmRSS MiB | RssAnon MiB | shared libraries mapped | of them media libraries "
          "| bytes streamed |")
    print("|---|---|---|---|---|---|")
    for what, (rss, anon, libs, media), got in rows:
        print(f"| {what} | {rss / 1024:.1f} | {anon / 1024:.1f} | {libs} | {media} | "
              f"{'-' if got is None else got} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
