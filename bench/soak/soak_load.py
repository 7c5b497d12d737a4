#!/usr/bin/env python3
"""The soak's load: many phones buying and using sessions at once.

Run on the machine (not inside a namespace) by bench/soak/soak.sh, which
builds the bed and starts the program. One asyncio process plays every
client: each socket is made inside its client's network namespace (setns
around socket(2), then back), so one process holds the sockets of hundreds
of namespaces, each with its own MAC and address.

  soak_load.py --prefix TAG --clients N --seconds S --gw-pid PID
               --esp32-token T --admin-password P --out RESULT.json

Clients: every fifth buys with coins (claim the slot, the device API's
coin, release: one slot, so these take turns), the rest redeem vouchers;
half of the voucher clients hold one session longer than the run (the
clock check), the others buy short ones again at each expiry. While paid a
client downloads from the WAN host; while unpaid it must be captured.
Beside them: portal sockets (spread over the clients) and admin sockets
that read until the end, answering the server's pings.

Counted: error answers (any unexpected status, reset, time-out), sockets
that were reading and got closed, resident memory every 5 s and its slope,
and each session's clock: the remaining time it reports against the wall
clock between its first and last look.

Standard library only.
"""
import argparse
import asyncio
import base64
import ctypes
import json
import os
import random
import socket
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)
HOME_NS = os.open("/proc/self/ns/net", os.O_RDONLY)
NS_FDS = {}

GW = "10.0.0.1"
PORT = 3000
WAN = "198.18.0.2"
SHORT_MINS = 2
TIMEOUT = 15.0


def ns_socket(ns):
    """A TCP socket that belongs to namespace ns (the thread goes back home)."""
    fd = NS_FDS.get(ns)
    if fd is None:
        fd = NS_FDS[ns] = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + ns)
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    finally:
        if libc.setns(HOME_NS, CLONE_NEWNET) != 0:
            raise SystemExit("setns back home failed")
    s.setblocking(False)
    return s


class Stats:
    def __init__(self):
        self.requests = 0
        self.errors = {}          # kind -> count
        self.error_samples = []
        self.ws_open = {"portal": 0, "admin": 0}
        self.ws_failed = {"portal": 0, "admin": 0}
        self.ws_dropped = {"portal": 0, "admin": 0}
        self.ws_frames = {"portal": 0, "admin": 0}
        self.purchases = {"coin": 0, "voucher": 0}
        self.expiries = []        # seconds late (negative: early) against start + duration
        self.expiries_seen = []   # seconds late against the first look's time + remaining
        self.expiries_last = []   # the same against the last look before the end
        self.unanswered_buys = 0  # purchases whose answer failed (the program may have applied them)
        self.applied_unanswered = 0  # of those, the ones the session showed applied
        self.answer_lag = []      # s from a purchase's request to its answer
        self.late = {}            # per kind: requests answered after 5 s or not at all
        self.buy_lag = []         # s from every coin or voucher purchase's request to its answer (or failure)
        self.expiries_answered = []  # s late against the answer's time + duration (a lower bound)
        self.clock = []           # per session: (span s, ratio of reported to wall time)
        self.captured_checks = 0
        self.capture_lag = []     # s from the session seen ended to the client captured
        self.wan_bytes = 0
        self.rss = []             # (t, kB)

    def error(self, kind, detail):
        self.errors[kind] = self.errors.get(kind, 0) + 1
        if len(self.error_samples) < 30:
            self.error_samples.append(f"{kind}: {detail}"[:300])


S = Stats()


def buy_summary(lags):
    """Median, 90th and 99th percentiles and maximum of the answered
    purchases, how many took over 2 s, and how many got no answer."""
    got = sorted(x for x in lags if x is not None)
    pick = lambda q: got[min(len(got) - 1, int(q * len(got)))] if got else None
    return {"count": len(lags), "unanswered": sum(1 for x in lags if x is None), "median": pick(0.5),
            "p90": pick(0.9), "p99": pick(0.99), "max": got[-1] if got else None,
            "over_2s": sum(1 for x in got if x > 2)}
STOP = asyncio.Event()


