#!/usr/bin/python3
"""The road of a service on one broker, for scripts/interop, which starts and
ends the brokers.

  road.py road --svctl S --agent A --host-dir D --broker HOST:PORT [-- AGENT OPTIONS...]
  road.py expiry --svctl S --agent A --host-dir D --broker HOST:PORT --node PID -- RESTART...

road: a host (svctl watch, and svctl's commands) in D, whose
DravinetConfig.ini names its broker, and two agents on --broker: list, cap,
start, action, stop, a leave on SIGTERM and a will on SIGKILL.

expiry: one agent on --broker, whose broker process --node is then killed
with its descendants, so that no will is published and only the host's
HeartbeatTimeout ends the service; then RESTART brings the broker back (it
runs until the end) and the service comes back.

Every wait is bounded; every process started here is ended here.  Exits 1
with the reason on stderr when a step fails.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import time

ACTION = '{"quilCommData":{"commCmd":525,"handlerName":"general","sensor":"temperature","value":60}}'


class Failed(Exception):
    pass


def descendants_first(pid):
    """pid and its descendants, deepest first (an Erlang node's VM is the
    child of its start script)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold anything; the parent's PID
        # is the second field after it.
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    order = []

    def walk(p):
        for child in children.get(p, []):
            walk(child)
        order.append(p)

    walk(pid)
    return order


