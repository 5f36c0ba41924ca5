#!/usr/bin/python3
"""The road of a service on one broker, for scripts/interop, which starts and
ends the brokers.

  road.py road --svctl S --agent A --host-dir D --broker HOST:PORT [-- AGENT OPTIONS...]
  road.py expiry --svctl S --agent A --host-dir D --broker HOST:PORT --node PID -- RESTART...
  road.py failover --svctl S --agent A --host-dir D --broker H:P,H:P,... --node-pids P,P,...
          --cluster-dir C --swarm SWARM --fleet-host HOST [--agents N] [--cycles N]

road: a host (svctl watch, and svctl's commands) in D, whose
DravinetConfig.ini names its broker, and two agents on --broker: list, cap,
start, action, stop, a leave on SIGTERM and a will on SIGKILL.

failover: a host on the library (--fleet-host, in D, whose INI lists the
cluster's nodes) and --agents agents of a swarm (--swarm) on --broker, a
comma list of the nodes (their PIDs in --node-pids), all on the first.  In
each of --cycles cycles the node the host and the agents are on is killed
with its descendants; the host must list every service again within 15 s
of the agents' return, and its subscription queue must be routed (the topic
exchange's routes and trie bindings for it, read with C/ctlN eval on a
surviving node, equal and at least 6); then C/startN brings the node back
and both checks hold again, with no live service expired in the cycle.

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
import socket
import subprocess
import sys
import threading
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


def status_lines(proc, into, others=None):
    """Keeps the latest "NAME key=value ..." line of proc's stdout in into,
    its integers parsed; any other line goes to the file others."""
    def read():
        try:
            for line in proc.stdout:
                parts = line.decode(errors="replace").split()
                # The library's own lines go to the host's stdout too.
                if len(parts) < 2 or parts[0] not in ("host", "swarm") or not parts[1].startswith("t="):
                    if others:
                        others.write(line)
                        others.flush()
                    continue
                parsed = {}
                for part in parts[1:]:
                    key, _, value = part.partition("=")
                    if value.lstrip("-").isdigit():
                        parsed[key] = int(value)
                into.update(parsed)  # every line has the same keys
        except (OSError, ValueError):
            pass  # the pipe closed by end()
    threading.Thread(target=read, daemon=True).start()


def tree_rss_mib(pid):
    total = 0
    for p in descendants_first(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


# The topic exchange's routing entries and trie bindings for one queue: a
# queue whose entries were removed under it lists its bindings but gets
# nothing.
ROUTING_CHECK = ('D = {{resource, <<"/">>, queue, <<"{queue}">>}}, X = {{resource, <<"/">>, exchange, <<"amq.topic">>}}, '
                 '{{length(mnesia:dirty_match_object(rabbit_route, {{route, {{binding, X, \'_\', D, \'_\'}}, \'_\'}})), '
                 'length(mnesia:dirty_match_object(rabbit_topic_trie_binding, '
                 '{{topic_trie_binding, {{trie_binding, X, \'_\', D, \'_\'}}, \'_\'}}))}}.')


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


    def wait_until(self, seconds, condition, failure):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() >= deadline:
                raise Failed(failure)
            time.sleep(0.1)

    def ctl(self, ctl, *argv, timeout=60):
        try:
            done = subprocess.run([ctl, *argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"rabbitmqctl {argv[0]} did not end within {timeout} s")
        if done.returncode != 0:
            raise Failed(f"rabbitmqctl {argv[0]} failed: {done.stderr.decode(errors='replace').strip()}")
        return done.stdout.decode(errors="replace")

    def routing(self, ctl, swarm_prefix):
        """(queue, routes, trie bindings) of each subscription queue with a
        consumer that is not an agent's."""
        out = self.ctl(ctl, "list_queues", "name", "consumers", "--no-table-headers", "--quiet")
        found = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) != 2 or not parts[0].startswith("mqtt-subscription-") or swarm_prefix in parts[0]:
                continue
            if not parts[1].isdigit() or int(parts[1]) < 1:
                continue
            result = self.ctl(ctl, "eval", ROUTING_CHECK.format(queue=parts[0])).strip()
            m = re.fullmatch(r"\{(\d+),(\d+)\}", result)
            if not m:
                raise Failed(f"the routing check gave {result!r}")
            found.append((parts[0], int(m.group(1)), int(m.group(2))))
        return found

    def check_routed(self, ctl, swarm_prefix, when):
        queues = []

        def routed():
            queues[:] = self.routing(ctl, swarm_prefix)
            return len(queues) == 1 and queues[0][1] == queues[0][2] >= 6
        try:
            # The queue may take a moment to show with its consumer.
            self.wait_until(20, routed, "")
        except Failed:
            raise Failed(f"{when}: the host's subscription is not routed: {queues or 'no queue with a consumer'}")
        print(f"  {when}: the host's queue is routed (routes {queues[0][1]}, trie bindings {queues[0][2]})",
              flush=True)

    def failover(self, args):
        nodes = args.broker.split(",")
        ports = [int(n.rsplit(":", 1)[1]) for n in nodes]
        pids = [int(p) for p in args.node_pids.split(",")]
        if len(pids) != len(nodes):
            raise Failed("--node-pids and --broker name different numbers of nodes")
        ctl = [os.path.join(args.cluster_dir, f"ctl{i + 1}") for i in range(len(nodes))]
        host_status, swarm_status = {}, {}
        host = self.spawn_piped([args.fleet_host], host_status, "host.err", cwd=self.host_dir)
        self.wait_until(60, lambda: host_status.get("connected") == 1, "the host did not connect")
        rss_before = tree_rss_mib(pids[0])
        prefix = f"c3-{self.tag}"
        self.spawn_piped([args.swarm, "--agents", str(args.agents), "--broker", args.broker, "--heartbeat", "5",
                          "--prefix", prefix], swarm_status, "swarm.err")
        self.wait_until(120, lambda: swarm_status.get("announced") == args.agents, "the agents did not all announce")
        self.wait_until(60, lambda: host_status.get("services") == args.agents,
                        f"the host listed {host_status.get('services')} of {args.agents} services")
        per_connection = (tree_rss_mib(pids[0]) - rss_before) / args.agents
        print(f"  {args.agents} agents on {nodes[0]}, all listed; about {per_connection:.2f} MiB of the node's RSS "
              "per agent connection", flush=True)
        self.check_routed(ctl[1], prefix, "before the kill")

        # The host and the agents move on to the next node of their lists
        # together, so each cycle kills the node both are on.
        for cycle in range(args.cycles):
            victim = cycle % len(nodes)
            other = ctl[(victim + 1) % len(nodes)]
            losses = host_status.get("ev0", 0)
            # The loss ends every listed service once (event 3); any other
            # event 3 in the cycle is a live service expired.
            ended = host_status.get("ev3", 0) + host_status.get("services", 0)
            for pid in descendants_first(pids[victim]):
                self.signal(pid, signal.SIGKILL)
            killed = time.monotonic()
            self.wait_until(15, lambda: host_status.get("ev0", 0) > losses, "the host did not see the loss")
            # The agents fail over on their own.  With thousands of them, a
            # surviving node still deleting the dead node's queues takes
            # longer than 15 s to acknowledge all their subscriptions, so the
            # host's 15 s count from the agents' return (a second or two after
            # the kill with a few hundred agents).
            self.wait_until(15, lambda: swarm_status.get("announced", 0) < args.agents, "the agents did not see the loss")
            try:
                self.wait_until(120, lambda: swarm_status.get("announced") == args.agents, "")
            except Failed:
                raise Failed(f"cycle {cycle + 1}: 120 s after the kill of node {victim + 1} "
                             f"{swarm_status.get('connected')} agents are connected, {swarm_status.get('announced')} "
                             f"announced (the host lists {host_status.get('services')}, connected "
                             f"{host_status.get('connected')}; its queues: {self.routing(other, prefix)})")
            back = time.monotonic()
            try:
                self.wait_until(back + 15 - time.monotonic(),
                                lambda: host_status.get("connected") == 1 and host_status.get("services") == args.agents,
                                "")
            except Failed:
                queues = self.routing(other, prefix)
                raise Failed(f"cycle {cycle + 1}: {time.monotonic() - killed:.1f} s after the kill of node {victim + 1} "
                             f"({time.monotonic() - back:.1f} s after every agent announced itself again) the host "
                             f"lists {host_status.get('services')} of {args.agents} services (connected "
                             f"{host_status.get('connected')}; its queues: {queues})")
            print(f"  cycle {cycle + 1}, node {victim + 1} killed: the agents were back after {back - killed:.1f} s, "
                  f"the host listed all {args.agents} again {time.monotonic() - killed:.1f} s after the kill",
                  flush=True)
            self.check_routed(other, prefix, "after the kill")

            restart = self.spawn(f"restart{victim + 1}.log", [os.path.join(args.cluster_dir, f"start{victim + 1}")])
            pids[victim] = restart.pid
            restarted = time.monotonic()
            self.wait_until(180, lambda: port_open(ports[victim]), f"node {victim + 1} did not come back")
            print(f"  node {victim + 1} listens again after {time.monotonic() - restarted:.1f} s", flush=True)
            self.check_routed(other, prefix, "after the restart")
            self.wait_until(30, lambda: host_status.get("services") == args.agents,
                            f"after the restart the host lists {host_status.get('services')} of {args.agents}")
            lost = host_status.get("ev0", 0) - losses
            expired = host_status.get("ev3", 0) - ended
            if lost != 1:
                print(f"  cycle {cycle + 1}: the host lost its broker {lost} times", flush=True)
            elif expired:
                raise Failed(f"cycle {cycle + 1}: {expired} live services ended beside the loss (expired)")
        self.end(host)

    def spawn_piped(self, argv, status, stderr_name, cwd=None):
        err = open(os.path.join(self.host_dir, stderr_name), "ab")
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.started.append((proc, proc.stdout, err))
        # The library's lines on stdout, beside its stderr.
        status_lines(proc, status, err)
        return proc


