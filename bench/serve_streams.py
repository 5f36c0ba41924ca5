#!/usr/bin/env python3
"""svctl serve with many browsers and one stalled: how fast every stream
gets its events, what the server holds, and whether the stalled one costs
the others anything.

  bench/serve_streams.py BUILD_DIR [--streams 100] [--rate 200] [--seconds 10]

Starts its own mosquitto on a free loopback port, svctl serve, one sample
agent, N event streams that read and one that never reads; then sends the
agent's auto-report topic --rate reports of about 1 KB a second for
--seconds (mosquitto_pub -l), and measures the time from svctl's receipt
(the event's "time") to each stream's read, on every 20th report.  Every
process it starts, it ends.
"""
import argparse
import json
import os
import re
import selectors
import subprocess
import sys
import tempfile
import time

from serve_harness import open_stream, reap, start_broker, start_serve


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(parts[11]) + int(parts[12])) / ticks
    return {"rss_mib": int(fields["VmRSS"].split()[0]) / 1024, "threads": int(fields["Threads"]), "cpu_s": cpu}


class Stream:
    """One /api/events reader over a raw socket; decodes the chunked body."""

    def __init__(self, port, token):
        self.sock = open_stream(port, token)
        self.sock.setblocking(False)
        self.raw = b""
        self.text = b""
        self.head = None
        self.events = 0
        self.dropped = 0
        self.snapshot_at = None
        self.latencies = []
        self.closed = False

    def read(self, now, sample):
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        if not data:
            self.closed = True
            return
        self.raw += data
        if self.head is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head = self.raw[:end]
            self.raw = self.raw[end + 4:]
        while True:
            line = self.raw.find(b"\r\n")
            if line < 0:
                break
            size = int(self.raw[:line], 16)
            if len(self.raw) < line + 2 + size + 2:
                break
            self.text += self.raw[line + 2:line + 2 + size]
            self.raw = self.raw[line + 2 + size + 2:]
        while True:
            end = self.text.find(b"\n\n")
            if end < 0:
                break
            block, self.text = self.text[:end], self.text[end + 2:]
            if block.startswith(b"event: snapshot"):
                self.snapshot_at = now
            elif block.startswith(b"event: dropped"):
                self.dropped += json.loads(block.split(b"data: ", 1)[1])["dropped"]
            elif block.startswith(b"data: "):
                self.events += 1
                if self.events % sample:
                    continue
                e = json.loads(block[6:])
                if e["event"] == 5:
                    t = time.mktime(time.strptime(e["time"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
                    t += int(e["time"][20:23]) / 1000
                    self.latencies.append(now - t)


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    svctl = os.path.join(args.build, "tools/svctl/svctl")
    agent_bin = os.path.join(args.build, "tools/sv-agent/sv-agent")
    work = tempfile.mkdtemp(prefix="serve-bench-")
    procs = []
    try:
        port = start_broker(work, procs)
        broker = f"127.0.0.1:{port}"

        serve, hport, token = start_serve([svctl, "serve", "--broker", broker, "--listen", "127.0.0.1:0", "-q"],
                                          work, procs)
        procs.append(subprocess.Popen([agent_bin, "--dev", "bench-1", "--name", "bench", "--broker", broker,
                                       "--heartbeat", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        idle = proc_status(serve.pid)

        t0 = time.time()
        streams = [Stream(hport, token) for _ in range(args.streams)]
        stalled = open_stream(hport, token)
        sel = selectors.DefaultSelector()
        for s in streams:
            sel.register(s.sock, selectors.EVENT_READ, s)

        def pump(until, limit=60.0):
            deadline = time.time() + limit
            while not until() and time.time() < deadline:
                for key, _ in sel.select(0.2):
                    key.data.read(time.time(), 20)
            return until()

        pump(lambda: all(s.snapshot_at for s in streams))
        opened = max(s.snapshot_at for s in streams) - t0
        # The agent is ready once a stream has seen it (event 2 or the list).
        pump(lambda: all(s.events >= 1 for s in streams))
        held = proc_status(serve.pid)

        report = json.dumps({"quilCommData": {"commCmd": 2055, "devID": "bench-1", "hostname": "bench",
                                              "readings": {"x": 1.5}, "pad": "p" * 900}})
        before = [s.events for s in streams]
        cpu0 = proc_status(serve.pid)["cpu_s"]
        t1 = time.time()
        pub = subprocess.Popen(["mosquitto_pub", "-p", str(port), "-t", "/korrit/admin/bench-1/deviceinfo", "-l"],
                               stdin=subprocess.PIPE, text=True)
        total = int(args.rate * args.seconds)
        sent = 0
        while sent < total:
            due = min(total, int((time.time() - t1) * args.rate) + 1)
            if due > sent:
                pub.stdin.write((report + "\n") * (due - sent))
                pub.stdin.flush()
                sent = due
            pump(lambda: False, limit=0.01)
        pub.stdin.close()
        pub.wait(60)
        pump(lambda: all(s.events - b >= total for s, b in zip(streams, before)), limit=60)
        t2 = time.time()
        busy = proc_status(serve.pid)
        got = [s.events - b for s, b in zip(streams, before)]
        lat = [x for s in streams for x in s.latencies]
        dropped = sum(s.dropped for s in streams)

        # The stalled stream: what it holds in the kernel, then what it was
        # told once it reads.
        stalled.setblocking(False)
        pending = b""
        closed = False
        deadline = time.time() + 2
        while time.time() < deadline and not closed:
            try:
                chunk = stalled.recv(1 << 20)
                if not chunk:
                    closed = True
                pending += chunk
            except BlockingIOError:
                time.sleep(0.05)
        told = re.findall(rb'"dropped":(\d+)', pending)

        print(f"streams: {args.streams} reading + 1 never reading; {total} reports of {len(report)} bytes, "
              f"{args.rate}/s for {args.seconds:g} s")
        print(f"all {args.streams} streams had their first message {opened * 1000:.1f} ms after the first connect")
        print(f"svctl idle: {idle['rss_mib']:.1f} MiB, {idle['threads']} threads; "
              f"with the streams: {held['rss_mib']:.1f} MiB, {held['threads']} threads; "
              f"after the flood: {busy['rss_mib']:.1f} MiB")
        print(f"{t2 - t1:.2f} s until every reading stream had all of it "
              f"({total * args.streams / (t2 - t1):.0f} deliveries/s), svctl cpu {busy['cpu_s'] - cpu0:.2f} s")
        print(f"reading streams: min {min(got)}, max {max(got)} reports each; dropped {dropped}")
        print(f"latency receipt -> stream read: p50 {pct(lat, 50) * 1000:.1f} ms, p99 {pct(lat, 99) * 1000:.1f} ms, "
              f"max {max(lat) * 1000:.1f} ms (clock has ms steps)")
        print(f"stalled stream: {len(pending)} bytes were waiting for it; told of "
              f"{sum(int(x) for x in told)} dropped; {'closed by svctl' if closed else 'still open'}")
    finally:
        reap(procs, work)


if __name__ == "__main__":
    sys.exit(main())
