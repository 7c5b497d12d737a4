#!/usr/bin/env python3
"""The gateway's port 80 in front of the program's port 3000.

The captive redirect of the firewall sends unpaid web traffic to the
gateway's port 80, while the program listens on 3000. A NAT redirect cannot
do that second hop: the firewall's own DNAT already decided the connection's
address, and the kernel applies only one destination NAT per connection. So,
as on the machine, a small front server on port 80 hands every connection to
127.0.0.1:3000 and names the real client in X-Forwarded-For (the program
trusts that header only from a loopback peer).

One request per connection (Connection: close) keeps the header injection
exact; websocket upgrades are passed through as a byte stream after their
request head.

Usage: front_proxy.py LISTEN_PORT UPSTREAM_PORT
"""
import asyncio
import sys

MAX_HEAD = 64 * 1024


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


def rewrite_head(head: bytes, client_ip: str) -> bytes:
    lines = head.split(b"\r\n")
    out = [lines[0]]
    upgrade = False
    for line in lines[1:]:
        if not line:
            continue
        name = line.split(b":", 1)[0].strip().lower()
        if name == b"x-forwarded-for":
            continue  # the client does not get to name itself
        if name == b"upgrade":
            upgrade = True
        if name in (b"connection", b"keep-alive", b"proxy-connection"):
            if b"upgrade" in line.lower():
                out.append(line)
            continue
        out.append(line)
    if not upgrade:
        out.append(b"Connection: close")
    out.append(b"X-Forwarded-For: " + client_ip.encode())
    return b"\r\n".join(out) + b"\r\n\r\n"


async def handle(creader, cwriter, upstream_port):
    peer = cwriter.get_extra_info("peername")
    client_ip = peer[0] if peer else ""
    try:
        head = await creader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        cwriter.close()
        return
    try:
        ureader, uwriter = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        cwriter.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        cwriter.close()
        return
    uwriter.write(rewrite_head(head[:-4], client_ip))
    await asyncio.gather(pipe(creader, uwriter), pipe(ureader, cwriter))


async def main():
    listen_port = int(sys.argv[1])
    upstream_port = int(sys.argv[2])
    server = await asyncio.start_server(lambda r, w: handle(r, w, upstream_port), "0.0.0.0", listen_port,
                                        limit=MAX_HEAD, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
