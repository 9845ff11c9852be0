#!/usr/bin/env python3
"""A long VOD whose sound is an audio rendition of its own, through streamproxy (which remuxes
picture and sound into one MPEG-TS stream) beside `ffmpeg -i <master> -map 0:v -map 0:a -c copy
-f mpegts` and streamlink, on loopback content served by nginx. Uses bench.py's helpers.

    bench/separate_audio.py --server build-bench/streamproxy [--seconds 120] [--runs 3]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

MIB = bench.MIB


def make_source(root, seconds, size, bitrate):
    """ffmpeg's HLS muxer: a video variant and an AAC rendition with playlists of their own."""
    out = os.path.join(root, "separate-audio")
    stamp = os.path.join(out, f"made-{seconds}-{size}-{bitrate}")
    if os.path.exists(stamp):
        return out
    subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
    bench.log(f"generating separate-audio: {seconds}s {size} at {bitrate / 1e6:g} Mbit/s")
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


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp/streamproxy-bench"))
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--bitrate", type=int, default=20_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--buffer-bytes", type=int, default=16 * MIB)
    ap.add_argument("--nice", type=int, default=19)
    ap.add_argument("--lock-wait", type=float, default=900)
    a = ap.parse_args(argv)
    work = os.path.abspath(a.work)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    src = make_source(work, a.seconds, a.size, a.bitrate)
    nginx = bench.Nginx(work, bench.free_port())
    nginx.start()
    lock = bench.PortLock(a.lock_wait)
    server = bench.Server(a.server, a.buffer_bytes, os.path.join(work, "logs",
                                                                  "streamproxy-separate-audio.log"))
    master = f"http://127.0.0.1:{nginx.port}/separate-audio/master.m3u8"
    results = {"streamproxy": [], "ffmpeg": [], "streamlink": []}
    try:
        server.start()
        for _ in range(a.runs):
            results["streamproxy"].append(bench.run_streamproxy(server, master, 600))
            results["ffmpeg"].append(bench.run_cli(
                ["ffmpeg", "-v", "error", "-nostdin", "-i", master, "-map", "0:v", "-map", "0:a",
                 "-c", "copy", "-f", "mpegts", "-"], 600, a.nice))
            results["streamlink"].append(bench.run_cli(
                ["streamlink", "--stdout", "hls://" + master, "best"], 600, a.nice))
    finally:
        server.stop()
        lock.release()
        nginx.stop()

    print(f"Separate audio: {a.seconds} s {a.size} MPEG-2 at {a.bitrate / 1e6:g} Mbit/s with an "
          f"AAC rendition, {a.runs} runs, maximal buffer {a.buffer_bytes // MIB} MiB; medians")
    print()
    print("| contender | MiB out | wall s | CPU s | CPU s/GiB | first byte ms | peak RSS MiB | ok |")
    print("|---|---|---|---|---|---|---|---|")
    med = {}
    for name, runs in results.items():
        def m(key, f=lambda v: v):
            vals = [f(r[key]) for r in runs if r.get(key) is not None]
            return statistics.median(vals) if vals else float("nan")
        per_gib = statistics.median([r["cpu"] / (r["bytes"] / (1 << 30)) for r in runs
                                     if r["bytes"]]) if any(r["bytes"] for r in runs) else float("nan")
        med[name] = {"cpu_gib": per_gib, "ttfb": m("ttfb") * 1000, "rss": m("rss_kib") / 1024}
        print(f"| {name} | {m('bytes') / MIB:.1f} | {m('wall'):.2f} | {m('cpu'):.2f} | "
              f"{per_gib:.2f} | {med[name]['ttfb']:.0f} | {med[name]['rss']:.1f} | "
              f"{sum(1 for r in runs if r['ok'])}/{len(runs)} |")
    sp, ff = med["streamproxy"], med["ffmpeg"]
    print()
    print(f"- CPU per GiB: streamproxy/ffmpeg = {sp['cpu_gib'] / ff['cpu_gib']:.2f} (target <= 0.5)")
    print(f"- first byte: streamproxy {sp['ttfb']:.0f} ms, ffmpeg {ff['ttfb']:.0f} ms "
          f"(target: not later)")
    print(f"- peak RSS: {sp['rss']:.1f} MiB against buffer + 16 MiB = "
          f"{a.buffer_bytes / MIB + 16:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