async def connect(ns, host, port):
    s = ns_socket(ns)
    loop = asyncio.get_running_loop()
    await asyncio.wait_for(loop.sock_connect(s, (host, port)), TIMEOUT)
    return await asyncio.open_connection(sock=s, limit=1 << 20)


async def http(ns, method, host, port, path, body=None, headers=None):
    """One request on its own connection; returns (status, body bytes)."""
    hdr = {"Host": f"{host}:{port}" if port != 80 else host, "Connection": "close"}
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        hdr["Content-Type"] = "application/json"
        hdr["Content-Length"] = str(len(data))
    hdr.update(headers or {})
    req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdr.items()) + "\r\n"

    async def run():
        r, w = await connect(ns, host, port)
        try:
            w.write(req.encode() + data)
            await w.drain()
            raw = await r.read()
        finally:
            w.close()
        return raw

    S.requests += 1
    raw = await asyncio.wait_for(run(), TIMEOUT)
    head, _, rest = raw.partition(b"\r\n\r\n")
    line = head.split(b"\r\n", 1)[0].split()
    if len(line) < 2:
        raise ConnectionError("no status line")
    if b"transfer-encoding: chunked" in head.lower():
        rest = dechunk(rest)
    return int(line[1]), rest


def dechunk(b):
    out = b""
    while b:
        n, _, b = b.partition(b"\r\n")
        size = int(n.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += b[:size]
        b = b[size + 2:]
    return out


def took(what, sent, answered):
    """Counts a request of the program answered after 5 s or not at all, and
    keeps every purchase's time to its answer."""
    lag = time.monotonic() - sent
    if what in ("coin", "voucher"):
        S.buy_lag.append(round(lag, 2) if answered else None)
    if what != "wan download" and (not answered or lag > 5):
        S.late[what] = S.late.get(what, 0) + 1


async def call(what, expect, *args, **kw):
    """http() that counts anything but an expected status as an error answer."""
    sent = time.monotonic()
    try:
        status, body = await http(*args, **kw)
    except (OSError, asyncio.TimeoutError, ConnectionError, ValueError) as e:
        S.error(f"{what}: {type(e).__name__}", str(e))
        took(what, sent, False)
        return None, b""
    took(what, sent, True)
    if status not in expect:
        S.error(f"{what}: HTTP {status}", body[:200].decode(errors="replace"))
        return None, body
    return status, body


# ---- websockets ---------------------------------------------------------------

async def ws_reader(kind, ns, path, deadline):
    key = base64.b64encode(os.urandom(16)).decode()
    try:
        r, w = await connect(ns, GW, PORT)
        w.write((f"GET {path} HTTP/1.1\r\nHost: {GW}:{PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await w.drain()
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), TIMEOUT)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
        S.ws_failed[kind] += 1
        S.error(f"ws {kind} open: {type(e).__name__}", str(e))
        return
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        S.ws_failed[kind] += 1
        S.error(f"ws {kind} open: refused", head.split(b"\r\n", 1)[0].decode(errors="replace"))
        w.close()
        return
    S.ws_open[kind] += 1
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                b0, b1 = await asyncio.wait_for(r.readexactly(2), left)
            except asyncio.TimeoutError:
                break
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await r.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await r.readexactly(8))[0]
            payload = await r.readexactly(n)
            op = b0 & 0x0F
            if op == 0x8:
                raise ConnectionError("closed by the server")
            if op == 0x9:   # ping: answer with a masked pong
                mask = os.urandom(4)
                w.write(bytes([0x8A, 0x80 | len(payload)]) + mask +
                        bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
                await w.drain()
            elif op in (0x1, 0x2, 0x0):
                S.ws_frames[kind] += 1
        # A clean close of our own at the end.
        mask = os.urandom(4)
        w.write(bytes([0x88, 0x82]) + mask + bytes(c ^ mask[i] for i, c in enumerate(b"\x03\xe8")))
        await w.drain()
    except (OSError, asyncio.IncompleteReadError, ConnectionError) as e:
        S.ws_dropped[kind] += 1
        S.error(f"ws {kind} dropped", f"{type(e).__name__} {e}")
    finally:
        w.close()


# ---- the clients ------------------------------------------------------------------

class Vouchers:
    def __init__(self):
        self.long, self.short = [], []


V = Vouchers()
COIN_SLOT = asyncio.Lock()


async def session_state(ns):
    st, body = await call("session", (200,), ns, "GET", GW, PORT, "/api/portal/session")
    if st is None:
        return None
    try:
        j = json.loads(body)
    except ValueError:
        S.error("session: bad JSON", body[:100])
        return None
    if not j.get("active"):
        return 0
    return int(j.get("remainingSecs") or 0)


async def applied_anyway(ns):
    """After a purchase whose answer failed: the remaining time when the
    program applied it all the same (the session is running), else None."""
    for _ in range(3):
        rem = await session_state(ns)
        if rem is not None:
            return rem or None
        await asyncio.sleep(1)
    return None


async def buy(ns, mode, token):
    """One purchase: (duration in seconds, time its request was sent, time
    its answer came or None), or None when nothing was bought. A purchase whose answer failed may still have been applied: the
    session is looked at before anything is bought again, so a session never
    holds two purchases the script counts as one."""
    if mode == "coin":
        async with COIN_SLOT:
            st, _ = await call("claim-coinslot", (200,), ns, "POST", GW, PORT, "/api/portal/claim-coinslot")
            if st is None:
                return None
            sent = time.time()   # after the wait for the slot
            st, _ = await call("coin", (200,), ns, "POST", GW, PORT, "/api/esp32/coin",
                               body={"deviceId": "soak-esp32", "pulses": SHORT_MINS},
                               headers={"X-ESP32-Token": token})
            answered = time.time() if st is not None else None
            await call("release-coinslot", (200,), ns, "POST", GW, PORT, "/api/portal/release-coinslot")
        if st is None:
            S.unanswered_buys += 1
            if await applied_anyway(ns) is None:
                return None
            S.applied_unanswered += 1
        S.purchases["coin"] += 1
        return SHORT_MINS * 60, sent, answered
    pool = V.long if mode == "long" else V.short
    if not pool:
        S.error("voucher", "ran out of vouchers")
        return None
    code, mins = pool.pop()
    sent = time.time()
    st, _ = await call("voucher", (200,), ns, "POST", GW, PORT, "/api/portal/voucher", body={"code": code})
    answered = time.time() if st is not None else None
    if st is None:
        S.unanswered_buys += 1
        if await applied_anyway(ns) is None:
            return None
        S.applied_unanswered += 1
    S.purchases["voucher"] += 1
    return mins * 60, sent, answered


async def client(i, ns, mode, token, deadline):
    await asyncio.sleep(random.uniform(0, 20))   # the phones arrive over 20 s
    # Unpaid: plain HTTP to the outside lands on the portal.
    st, body = await call("captive", (200, 302), ns, "GET", WAN, 80, "/")
    if st is not None:
        S.captured_checks += 1
    while time.monotonic() < deadline:
        # The paid time starts somewhere between the request and its answer:
        # lateness is measured from the request (an upper bound of the time
        # given beyond what was paid) and from the answer (a lower bound).
        bought = await buy(ns, mode, token)
        if bought is None:
            await asyncio.sleep(3)
            continue
        duration, sent, answered = bought
        first = last = None
        ended = None
        nap = random.uniform(2, 4)
        while time.monotonic() < deadline:
            await asyncio.sleep(nap)
            rem = await session_state(ns)
            now = time.time()
            if rem is None:
                nap = random.uniform(2, 4)
                continue
            if rem == 0:
                ended = now
                break
            if first is None:
                first = (now, rem)
            last = (now, rem)
            # Near the end the client looks often, so the end is seen within
            # half a second of the program's answer changing.
            nap = 0.5 if rem <= 5 else min(random.uniform(2, 4), rem - 4)
            if rem <= 5:
                continue
            # Use it: a download from the WAN host through the firewall.
            st, body = await call("wan download", (200,), ns, "GET", WAN, 80, "/bytes/20000")
            if st is not None:
                if len(body) != 20000:
                    S.error("wan download: short body", str(len(body)))
                S.wan_bytes += len(body)
        if first and last and last[0] - first[0] >= 30:
            wall = last[0] - first[0]
            S.clock.append((round(wall, 1), (first[1] - last[1]) / wall, (first[1] - last[1]) - wall))
        if ended is None:
            break
        S.expiries.append(round(ended - (sent + duration), 2))
        if answered is not None:
            S.answer_lag.append(round(answered - sent, 2))
            S.expiries_answered.append(round(ended - (answered + duration), 2))
        if first:
            S.expiries_seen.append(round(ended - (first[0] + first[1]), 2))
            S.expiries_last.append(round(ended - (last[0] + last[1]), 2))
        # Expired: captured again before buying the next one. The firewall
        # lets go a moment after the session ends (its clean-up runs after
        # the tick); the time until the client is captured is measured, and
        # only a client still let through 10 s later is an error.
        # A check that got no answer (the load's own time-out) says nothing
        # either way: only a WAN answer counts as reached.
        # The last check is the first one sent 10 s or more after the end:
        # one sent earlier may be answered late under load, and says
        # nothing of the client 10 s on.
        while True:
            asked = time.time()
            st, body = await call("captive after expiry", (200, 302), ns, "GET", WAN, 80, "/")
            if st is not None and body.strip() != b"wan-ok":
                S.captured_checks += 1
                S.capture_lag.append(round(time.time() - ended, 2))
                break
            if asked - ended >= 10:
                if st is not None:
                    S.error("captive after expiry", "an expired client still reached the WAN host after 10 s")
                break
            await asyncio.sleep(0.25)
        if mode == "long":
            break


async def rss_sampler(pid):
    t0 = time.monotonic()
    while not STOP.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        S.rss.append((round(time.monotonic() - t0, 1), int(line.split()[1])))
        except OSError:
            S.error("program", "gone")
            return
        try:
            await asyncio.wait_for(STOP.wait(), 5)
        except asyncio.TimeoutError:
            pass


def slope(points):
    """Least-squares slope of (t s, kB) in kB per minute."""
    if len(points) < 3:
        return None
    n = len(points)
    mt = sum(p[0] for p in points) / n
    mv = sum(p[1] for p in points) / n
    var = sum((p[0] - mt) ** 2 for p in points)
    return round(60 * sum((p[0] - mt) * (p[1] - mv) for p in points) / var, 1) if var else None


async def admin_login(ns, password):
    st, body = await call("admin login", (200,), ns, "POST", GW, PORT, "/api/admin/login", body={"password": password})
    if st is None:
        raise SystemExit("admin login failed: " + body[:200].decode(errors="replace"))
    return json.loads(body)["token"]


async def make_vouchers(ns, token, count, mins, into):
    while count > 0:
        k = min(count, 500)
        st, body = await call("voucher generate", (200, 201), ns, "POST", GW, PORT, "/api/admin/vouchers/generate",
                              body={"count": k, "durationMins": mins, "pricePesos": 5},
                              headers={"Authorization": "Bearer " + token})
        if st is None:
            raise SystemExit("voucher generation failed: " + body[:200].decode(errors="replace"))
        for v in json.loads(body)["vouchers"]:
            into.append((v["code"] if isinstance(v, dict) else v, mins))
        count -= k


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--clients", type=int, required=True)
    ap.add_argument("--seconds", type=int, required=True)
    ap.add_argument("--portal-ws", type=int, default=1000)
    ap.add_argument("--admin-ws", type=int, default=10)
    ap.add_argument("--gw-pid", type=int, required=True)
    ap.add_argument("--esp32-token", required=True)
    ap.add_argument("--admin-password", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    ns = [f"{a.prefix}-c{i}" for i in range(1, a.clients + 1)]
    modes = ["coin" if i % 5 == 0 else ("long" if i % 2 else "short") for i in range(a.clients)]

    token = await admin_login(ns[0], a.admin_password)
    long_mins = a.seconds // 60 + 5
    rounds = a.seconds // (SHORT_MINS * 60) + 2
    await make_vouchers(ns[0], token, modes.count("long"), long_mins, V.long)
    await make_vouchers(ns[0], token, modes.count("short") * rounds, SHORT_MINS, V.short)
    random.shuffle(V.short)

    start = time.monotonic()
    deadline = start + a.seconds
    tasks = [asyncio.create_task(rss_sampler(a.gw_pid))]
    for k in range(a.portal_ws):
        tasks.append(asyncio.create_task(ws_reader("portal", ns[k % len(ns)], "/ws/portal", deadline)))
        if k % 50 == 49:
            await asyncio.sleep(0.05)
    for k in range(a.admin_ws):
        tasks.append(asyncio.create_task(ws_reader("admin", ns[0], "/ws/admin?token=" + token, deadline)))
    clients = [asyncio.create_task(client(i, ns[i], modes[i], a.esp32_token, deadline)) for i in range(len(ns))]
    await asyncio.gather(*clients)
    await asyncio.gather(*tasks[1:])
    STOP.set()
    await tasks[0]

    warm = [p for p in S.rss if p[0] >= 60] or S.rss
    ratios = [c[1] for c in S.clock]
    worst = max((abs(1 - r) for r in ratios), default=None)
    result = {
        "clients": a.clients, "seconds": a.seconds, "elapsed": round(time.monotonic() - start, 1),
        "requests": S.requests, "errors": sum(S.errors.values()), "errors_by_kind": S.errors,
        "error_samples": S.error_samples,
        "purchases": S.purchases, "captured_checks": S.captured_checks, "wan_bytes": S.wan_bytes,
        "ws_open": S.ws_open, "ws_failed": S.ws_failed, "ws_dropped": S.ws_dropped, "ws_frames": S.ws_frames,
        "expiries": len(S.expiries),
        "expiry_late_s": {"min": min(S.expiries, default=None), "max": max(S.expiries, default=None)},
        "capture_lag_s": {"median": sorted(S.capture_lag)[len(S.capture_lag) // 2] if S.capture_lag else None,
                          "max": max(S.capture_lag, default=None),
                          "over_2s": sum(1 for x in S.capture_lag if x > 2)},
        # The program's own clock: the end against the first poll's reading of
        # the remaining time (polls 2-4 s apart), whatever was bought.
        "expiry_late_vs_first_look_s": {"min": min(S.expiries_seen, default=None),
                                        "max": max(S.expiries_seen, default=None)},
        "expiry_late_vs_last_look_s": {"min": min(S.expiries_last, default=None),
                                       "max": max(S.expiries_last, default=None)},
        "expiries_over_30s_late": sum(1 for x in S.expiries if x > 30),
        "unanswered_buys": S.unanswered_buys, "unanswered_buys_applied": S.applied_unanswered,
        "expiries_over_2s_late": sum(1 for x in S.expiries if x > 2),
        "expiry_late_vs_answer_s": {"min": min(S.expiries_answered, default=None),
                                    "median": sorted(S.expiries_answered)[len(S.expiries_answered) // 2]
                                    if S.expiries_answered else None,
                                    "max": max(S.expiries_answered, default=None)},
        "expiry_late_s_median": sorted(S.expiries)[len(S.expiries) // 2] if S.expiries else None,
        "requests_late_5s": sum(S.late.values()), "requests_late_5s_by_kind": S.late,
        "buy_answer_s": buy_summary(S.buy_lag),
        "purchase_answer_s": {"median": sorted(S.answer_lag)[len(S.answer_lag) // 2] if S.answer_lag else None,
                              "max": max(S.answer_lag, default=None)},
        "clock_sessions": len(ratios),
        "clock_ratio_median": sorted(ratios)[len(ratios) // 2] if ratios else None,
        "clock_ratio": {"min": min(ratios, default=None), "max": max(ratios, default=None)},
        "clock_worst_pct": round(100 * worst, 3) if worst is not None else None,
        "clock_span_s": {"min": min((c[0] for c in S.clock), default=None), "max": max((c[0] for c in S.clock), default=None)},
        # The reported time is whole seconds: up to 1 s of this is rounding.
        "clock_worst_s": round(max((abs(c[2]) for c in S.clock), default=0), 2),
        "rss_kb": {"first": S.rss[0][1] if S.rss else None, "last": S.rss[-1][1] if S.rss else None,
                   "max": max((v for _, v in S.rss), default=None), "samples": len(S.rss)},
        "rss_slope_kb_per_min": slope(S.rss), "rss_slope_after_1min_kb_per_min": slope(warm),
    }
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    with open(a.out + ".rss", "w") as f:
        for t, v in S.rss:
            f.write(f"{t} {v}\n")
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    asyncio.run(main())
