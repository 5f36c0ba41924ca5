#!/usr/bin/python3
"""The fleet benchmark: A agents (sv-fleet-swarm processes) and H hosts on
the library (sv-fleet-host, one process each) on a private mosquitto, with a
counting subscriber (sv-fleet-count).  Hosts start one at a time; each start
is measured until every host lists every service and the fleet is quiet
again (no message but heartbeats for --quiet seconds).  Then the broker is
killed (SIGKILL) and restarted on its port --kills times, each measured the
same way.

  fleet.py --bin BUILD_DIR [--agents A] [--hosts H] [--heartbeat S]
           [--spread MS] [--per-swarm N] [--kills K] [--quiet S]
           [--timeout S] [--smoke]

Per start and per kill it prints one row: the messages of each kind on the
wire (announcements and capability replies from the agents, capability
requests and reconnect responses from the hosts; each host receives every
agent message, so "MB/host" is what reached each one), time until quiet,
time until every host listed every service, the CPU the hosts, the swarm
and the broker spent in the window, the broker's busiest second, and the
largest RSS.  --spread writes CapabilityRequestSpread=MS into the hosts'
INI.  --smoke is a small case (2 hosts, 200 agents, 2 s heartbeats, one
kill) that fails when a host does not list every service in time.

Every wait is bounded; every process started here is ended here by PID.
"""

