#!/usr/bin/env python3
"""Client-side helpers of the purchase test, run inside the client namespace.

  portal_client.py ws URL SECONDS OUT    record the portal socket's frames
                                         (one JSON line each) into OUT
  portal_client.py browser PORTAL COIN_CMD ARTIFACTS
                                         drive headless Chromium through the
                                         purchase with chromedriver

Standard library only. COIN_CMD is a shell-free command line (split on
blanks) that drops one coin through the ESP32 route when run.
"""
import base64
import contextlib
import http.client
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request


# ---- a minimal websocket client (text frames, client masking) -------------

def ws_record(url, seconds, out_path):
    u = urllib.parse.urlparse(url)
    sock = socket.create_connection((u.hostname, u.port or 80), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("ws: closed during handshake")
        head += chunk
    status = head.split(b"\r\n", 1)[0]
    if b" 101 " not in status:
        raise SystemExit("ws: handshake refused: " + status.decode(errors="replace"))
    buf = head.split(b"\r\n\r\n", 1)[1]
    deadline = time.time() + seconds
    with open(out_path, "w") as out:
        out.write("open\n")
        out.flush()
        while time.time() < deadline:
            sock.settimeout(max(0.1, deadline - time.time()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 2:
                b0, b1 = buf[0], buf[1]
                n, off = b1 & 0x7F, 2
                if n == 126:
                    if len(buf) < 4:
                        break
                    n, off = int.from_bytes(buf[2:4], "big"), 4
                elif n == 127:
                    if len(buf) < 10:
                        break
                    n, off = int.from_bytes(buf[2:10], "big"), 10
                if len(buf) < off + n:
                    break
                payload, buf = buf[off:off + n], buf[off + n:]
                op = b0 & 0x0F
                if op == 1:
                    out.write(payload.decode(errors="replace") + "\n")
                    out.flush()
                elif op == 9:  # ping: answer with a masked pong
                    mask = os.urandom(4)
                    sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                                 bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
                elif op == 8:
                    return


# ---- chromedriver over its HTTP API ----------------------------------------

class DriverDied(RuntimeError):
    """chromedriver ended while the test talked to it (a crash, not a page
    fault): named with its signal or exit status."""


def ended_how(returncode):
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exited with status {returncode}"


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None
        self.proc = None  # the chromedriver process, when chromium() started it

    def died(self):
        """A DriverDied when the driver process has ended, else None."""
        if self.proc is None:
            return None
        try:
            code = self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return None
        return DriverDied(f"chromedriver {ended_how(code)}")

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"webdriver {method} {path}: {e.code} {e.read()[:300]!r}")
        except (OSError, http.client.HTTPException) as e:
            # A closed connection without an answer is most often the driver
            # gone: say that, not the socket's words.
            dead = self.died()
            if dead:
                raise dead from e
            raise

    def start(self, profile_dir):
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": "/usr/bin/chromium",
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-quic", "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                     "--window-size=412,915"]}}}}
        v = self.call("POST", "/session", caps)
        self.sid = v["sessionId"]

    def s(self, path):
        return f"/session/{self.sid}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def shot(self, path):
        png = base64.b64decode(self.call("GET", self.s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)

    def quit(self):
        if self.sid:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass

    def wait(self, script, what, timeout=15):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            last = self.js(script)
            if last:
                return last
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


# chromedriver listens on "localhost" and reaches the browser it starts
# through "localhost" too; on a root without /etc/hosts that name does not
# resolve and the driver fails or crashes. Both run with a hosts file of
# their own, the machine's entries below a first line that names loopback,
# bound over /etc/hosts in a mount namespace of the driver's alone.
LOOPBACK_HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"


def driver_command(port, hosts_file):
    try:
        with open("/etc/hosts") as f:
            machine = f.read()
    except OSError:
        machine = ""
    with open(hosts_file, "w") as f:
        f.write(LOOPBACK_HOSTS + machine)
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh", hosts_file,
            "/usr/bin/chromedriver", f"--port={port}"]


