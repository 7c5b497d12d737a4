"""The after-school rush, played against the program on the test bed (see
rush.sh): bursts of purchases at once, then the operator pausing many
sessions in the same second as many others run out, while a running
customer keeps reading its own session.

Clients (namespaces PREFIX-c1 .. PREFIX-cN, N = 2 * ENDING + BURSTS * 5 + 1
at least):
  1 .. ENDING              1-minute vouchers bought in one burst: they run
                           out together about a minute later;
  next BURSTS * 5          long vouchers, bought five at a time (every
                           purchase's time to its answer is kept); the first
                           PAUSED of them are paused by the operator at once
                           in the second the 1-minute sessions end;
  the last one             the reader: a long voucher bought alone, then its
                           own GET /api/portal/session every 0.2 s from 5 s
                           before the end of the 1-minute sessions to 20 s
                           after (each read's time to its answer is kept).

Output: a JSON summary (stdout and --out): each burst's answer times, the
reads' times (median, maximum, how many over 1 s, how many unanswered
within 15 s), the pauses' and the expiries' own times.
"""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_load as L  # noqa: E402


async def timed(ns, method, path, body=None, headers=None):
    """(status or None, seconds to the answer)."""
    t = time.monotonic()
    try:
        st, _ = await L.http(ns, method, L.GW, L.PORT, path, body=body, headers=headers)
    except (OSError, asyncio.TimeoutError, ConnectionError, ValueError):
        st = None
    return st, round(time.monotonic() - t, 3)


async def redeem(ns, code):
    return await timed(ns, "POST", "/api/portal/voucher", body={"code": code})


def summary(lags):
    got = sorted(x for st, x in lags if st == 200)
    return {"count": len(lags), "answered_200": len(got),
            "median": got[len(got) // 2] if got else None, "max": got[-1] if got else None,
            "over_1s": sum(1 for x in got if x > 1), "over_2s": sum(1 for x in got if x > 2),
            "statuses": sorted({str(st) for st, _ in lags})}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--ending", type=int, default=20)
    ap.add_argument("--paused", type=int, default=20)
    ap.add_argument("--bursts", type=int, default=5)
    ap.add_argument("--admin-password", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    n = a.ending + a.bursts * 5 + 1
    assert a.paused <= a.bursts * 5
    ns = [f"{a.prefix}-c{i}" for i in range(1, n + 1)]
    macs = [f"02:51:00:00:{i >> 8:02x}:{i & 255:02x}".upper() for i in range(1, n + 1)]
    ending, buyers, reader = ns[:a.ending], ns[a.ending:a.ending + a.bursts * 5], ns[-1]

    token = await L.admin_login(ns[0], a.admin_password)
    auth = {"Authorization": "Bearer " + token}
    short, long_ = [], []
    await L.make_vouchers(ns[0], token, len(ending), 1, short)
    await L.make_vouchers(ns[0], token, len(buyers) + 1, 30, long_)

    st, _ = await redeem(reader, long_.pop()[0])
    assert st == 200, "the reader's purchase failed"

    # The sessions that will end together.
    ending_lags = await asyncio.gather(*(redeem(c, short.pop()[0]) for c in ending))
    ends_at = time.monotonic() + 60  # each started before its answer: they end by then

    # Bursts of five, 3 s apart.
    bursts = []
    for b in range(a.bursts):
        group = buyers[b * 5:(b + 1) * 5]
        bursts.append(await asyncio.gather(*(redeem(c, long_.pop()[0]) for c in group)))
        await asyncio.sleep(3)

    # The reads, and the operator's pauses in the second the short ones end.
    reads = []

    async def read_loop(until):
        while time.monotonic() < until:
            nxt = time.monotonic() + 0.2
            reads.append(await timed(reader, "GET", "/api/portal/session"))
            await asyncio.sleep(max(0, nxt - time.monotonic()))

    await asyncio.sleep(max(0, ends_at - 5 - time.monotonic()))
    reading = asyncio.create_task(read_loop(ends_at + 20))
    await asyncio.sleep(max(0, ends_at - 0.7 - time.monotonic()))
    paused_macs = macs[a.ending:a.ending + a.paused]
    pauses = await asyncio.gather(*(timed(ns[0], "POST", f"/api/admin/sessions/{m}/pause", headers=auth)
                                    for m in paused_macs))
    await reading

    ended = 0
    for c in ending:
        try:
            st, body = await L.http(c, "GET", L.GW, L.PORT, "/api/portal/session")
            ended += st == 200 and not json.loads(body).get("active")
        except (OSError, asyncio.TimeoutError, ConnectionError, ValueError):
            pass

    result = {
        "burst_purchases": [summary(b) for b in bursts],
        "burst_purchases_all": summary([x for b in bursts for x in b]),
        "ending_purchases": summary(ending_lags),
        "pauses": summary(pauses),
        "own_session_reads": summary(reads),
        "ended_seen": ended,
        "load_average": open("/proc/loadavg").read().split()[:3],
    }
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))
    bad = result["burst_purchases_all"]["over_2s"] or result["own_session_reads"]["over_1s"] or \
        result["own_session_reads"]["answered_200"] != len(reads)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    asyncio.run(main())
