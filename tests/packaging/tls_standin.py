#!/usr/bin/env python3
"""Stand-in of the maker's update service and cloud over https, for the
bundle check: serves the files under ROOT (GET), answers a heartbeat POST
to /api/device/heartbeat with {"ok": true} and appends each one's body as a
line to RECORD. Listens on 127.0.0.1:443 of the network namespace it is
started in, with the certificate and key the check made.

    tls_standin.py ROOT CERT KEY RECORD
"""
import functools
import http.server
import json
import ssl
import sys

root, cert, key, record = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/api/device/heartbeat":
            self.send_error(404)
            return
        with open(record, "a") as f:
            f.write(json.dumps({"host": self.headers.get("Host"), "body": body.decode()}) + "\n")
        reply = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, fmt, *args):
        sys.stderr.write("tls stand-in: " + (fmt % args) + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), functools.partial(Handler, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
