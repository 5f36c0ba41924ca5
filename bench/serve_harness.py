"""What the svctl serve benchmarks share: a mosquitto of their own on a free
loopback port, svctl serve on another, event streams, and ending every
process they started."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait(pred, what, limit=60.0, every=0.02):
    """pred's first true value; exits if none came within limit seconds."""
    deadline = time.time() + limit
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(every)
    raise SystemExit("timed out waiting for " + what)


def start_broker(work, procs):
    """Starts mosquitto with its config in work; its port once it accepts."""
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    procs.append(subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, "mosquitto")
    return port


def start_serve(command, work, procs, env=None):
    """Runs command (svctl serve ... --listen 127.0.0.1:0) in work; the
    process, the page's port and its token, from the first line it prints."""
    serve = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             cwd=work, env=env)
    procs.append(serve)
    m = re.match(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$", serve.stdout.readline().strip())
    if not m:
        raise SystemExit("svctl serve printed no page address")
    return serve, int(m.group(1)), m.group(2)


def request(port, token, path, timeout):
    """The whole answer to GET path with the token, head and body; OSError
    when it does not come within about timeout seconds."""
    t0 = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.settimeout(max(0.01, timeout - (time.time() - t0)))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        parts = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return b"".join(parts)
            parts.append(chunk)
    finally:
        s.close()


def open_stream(port, token):
    """A raw /api/events connection with its request sent."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return s


def reap(procs, work):
    """Ends procs, last started first (SIGTERM, then SIGKILL after 15 s),
    and removes work."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    shutil.rmtree(work, ignore_errors=True)
