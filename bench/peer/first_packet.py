#!/usr/bin/env python3
"""Time from authorising a client to its first answer from the WAN host.

Run inside the client's network namespace:

  first_packet.py HOST PORT -- AUTH_COMMAND...

Starts AUTH_COMMAND (an argument vector, no shell), then keeps opening
fresh connections to HOST:PORT (10 ms each) until one gets the WAN host's
own answer ("wan-ok"), and prints the milliseconds from just before the
command started to that answer. Gives up after 10 s (prints "timeout").
"""
import socket
import subprocess
import sys
import time


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    cmd = sys.argv[sys.argv.index("--") + 1:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while time.monotonic() - t0 < 10:
        try:
            with socket.create_connection((host, port), timeout=0.01) as s:
                s.settimeout(0.5)
                s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                got = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                if b"wan-ok" in got:
                    print(f"{(time.monotonic() - t0) * 1000:.1f}")
                    proc.wait(timeout=10)
                    return 0
        except OSError:
            pass
        time.sleep(0.002)
    print("timeout")
    proc.kill()
    return 1


if __name__ == "__main__":
    sys.exit(main())