import argparse
import ctypes
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(b")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def child_setup():
    """In each child before exec: the descriptor limit raised to the hard
    one, and death with the driver, so that a driver killed by a timeout
    leaves nothing behind."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Child:
    """A process whose stdout is a stream of "NAME key=value ..." lines; the
    latest one is kept, parsed."""

    def __init__(self, argv, cwd=None, log=None):
        self.err = open(log, "ab") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, preexec_fn=child_setup)
        self.status = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            parts = line.decode(errors="replace").split()
            # The library's own lines go to the host's stdout too.
            if not parts or parts[0] not in ("host", "swarm", "count") or not parts[1:2] or not parts[1].startswith("t="):
                continue
            status = {}
            for part in parts[1:]:
                key, _, value = part.partition("=")
                try:
                    status[key] = int(value)
                except ValueError:
                    pass
            self.status = status

    def get(self, key):
        return self.status.get(key, 0)

    def end(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        if self.err is not subprocess.DEVNULL:
            self.err.close()


class Fleet:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="sv-fleet-")
        self.port = 0
        self.broker = None
        self.count = None
        self.swarms = []
        self.hosts = []
        self.tag = f"f{os.getpid()}"
        self.rows = []

    # --- the parts --------------------------------------------------------

    def start_broker(self):
        """Starts mosquitto on self.port, or on a free port the first time.
        A port taken by another process in the meantime makes it exit: the
        first start then tries another port, a restart the same one again."""
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        conf = os.path.join(self.work, "mosquitto.conf")
        first = not self.port
        for _ in range(5):
            if first:
                self.port = free_port()
            with open(conf, "w") as f:
                # No cap on the queue of a subscriber that falls behind during
                # a storm: the storm is what is measured.
                f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 0\nmax_connections -1\n")
            log = open(os.path.join(self.work, "mosquitto.log"), "ab")
            self.broker = subprocess.Popen([mosquitto, "-c", conf], stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, preexec_fn=child_setup)
            log.close()
            deadline = time.monotonic() + 10
            while self.broker.poll() is None and time.monotonic() < deadline:
                if port_open(self.port) and self.broker.poll() is None:
                    return
                time.sleep(0.1)
            if self.broker.poll() is None:
                self.broker.kill()
            self.broker.wait()
            time.sleep(0.5)
        raise Failed("mosquitto did not listen")

    def start(self):
        a = self.args
        self.start_broker()
        broker = f"127.0.0.1:{self.port}"
        self.count = Child([self.bin("sv-fleet-count"), "--broker", broker],
                           log=os.path.join(self.work, "count.err"))
        self.wait(20, lambda: self.count.get("subscribed") == 1, "the counting subscriber did not subscribe")
        first = 0
        while first < a.agents:
            n = min(a.per_swarm, a.agents - first)
            self.swarms.append(Child([self.bin("sv-fleet-swarm"), "--agents", str(n), "--first", str(first),
                                      "--prefix", self.tag, "--broker", broker, "--heartbeat", str(a.heartbeat)],
                                     log=os.path.join(self.work, f"swarm{len(self.swarms)}.err")))
            first += n
        self.wait(max(60, a.agents / 100), lambda: self.swarm_sum("announced") == a.agents,
                  "the agents did not all announce")

    def add_host(self):
        a = self.args
        home = os.path.join(self.work, f"host{len(self.hosts) + 1}")
        os.makedirs(home)
        with open(os.path.join(home, "DravinetConfig.ini"), "w") as f:
            f.write(f"[MQTT_Broker]\nIP=127.0.0.1\nPort={self.port}\n")
            if a.spread:
                f.write(f"CapabilityRequestSpread={a.spread}\n")
        self.hosts.append(Child([self.bin("sv-fleet-host")], cwd=home, log=os.path.join(home, "host.err")))

    def bin(self, name):
        for sub in ("bench/fleet", "."):
            path = os.path.abspath(os.path.join(self.args.bin, sub, name))
            if os.access(path, os.X_OK):
                return path
        raise Failed(f"no {name} under {self.args.bin}")

    def swarm_sum(self, key):
        return sum(s.get(key) for s in self.swarms)

    @staticmethod
    def wait(seconds, condition, failure):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() >= deadline:
                raise Failed(failure)
            time.sleep(0.1)

    def end(self):
        for child in self.hosts + self.swarms + ([self.count] if self.count else []):
            child.end()
        if self.broker and self.broker.poll() is None:
            self.broker.terminate()
            try:
                self.broker.wait(10)
            except subprocess.TimeoutExpired:
                self.broker.kill()
                self.broker.wait()
        if os.environ.get("SV_FLEET_KEEP"):
            print(f"fleet: kept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    # --- one measured window ------------------------------------------------

    def snapshot(self):
        c = self.count.status
        return {
            "wire": dict(c),
            "hosts_cpu": sum(cpu_seconds(h.proc.pid) for h in self.hosts),
            "swarm_cpu": sum(cpu_seconds(s.proc.pid) for s in self.swarms),
            "broker_cpu": cpu_seconds(self.broker.pid),
            "broker_pid": self.broker.pid,
            "ev0": [h.get("ev0") for h in self.hosts],
            "ev2": sum(h.get("ev2") for h in self.hosts),
            "ev4": sum(h.get("ev4") for h in self.hosts),
        }

    def all_listed(self, losses_before):
        """Every host lists every service, and each that lost the broker
        since the window began (event 0) does so on its new connection."""
        if losses_before is not None:
            if any(h.get("ev0") <= n for h, n in zip(self.hosts, losses_before)):
                return False
        return all(h.get("connected") == 1 and h.get("services") == self.args.agents for h in self.hosts)

    def measure(self, label, action, loss=False):
        a = self.args
        before = self.snapshot()
        broker_before = before["broker_cpu"]
        began = time.monotonic()
        action()
        listed_at = None
        peak = 0.0  # the broker's busiest second, in cores
        samples = [(began, broker_before)]  # (time, broker CPU) of the last second
        max_host_rss = max_broker_rss = 0.0
        while True:
            now = time.monotonic()
            if listed_at is None and self.hosts and self.all_listed(before["ev0"] if loss else None):
                listed_at = now
            last_busy = self.count.get("last_busy") / 1000.0
            if listed_at is not None and now - max(last_busy, began) >= a.quiet:
                break
            if now - began > a.timeout:
                break
            time.sleep(0.2)
            b = cpu_seconds(self.broker.pid)
            if b < samples[-1][1]:
                samples = []  # the restarted broker
            samples.append((time.monotonic(), b))
            while len(samples) > 2 and samples[-1][0] - samples[1][0] >= 1.0:
                samples.pop(0)
            span = samples[-1][0] - samples[0][0]
            if span >= 0.9:
                peak = max(peak, (samples[-1][1] - samples[0][1]) / span)
            max_host_rss = max([max_host_rss] + [rss_mib(h.proc.pid) for h in self.hosts])
            max_broker_rss = max(max_broker_rss, rss_mib(self.broker.pid))
        after = self.snapshot()
        last_busy = self.count.get("last_busy") / 1000.0
        quiet = now - max(last_busy, began) >= a.quiet
        wire = {k: after["wire"].get(k, 0) - before["wire"].get(k, 0) for k in after["wire"]}
        agent_bytes = sum(wire.get(f"{k}_bytes", 0) for k in ("announce", "heartbeat", "cap_reply", "reply", "will"))
        row = {
            "label": label,
            "announce": wire.get("announce", 0),
            "cap_request": wire.get("cap_request", 0),
            "reconnect": wire.get("reconnect", 0),
            "cap_reply": wire.get("cap_reply", 0),
            "heartbeat": wire.get("heartbeat", 0),
            "mb_per_host": agent_bytes / 1e6,
            "quiet_s": (max(last_busy, began) - began) if quiet else None,
            "listed_s": (listed_at - began) if listed_at else None,
            "host_events": after["ev2"] + after["ev4"] - before["ev2"] - before["ev4"],
            "hosts_cpu": after["hosts_cpu"] - before["hosts_cpu"],
            "swarm_cpu": after["swarm_cpu"] - before["swarm_cpu"],
            # A restarted broker is a new process: its whole CPU is the window's.
            "broker_cpu": after["broker_cpu"] - (broker_before if after["broker_pid"] == before["broker_pid"] else 0),
            "broker_peak": peak * 100,
            "host_rss": max_host_rss,
            "broker_rss": max_broker_rss,
        }
        self.rows.append(row)
        self.print_row(row)
        return row

    def kill_broker(self):
        self.broker.kill()
        self.broker.wait()
        self.start_broker()

    # --- the report -------------------------------------------------------

    HEADER = ("event", "announce", "cap req", "125", "cap reply", "heartbeat", "MB/host", "quiet s", "listed s",
              "host ev 2+4", "hosts CPU s", "swarm CPU s", "broker CPU s", "broker peak %", "host RSS MiB",
              "broker RSS MiB")

    def print_header(self):
        print("| " + " | ".join(self.HEADER) + " |")
        print("|" + "---|" * len(self.HEADER), flush=True)

    @staticmethod
    def print_row(r):
        def s(v):
            return "not within the timeout" if v is None else f"{v:.1f}"
        cells = [r["label"], r["announce"], r["cap_request"], r["reconnect"], r["cap_reply"], r["heartbeat"],
                 f"{r['mb_per_host']:.1f}", s(r["quiet_s"]), s(r["listed_s"]), r["host_events"],
                 f"{r['hosts_cpu']:.1f}", f"{r['swarm_cpu']:.1f}", f"{r['broker_cpu']:.1f}",
                 f"{r['broker_peak']:.0f}", f"{r['host_rss']:.0f}", f"{r['broker_rss']:.0f}"]
        print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)


def main():
    p = argparse.ArgumentParser(prog="fleet.py")
    p.add_argument("--bin", required=True, help="the build directory")
    p.add_argument("--agents", type=int, default=5000)
    p.add_argument("--hosts", type=int, default=6)
    p.add_argument("--heartbeat", type=float, default=10.0)
    p.add_argument("--spread", type=int, default=0, help="CapabilityRequestSpread in ms (0: not written)")
    p.add_argument("--per-swarm", type=int, default=2500)
    p.add_argument("--kills", type=int, default=1)
    p.add_argument("--quiet", type=float, default=2.0)
    p.add_argument("--timeout", type=float, default=120.0)
    p.add_argument("--smoke", action="store_true")
    args = p.parse_args()
    if args.smoke:
        args.agents, args.hosts, args.heartbeat, args.kills, args.per_swarm = 200, 2, 2.0, 1, 200
        args.timeout = 60.0
    if args.agents < 1 or args.hosts < 1 or args.per_swarm < 1:
        p.error("--agents, --hosts and --per-swarm must be at least 1")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.agents + args.hosts + 64
    if hard < need:
        print(f"fleet: the descriptor limit is {hard}, the broker needs about {need} (ulimit -n)", file=sys.stderr)
        return 1

    fleet = Fleet(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cores = len(os.sched_getaffinity(0))  # what taskset leaves it
    print(f"fleet: {args.agents} agents in {-(-args.agents // args.per_swarm)} swarm processes, "
          f"heartbeat {args.heartbeat:g} s, up to {args.hosts} hosts, spread {args.spread} ms; "
          f"{cores} cores to run on, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    try:
        fleet.start()
        fleet.print_header()
        for h in range(1, args.hosts + 1):
            fleet.measure(f"start {h - 1} → {h}", fleet.add_host)
        for k in range(1, args.kills + 1):
            fleet.measure(f"broker kill {k}", fleet.kill_broker, loss=True)
        print(f"fleet: load at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
        late = [r["label"] for r in fleet.rows if r["listed_s"] is None or r["quiet_s"] is None]
        if late:
            raise Failed(f"not every host listed every service, quiet, within {args.timeout:g} s: {', '.join(late)}")
        short = [r["label"] for r in fleet.rows if r["label"].startswith("start") and r["cap_reply"] < args.agents]
        if short:
            raise Failed(f"fewer capability replies than agents: {', '.join(short)}")
    except Failed as failure:
        print(f"fleet: {failure}", file=sys.stderr)
        return 1
    finally:
        fleet.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
