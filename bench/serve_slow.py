#!/usr/bin/env python3
"""svctl serve under connections that send their request a byte at a time:
how long a request with the token waits while they are open.

  bench/serve_slow.py BUILD_DIR [--slow 300] [--streams 0] [--seconds 30]
                      [--interval 0.5] [--timeout 8] [--per-address 10]
                      [--svctl PATH]

Starts its own mosquitto on a free loopback port and svctl serve; opens
--streams event streams that read, then --slow connections that each send a
request head one byte every 3 s, --per-address of them from each of
127.0.1.x (every one that serve ends is opened again, so as many stay
open); then for --seconds asks GET /api/services with the token from
127.0.0.1 every --interval, giving up after --timeout, and prints each
answer's latency (or that none came).  --svctl runs another build's svctl.
Every process it starts, it ends.
"""
import argparse
import os
import selectors
import socket
import sys
import tempfile
import threading
import time

from serve_harness import open_stream, reap, request, start_broker, start_serve, wait


def probe(port, token, timeout):
    """Seconds until the whole answer came, or None."""
    t0 = time.time()
    try:
        if request(port, token, "/api/services", timeout).startswith(b"HTTP/1.1 200"):
            return time.time() - t0
    except OSError:
        pass
    return None


class Slow:
    def __init__(self, port, source):
        self.port, self.source = port, source
        self.open()

    def open(self):
        self.sock = socket.socket()
        self.sock.bind((self.source, 0))
        self.sock.connect(("127.0.0.1", self.port))
        self.sock.sendall(b"GET /api/services HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        self.sock.setblocking(False)
        self.last = time.time()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--slow", type=int, default=300)
    ap.add_argument("--streams", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--interval", type=float, default=0.5)
    ap.add_argument("--timeout", type=float, default=8)
    ap.add_argument("--per-address", type=int, default=10)
    ap.add_argument("--svctl")
    args = ap.parse_args()
    svctl = args.svctl or os.path.join(os.path.abspath(args.build), "tools/svctl/svctl")
    work = tempfile.mkdtemp(prefix="serve-slow-")
    procs = []
    slow = []
    streams = []
    try:
        port = start_broker(work, procs)
        _, hport, token = start_serve([svctl, "serve", "--broker", f"127.0.0.1:{port}", "--listen", "127.0.0.1:0",
                                       "-q"], work, procs)
        wait(lambda: probe(hport, token, 2) is not None, "svctl serve")

        for _ in range(args.streams):
            s = open_stream(hport, token)
            s.setblocking(False)
            streams.append(s)
        for i in range(args.slow):
            slow.append(Slow(hport, f"127.0.1.{1 + i // args.per_address}"))

        stop = threading.Event()
        ended = [0]

        def trickle():
            sel = selectors.DefaultSelector()
            for c in slow:
                sel.register(c.sock, selectors.EVENT_READ, c)
            for s in streams:
                sel.register(s, selectors.EVENT_READ, None)
            while not stop.is_set():
                for key, _ in sel.select(0.1):
                    c = key.data
                    try:
                        data = key.fileobj.recv(1 << 16)
                    except OSError:
                        data = b""
                    if c is None or data:
                        continue
                    sel.unregister(c.sock)
                    c.sock.close()
                    ended[0] += 1
                    c.open()
                    sel.register(c.sock, selectors.EVENT_READ, c)
                now = time.time()
                for c in slow:
                    if now - c.last >= 3:
                        try:
                            c.sock.send(b"x")
                        except OSError:
                            pass
                        c.last = now

        t = threading.Thread(target=trickle)
        t.start()
        start = time.time()
        results = []
        while time.time() - start < args.seconds:
            at = time.time() - start
            lat = probe(hport, token, args.timeout)
            results.append((at, lat))
            time.sleep(max(0.0, args.interval - (time.time() - start - at)))
        stop.set()
        t.join()

        answered = [lat for _, lat in results if lat is not None]
        print(f"{args.slow} slow connections ({args.per_address} per address), {args.streams} streams, "
              f"{args.seconds:g} s, a probe every {args.interval:g} s with a {args.timeout:g} s limit")
        for at, lat in results[:: max(1, len(results) // 8)]:
            print(f"  t={at:5.1f} s: " + (f"answered in {lat * 1000:.1f} ms" if lat is not None
                                           else f"no answer within {args.timeout:g} s"))
        if answered:
            answered.sort()
            print(f"answered {len(answered)} of {len(results)}; median {answered[len(answered) // 2] * 1000:.1f} ms, "
                  f"max {answered[-1] * 1000:.1f} ms; over 1 s: {sum(1 for x in answered if x > 1)}")
        else:
            print(f"answered 0 of {len(results)}")
        print(f"slow connections ended by serve (and opened again): {ended[0]}")
    finally:
        for c in slow:
            c.sock.close()
        for s in streams:
            s.close()
        reap(procs, work)


if __name__ == "__main__":
    sys.exit(main())