def main():
    parser = argparse.ArgumentParser(prog="road.py")
    parser.add_argument("scenario", choices=["road", "expiry", "failover"])
    parser.add_argument("--svctl", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--host-dir", required=True)
    parser.add_argument("--broker", required=True, help="the agents' broker, HOST:PORT")
    parser.add_argument("--node", type=int, help="expiry: the PID of the broker node to kill")
    parser.add_argument("--node-pids", help="failover: the PIDs of the nodes, in the order of --broker")
    parser.add_argument("--cluster-dir", help="failover: holds ctlN and startN, rabbitmqctl and the start of node N")
    parser.add_argument("--cycles", type=int, default=1, help="failover: kill cycles")
    parser.add_argument("--swarm", help="failover: sv-fleet-swarm")
    parser.add_argument("--fleet-host", help="failover: sv-fleet-host")
    parser.add_argument("--agents", type=int, default=300, help="failover: agents in the swarm")
    # What follows "--" is the agents' options (road) or the restart command
    # (expiry), passed on as it is.
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    rest = argv[cut + 1:]
    if args.scenario == "expiry" and (args.node is None or not rest):
        parser.error("expiry needs --node and a restart command after --")
    if args.scenario == "failover" and not (args.node_pids and args.cluster_dir and args.swarm and args.fleet_host):
        parser.error("failover needs --node-pids, --cluster-dir, --swarm and --fleet-host")

    road = Road(args)
    # A TERM from the script's cleanup ends what was started here too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if args.scenario == "road":
            road.road(rest)
        elif args.scenario == "failover":
            road.failover(args)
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
