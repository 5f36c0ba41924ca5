#!/usr/bin/env python3
"""svctl serve's memory with many services sending long capabilities.

  bench/serve_capabilities.py BUILD_DIR [--services 1000]
                              [--bytes 4190208] [--streams 4]
                              [--library-bound N] [--svctl PATH]

Starts its own mosquitto on a free loopback port and svctl serve; plays
--services agents with mosquitto_pub/mosquitto_sub (each announces itself,
waits for serve's capability request and answers with a capability of
--bytes, just under the library's 4 MiB message bound by default), while
--streams event streams read; then one more agent with a short capability,
whose readiness says every capability before it has been dealt with.  Asks
/api/services a few times and prints svctl's peak and final RSS, how many
services are ready and what the list kept.

Without --library-bound, serve runs with --broker, so the library under it
takes svctl's own bound on the capabilities it keeps.  With it, serve runs
with an INI file of the bench's, whose MaxCapabilityBytes is N (0: none,
every capability kept whole).  The library keeps whole the capabilities it
took, so the RSS is also given less those bytes.  --svctl runs another
build's svctl.  Every process it starts, it ends.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from serve_harness import open_stream, reap, request, start_broker, start_serve, wait


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def get(port, token, path):
    return request(port, token, path, 60).partition(b"\r\n\r\n")[2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--services", type=int, default=1000)
    ap.add_argument("--bytes", type=int, default=4 * 1024 * 1024 - 4096)
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("--library-bound", type=int)
    ap.add_argument("--svctl")
    args = ap.parse_args()
    svctl = args.svctl or os.path.join(os.path.abspath(args.build), "tools/svctl/svctl")
    work = tempfile.mkdtemp(prefix="serve-caps-")
    procs = []
    streams = []
    try:
        port = start_broker(work, procs)
        command = [svctl, "serve", "--listen", "127.0.0.1:0", "-q"]
        env = dict(os.environ)
        env.pop("DRAVINET_CONFIG", None)
        if args.library_bound is None:
            command += ["--broker", f"127.0.0.1:{port}"]
        else:
            with open(os.path.join(work, "DravinetConfig.ini"), "w") as f:
                f.write(f"[MQTT_Broker]\nIP=127.0.0.1\nPort={port}\nMaxCapabilityBytes={args.library_bound}\n")
        serve, hport, token = start_serve(command, work, procs, env)
        wait(lambda: b'"connected"' in get(hport, token, "/api/services"), "svctl serve's broker")

        requests = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-v", "-t", "/korrit/admin/+/agentcallbackreq"],
                                    stdout=subprocess.PIPE, text=True)
        procs.append(requests)
        asked = set()
        lock = threading.Lock()

        def read_requests():
            for line in requests.stdout:
                dev = line.split("/")[3] if line.count("/") >= 4 else ""
                with lock:
                    asked.add(dev)

        threading.Thread(target=read_requests, daemon=True).start()
        time.sleep(0.5)  # mosquitto_sub has no "subscribed" signal of its own
        for _ in range(args.streams):
            s = open_stream(hport, token)
            s.setblocking(False)
            streams.append(s)

        capfile = os.path.join(work, "capability.json")
        pad = args.bytes - len('{"quilCommData":{"infoSpec":{"pad":""}}}')
        with open(capfile, "w") as f:
            f.write('{"quilCommData":{"infoSpec":{"pad":"' + "c" * pad + '"}}}')

        peak = [0.0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_mib(serve.pid))
                for s in streams:
                    try:
                        while s.recv(1 << 20):
                            pass
                    except (BlockingIOError, OSError):
                        pass
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        t0 = time.time()
        pub = ["mosquitto_pub", "-p", str(port), "-t"]
        batch = 16
        def play(devs, capability):
            for p in [subprocess.Popen(pub + [f"/korrit/admin/{d}/agentinfoack", "-m",
                                              json.dumps({"quilCommData": {"type": "Service", "hostname": d,
                                                                           "status": 1}})])
                      for d in devs]:
                p.wait()
            wait(lambda: all(d in asked for d in devs), "capability requests")
            for p in [subprocess.Popen(pub + [f"/korrit/admin/{d}/agentactionreq"] + capability) for d in devs]:
                p.wait()

        for first in range(0, args.services, batch):
            play([f"caps-{i}" for i in range(first, min(args.services, first + batch))], ["-f", capfile])
        # Its messages come after every other's, so it is ready once they
        # have all been dealt with (it fits in what a bound leaves).
        play(["caps-last"], ["-m", '{"quilCommData":{"infoSpec":{}}}'])

        def last_ready():
            doc = json.loads(get(hport, token, "/api/services"))
            return any(s["name"] == "caps-last" and s["ready"] for s in doc["services"])

        wait(last_ready, "the last service ready", limit=600, every=1.0)
        t1 = time.time()
        for _ in range(3):
            body = get(hport, token, "/api/services")
        stop.set()
        watcher.join()
        doc = json.loads(body)
        services = [s for s in doc["services"] if s["name"] != "caps-last"]
        kept = sum(len(s["capability"] or "") for s in services)
        left = sum(s.get("capabilityLeftOut") or 0 for s in services)
        ready = sum(1 for s in services if s["ready"])
        final = rss_mib(serve.pid)
        library = ready * args.bytes / (1 << 20)
        bound = ("svctl's own (--broker)" if args.library_bound is None
                 else f"MaxCapabilityBytes={args.library_bound} in the INI")
        print(f"{args.services} services of {args.bytes} bytes each, {args.streams} streams reading, "
              f"library bound {bound}")
        print(f"{ready} ready, {len(services) - ready} listed without a capability; "
              f"all dealt with after {t1 - t0:.1f} s")
        print(f"svctl RSS: peak {peak[0]:.0f} MiB, at the end {final:.0f} MiB; less the {library:.0f} MiB "
              f"the library holds: peak {peak[0] - library:.0f} MiB, end {final - library:.0f} MiB")
        print(f"/api/services: {len(body) / (1 << 20):.1f} MiB; capabilities kept {kept / (1 << 20):.1f} MiB, "
              f"left out {left / (1 << 20):.0f} MiB")
    finally:
        for s in streams:
            s.close()
        reap(procs, work)


if __name__ == "__main__":
    sys.exit(main())