class Road:
    def __init__(self, args):
        self.svctl = args.svctl
        self.agent = args.agent
        self.host_dir = args.host_dir
        self.broker = args.broker
        self.tag = f"{os.getpid()}-{random.randrange(32768)}"
        self.started = []  # (Popen, its log file)

    def spawn(self, log_name, argv, cwd=None, stderr_name=None):
        log = open(os.path.join(self.host_dir, log_name), "ab")
        err = log if stderr_name is None else open(os.path.join(self.host_dir, stderr_name), "ab")
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=err)
        self.started.append((proc, log, err))
        return proc

    def end(self, proc, timeout=15):
        """TERM to it and its descendants, then KILL to what is left of them
        after a bounded wait."""
        tree = descendants_first(proc.pid)
        for pid in tree:
            self.signal(pid, signal.SIGTERM)
        others = [pid for pid in tree if pid != proc.pid]
        deadline = time.monotonic() + timeout
        while proc.poll() is None or any(self.alive(pid) for pid in others):
            if time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        for pid in others:
            if self.alive(pid):
                self.signal(pid, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        self.forget(proc)

    def forget(self, proc):
        for entry in list(self.started):
            if entry[0] is proc:
                self.started.remove(entry)
                for f in {entry[1], entry[2]}:
                    f.close()

    def end_all(self):
        for proc, _, _ in reversed(list(self.started)):
            self.end(proc)

    @staticmethod
    def signal(pid, sig):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            return False
        return stat[stat.rindex(b")") + 2:][:1] != b"Z"

    def svctl_run(self, *argv, timeout=60):
        try:
            done = subprocess.run([self.svctl, "-q", *argv], cwd=self.host_dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"svctl {argv[0]} did not end within {timeout} s")
        if done.returncode != 0:
            raise Failed(f"svctl {argv[0]} failed (exit {done.returncode}): {done.stderr.decode(errors='replace').strip()}")
        return done.stdout.decode(errors="replace")

    def start_watch(self):
        watch = self.spawn("watch.log", [self.svctl, "watch"], cwd=self.host_dir, stderr_name="watch.err")
        self.watch_log = os.path.join(self.host_dir, "watch.log")
        self.wait_seen(30, "BROKER_CONNECTED", "the host did not connect")
        return watch

    def seen(self, pattern):
        with open(self.watch_log, "rb") as f:
            text = f.read().decode(errors="replace")
        return len(re.findall(pattern, text))

    def wait_seen(self, seconds, pattern, failure, count=1):
        deadline = time.monotonic() + seconds
        while self.seen(pattern) < count:
            if time.monotonic() >= deadline:
                raise Failed(failure)
            time.sleep(0.1)

    def start_agent(self, name, log_name, extra=()):
        return self.spawn(log_name, [self.agent, "--dev", f"dev-{name}", "--name", name, "--broker", self.broker,
                                     "--heartbeat", "2", *extra])

    def road(self, agent_options):
        alpha, beta = f"ia-{self.tag}", f"ib-{self.tag}"
        watch = self.start_watch()
        alpha_agent = self.start_agent(alpha, "alpha.log", agent_options)
        beta_agent = self.start_agent(beta, "beta.log", agent_options)
        self.wait_seen(60, rf"SERVICE_CONNECTED *{alpha} ", f"{alpha} did not appear")
        self.wait_seen(60, rf"SERVICE_CONNECTED *{beta} ", f"{beta} did not appear")
        print("  watch: both services connected", flush=True)

        out = self.svctl_run("list", "--wait", "20")
        if alpha not in out or beta not in out:
            raise Failed(f"svctl list lacks a service: {out}")
        print("  list: both services", flush=True)
        out = self.svctl_run("cap", alpha, "--raw", "--wait", "20")
        if '"infoSpec"' not in out:
            raise Failed("svctl cap gave no capability")
        print(f"  cap: {len(out.encode())} bytes", flush=True)
        self.svctl_run("start", alpha, "--wait", "0")
        self.wait_seen(20, rf"AUTOREPORT *{alpha} ", "no auto-report data")
        print("  start: auto-report data", flush=True)
        self.svctl_run("action", alpha, ACTION, "--wait", "5")
        self.wait_seen(20, rf"ACTION_RESULT *{alpha} ", "no action result")
        self.wait_seen(20, rf"EVENT_NOTIFY *{alpha} ", "no event notification")
        print("  action: reply and event notification", flush=True)
        self.svctl_run("stop", alpha, "--wait", "5")
        print("  stop: answered", flush=True)

        beta_agent.send_signal(signal.SIGTERM)
        self.end(beta_agent)
        self.wait_seen(30, rf"SERVICE_DISCONNECTED *{beta} ", f"{beta}'s leave was not seen")
        print(f"  SIGTERM: {beta} left", flush=True)
        alpha_agent.kill()
        self.end(alpha_agent)
        self.wait_seen(90, rf"SERVICE_DISCONNECTED *{alpha} ", f"{alpha}'s will was not seen")
        print(f"  SIGKILL: {alpha}'s will", flush=True)
        self.end(watch)

    def expiry(self, node, restart):
        name = f"ex-{self.tag}"
        watch = self.start_watch()
        self.start_agent(name, "agent.log")
        connected = rf"SERVICE_CONNECTED *{name} "
        self.wait_seen(60, connected, "the service did not appear")
        # A node that dies at once: its VM and start script, without a goodbye.
        for pid in descendants_first(node):
            self.signal(pid, signal.SIGKILL)
        self.wait_seen(30, rf"SERVICE_DISCONNECTED *{name} ", "the service of the dead node did not expire")
        print("  node killed: the service expired", flush=True)
        self.spawn("restart.log", restart)
        self.wait_seen(360, connected, "the service did not come back", count=2)
        print("  node restarted: the service is back", flush=True)
        self.end(watch)


def main():
    parser = argparse.ArgumentParser(prog="road.py")
    parser.add_argument("scenario", choices=["road", "expiry"])
    parser.add_argument("--svctl", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--host-dir", required=True)
    parser.add_argument("--broker", required=True, help="the agents' broker, HOST:PORT")
    parser.add_argument("--node", type=int, help="expiry: the PID of the agents' broker")
    # What follows "--" is the agents' options (road) or the restart command
    # (expiry), passed on as it is.
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    rest = argv[cut + 1:]
    if args.scenario == "expiry" and (args.node is None or not rest):
        parser.error("expiry needs --node and a restart command after --")

    road = Road(args)
    # A TERM from the script's cleanup ends what was started here too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if args.scenario == "road":
            road.road(rest)
        else:
            road.expiry(args.node, rest)
    except Failed as failure:
        print(f"road: {failure}", file=sys.stderr)
        return 1
    finally:
        road.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
