#!/usr/bin/env python3
"""A long VOD whose sound is an audio rendition of its own, through streamproxy (which remuxes
picture and sound into one MPEG-TS stream) beside `ffmpeg -i <master> -map 0:v -map 0:a -c copy
-f mpegts` and streamlink, on loopback content served by nginx. Uses bench.py's helpers.

    bench/separate_audio.py --server build-bench/streamproxy [--before old/streamproxy]
                            [--seconds 120] [--runs 3] [--perf N]
"""
import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

MIB = bench.MIB


def make_source(root, seconds, size, bitrate, name="separate-audio"):
    """ffmpeg's HLS muxer: a video variant and an AAC rendition with playlists of their own."""
    out = os.path.join(root, name)
    stamp = os.path.join(out, f"made-{seconds}-{size}-{bitrate}")
    if os.path.exists(stamp):
        return out
    subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
    bench.log(f"generating {name}: {seconds}s {size} at {bitrate / 1e6:g} Mbit/s")
    bench.run_quiet([
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", "-f", "lavfi", "-i",
        "sine=frequency=440:beep_factor=4:sample_rate=48000", "-t", str(seconds),
        "-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-b:v", str(bitrate),
        "-minrate", str(bitrate), "-maxrate", str(bitrate), "-bufsize", str(bitrate // 2),
        "-g", "50", "-c:a", "aac", "-b:a", "128k",
        "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod",
        "-var_stream_map", "a:0,agroup:aud,name:aud v:0,agroup:aud,name:video",
        "-master_pl_name", "master.m3u8",
        "-hls_segment_filename", os.path.join(out, "%v", "seg%05d.ts"),
        os.path.join(out, "%v", "index.m3u8")])
    open(stamp, "w").close()
    return out


def peak_anon(pid, run):
    """run() while sampling the process's private memory (RssAnon) every 10 ms; its result
    with "anon_kib", the highest sample."""
    peak, done = [bench.proc_status_kib(pid, "RssAnon")], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], bench.proc_status_kib(pid, "RssAnon"))
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    try:
        res = run()
    finally:
        done.set()
        t.join()
    res["anon_kib"] = max(peak[0], bench.proc_status_kib(pid, "RssAnon"))
    return res


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--before", metavar="BINARY",
                    help="another build of the server, run in turn with --server (before and after)")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp/streamproxy-bench"))
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--bitrate", type=int, default=20_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--buffer-bytes", type=int, default=16 * MIB)
    ap.add_argument("--nice", type=int, default=19)
    ap.add_argument("--lock-wait", type=float, default=900)
    ap.add_argument("--perf", type=int, default=0, metavar="N",
                    help="after the timed runs, N more streams of the server under perf record "
                         "(call graphs; <work>/perf-separate-audio.data)")
    a = ap.parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    src = make_source(work, a.seconds, a.size, a.bitrate)
    nginx = bench.Nginx(work, bench.free_port())
    nginx.start()
    lock = bench.PortLock(a.lock_wait)
    master = f"http://127.0.0.1:{nginx.port}/separate-audio/master.m3u8"
    servers = [("streamproxy", a.server)] + ([("streamproxy before", a.before)] if a.before else [])
    results = {name: [] for name, _ in servers}
    results["ffmpeg"] = []
    if shutil.which("streamlink"):
        results["streamlink"] = []
    digests = {}

    def fresh_server(name, binary):
        server = bench.Server(binary, a.buffer_bytes, os.path.join(
            work, "logs", f"streamproxy-separate-audio-{name.replace(' ', '-')}.log"))
        server.start()
        # Untimed, also to load what the first stream loads: the output's digest,
        # to tell that a change left its bytes alone.
        sha1 = hashlib.sha1()
        got = bench.run_streamproxy(server, master, 600, sha1)["bytes"]
        digests.setdefault(name, (got, sha1.hexdigest()))
        return server

    try:
        for _ in range(a.runs):
            # A fresh server per run and contender, the builds in turn: a change in
            # the machine's load meets both alike.
            for name, binary in servers:
                server = fresh_server(name, binary)
                try:
                    results[name].append(peak_anon(
                        server.pid, lambda: bench.run_streamproxy(server, master, 600)))
                finally:
                    server.stop()
            results["ffmpeg"].append(bench.run_cli(
                ["ffmpeg", "-v", "error", "-nostdin", "-i", master, "-map", "0:v", "-map", "0:a",
                 "-c", "copy", "-f", "mpegts", "-"], 600, a.nice))
            if "streamlink" in results:
                results["streamlink"].append(bench.run_cli(
                    ["streamlink", "--stdout", "hls://" + master, "best"], 600, a.nice))
        if a.perf:
            path = os.path.join(work, "perf-separate-audio.data")
            server = fresh_server(*servers[0])
            try:
                rec = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "--call-graph",
                                        "dwarf,16384", "-p", str(server.pid), "-o", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                for _ in range(a.perf):
                    bench.run_streamproxy(server, master, 600)
                rec.send_signal(signal.SIGINT)
                rec.wait(timeout=120)
            finally:
                server.stop()
            bench.log(f"profile in {path}")
    finally:
        lock.release()
        nginx.stop()

    print(f"Separate audio: {a.seconds} s {a.size} MPEG-2 at {a.bitrate / 1e6:g} Mbit/s with an "
          f"AAC rendition, {a.runs} runs, maximal buffer {a.buffer_bytes // MIB} MiB; medians")
    print()
    for name, (got, digest) in digests.items():
        print(f"- output of {name}: {got} bytes, sha1 {digest}")
    print()
    print("| contender | MiB out | wall s | CPU s | CPU s/GiB | first byte ms | peak RSS MiB "
          "| peak RssAnon MiB | ok |")
    print("|---|---|---|---|---|---|---|---|---|")
    med = {}
    for name, runs in results.items():
        def m(key, f=lambda v: v):
            vals = [f(r[key]) for r in runs if r.get(key) is not None]
            return statistics.median(vals) if vals else float("nan")
        per_gib = statistics.median([r["cpu"] / (r["bytes"] / (1 << 30)) for r in runs
                                     if r["bytes"]]) if any(r["bytes"] for r in runs) else float("nan")
        med[name] = {"cpu_gib": per_gib, "ttfb": m("ttfb") * 1000, "rss": m("rss_kib") / 1024,
                     "anon": m("anon_kib") / 1024}
        anon = f"{med[name]['anon']:.1f}" if name.startswith("streamproxy") else "-"
        print(f"| {name} | {m('bytes') / MIB:.1f} | {m('wall'):.2f} | {m('cpu'):.2f} | "
              f"{per_gib:.2f} | {med[name]['ttfb']:.0f} | {med[name]['rss']:.1f} | {anon} | "
              f"{sum(1 for r in runs if r['ok'])}/{len(runs)} |")
    sp, ff = med["streamproxy"], med["ffmpeg"]
    print()
    print(f"- CPU per GiB: streamproxy/ffmpeg = {sp['cpu_gib'] / ff['cpu_gib']:.2f} (target <= 0.8)")
    if "streamproxy before" in med:
        bf = med["streamproxy before"]
        print(f"- before: CPU per GiB {bf['cpu_gib'] / ff['cpu_gib']:.2f} x ffmpeg's, peak RssAnon "
              f"{bf['anon']:.1f} MiB; after/before CPU per GiB {sp['cpu_gib'] / bf['cpu_gib']:.2f}")
    print(f"- first byte: streamproxy {sp['ttfb']:.0f} ms, ffmpeg {ff['ttfb']:.0f} ms "
          f"(target: not later)")
    print(f"- peak private memory (RssAnon): {sp['anon']:.1f} MiB (target <= 40 MiB with a 16 MiB "
          f"buffer); peak RSS, the mapped libraries included: {sp['rss']:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
