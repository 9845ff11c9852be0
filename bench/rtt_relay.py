#!/usr/bin/env python3
"""A loopback TCP relay that adds round-trip time, as a distant server would.

    rtt_relay.py --to 127.0.0.1:8080 [--rtt 0.05]

Listens on a free loopback port (printed as "port N" once ready) and relays every connection
to the target. A new connection's first bytes reach the target one and a half round trips after
the connect (the handshake a real network would have taken, then the way there); every later
byte takes half a round trip each way. So a request on a new connection answers after two round
trips, one on a kept connection after one, and a TLS handshake costs one more. Byte order is
kept; nothing is dropped. This kernel has no netem, hence this relay.
"""
import argparse
import asyncio
import contextlib
import os
import signal
import sys


async def pipe(reader, writer, half_rtt, not_before):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        with contextlib.suppress(ConnectionError, OSError):
            await deliver_all()

    async def deliver_all():
        while True:
            at, data = await queue.get()
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 16)
            await queue.put((max(loop.time(), not_before) + half_rtt, data or None))
            if not data:
                break
    except (ConnectionError, OSError):
        await queue.put((0.0, None))
    await sender


async def relay(client_r, client_w, target, rtt):
    loop = asyncio.get_running_loop()
    set_up = loop.time() + rtt  # the handshake the network would take
    try:
        up_r, up_w = await asyncio.open_connection(*target)
    except OSError:
        client_w.close()
        return
    try:
        await asyncio.gather(pipe(client_r, up_w, rtt / 2, set_up),
                             pipe(up_r, client_w, rtt / 2, 0.0))
    except asyncio.CancelledError:
        pass
    finally:
        for w in (up_w, client_w):
            w.close()


async def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--to", required=True, help="host:port to relay to")
    ap.add_argument("--rtt", type=float, default=0.05, help="round-trip time in seconds")
    a = ap.parse_args(argv)
    host, port = a.to.rsplit(":", 1)
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, (host, int(port)), a.rtt), "127.0.0.1", 0)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    # Stopped by a signal at any moment: connections in flight do not matter then.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: os._exit(0))
    asyncio.run(main(sys.argv[1:]))