def browsers_of(profile):
    """The processes started with this profile folder (a session's own)."""
    mark = f"--user-data-dir={profile}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


@contextlib.contextmanager
def chromium(port, tag, driver=None):
    """A headless Chromium session through a chromedriver of its own on
    `port` (inside the calling namespace; 127.0.0.1 only), with a fresh
    profile; ended and removed on leaving. `driver` is the Driver class to
    use (default Driver). A driver that dies is reported as DriverDied."""
    profile = f"/tmp/{tag}-chromium-{os.getpid()}"
    hosts = f"/tmp/{tag}-hosts-{os.getpid()}"
    drv_proc = subprocess.Popen(driver_command(port, hosts), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = (driver or Driver)(port)
    d.proc = drv_proc
    try:
        for _ in range(100):
            try:
                d.call("GET", "/status")
                break
            except DriverDied:
                raise
            except Exception:
                time.sleep(0.1)
        d.start(profile)
        yield d
    finally:
        d.quit()
        drv_proc.terminate()
        try:
            drv_proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            drv_proc.kill()
            drv_proc.wait()
        # A driver that died leaves its browser behind: ended by its profile.
        for pid in browsers_of(profile):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        subprocess.run(["rm", "-rf", profile, hosts])


def browser(portal_url, coin_cmd, artifacts):
    os.makedirs(artifacts, exist_ok=True)
    with chromium(9515, "qvp") as d:
        # As a phone's captive-portal check does: the probe to an outside
        # address is redirected to the portal on the gateway.
        d.go(portal_url)
        print("browser: landed on", d.call("GET", d.s("/url")))
        rates = d.wait("var l=document.querySelectorAll('.qv-rates-time li .qv-num');"
                       "return l.length ? Array.prototype.map.call(l, function(e){return e.textContent}) : null;",
                       "the rates on the landing page")
        print("browser: rates shown:", rates)
        d.shot(os.path.join(artifacts, "1-landing.png"))
        d.js("document.getElementById('qv-claim').click();")
        d.wait("return !document.querySelector('#qv-coin .qv-active').hidden;", "the coin panel")
        # Nothing can be bought below the cheapest rate: "done" waits for it.
        d.wait("var b=document.getElementById('qv-done'), m=document.getElementById('qv-min');"
               "return b.disabled && m && !m.hidden ? true : null;",
               "done disabled and the minimum shown before any coin")
        # The page opened its socket at load; give the claim's answer a moment.
        time.sleep(0.5)
        subprocess.run(shlex.split(coin_cmd), check=True, stdout=subprocess.DEVNULL)
        total = d.wait("var t=document.getElementById('qv-total').textContent; return t !== '0' ? t : null;",
                       "the coin to appear live")
        print("browser: coin total shown live:", total)
        d.wait("return document.getElementById('qv-done').disabled ? null : true;",
               "done enabled once the minimum is reached")
        d.shot(os.path.join(artifacts, "2-coin-inserted.png"))
        d.js("document.getElementById('qv-done').click();")
        d.wait("var m=document.getElementById('qv-portal'); return m && m.dataset.page === 'status';",
               "the status page", timeout=20)
        first = d.js("return document.getElementById('qv-remaining').textContent;")
        time.sleep(2.5)
        second = d.js("return document.getElementById('qv-remaining').textContent;")
        print(f"browser: status page counts down: {first} -> {second}")
        d.shot(os.path.join(artifacts, "3-status.png"))

        def secs(t):
            parts = [int(p) for p in t.split(":")]
            v = 0
            for p in parts:
                v = v * 60 + p
            return v
        if not secs(second) < secs(first):
            raise AssertionError(f"status page did not count down: {first} -> {second}")
        print("browser: ok")


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "ws":
        ws_record(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) >= 5 and sys.argv[1] == "browser":
        browser(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
