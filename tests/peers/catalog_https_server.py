#!/usr/bin/env python3
"""A scripted catalog server for the tests: HTTPS (and plain HTTP) on 127.0.0.1 only.

Per run it makes a throwaway certificate authority and a server certificate for 127.0.0.1 and localhost with
openssl(1) in the given directory, plus an unrelated second authority. Then it prints one JSON line:
  {"https_port": N, "http_port": M, "ca": "<dir>/ca.pem", "other_ca": "<dir>/other-ca.pem"}
and reads one JSON command per line on standard input, answering each with one JSON line:
  {"op": "route", "path": "/p", "status": 200, "headers": [["Name", "value"], ...],
   (or {"Name": "value"}), "body_text" | "body_b64" | "body_file": ..., "chunked": false, "chunk_size": 65536,
   "declared_length": "text" (sent as Content-Length instead of the body's length),
   "stall_after": N (send N body bytes, then hold the connection until released), "delay_ms": 0}
  {"op": "log"}      -> {"requests": [{"scheme", "path", "headers": [[k, v]...]}...],
                         "max_concurrent": n, "max_connections": n, "connections_total": n}
  {"op": "clear"}    -> forget routes and the log, release stalled responses
  {"op": "release"}  -> release stalled responses
  {"op": "quit"}
Unknown paths answer 404.
"""
import base64
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", f"/CN=Quillet test {name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []
        self.active = 0
        self.max_concurrent = 0
        self.connections = 0
        self.max_connections = 0
        self.connections_total = 0
        self.release = threading.Event()
        self.stopping = threading.Event()


STATE = State()


def route_body(route):
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            return f.read()
    if "body_b64" in route:
        return base64.b64decode(route["body_b64"])
    return route.get("body_text", "").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"

    def log_message(self, *args):
        pass

    def setup(self):
        if self.scheme == "https":
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        with STATE.lock:
            STATE.connections += 1
            STATE.connections_total += 1
            STATE.max_connections = max(STATE.max_connections, STATE.connections)
        self._counted = True
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            if getattr(self, "_counted", False):
                with STATE.lock:
                    STATE.connections -= 1

    def do_GET(self):
        with STATE.lock:
            STATE.active += 1
            STATE.max_concurrent = max(STATE.max_concurrent, STATE.active)
            STATE.requests.append({"scheme": self.scheme, "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()]})
            route = STATE.routes.get(self.path)
        try:
            self.answer(route)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        finally:
            with STATE.lock:
                STATE.active -= 1

    def answer(self, route):
        if route is None:
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        body = route_body(route)
        self.send_response(route.get("status", 200))
        headers = route.get("headers", [])
        for name, value in (headers.items() if isinstance(headers, dict) else headers):
            self.send_header(name, value)
        chunked = route.get("chunked", False)
        stall_after = route.get("stall_after")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "declared_length" in route:
            self.send_header("Content-Length", route["declared_length"])
            self.close_connection = True
        elif stall_after is None:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Content-Length", str(len(body)))
            self.close_connection = True
        self.end_headers()
        if stall_after is not None:
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            STATE.release.wait(60)
            return
        if chunked:
            size = route.get("chunk_size", 65536)
            for start in range(0, len(body), size):
                piece = body[start:start + size]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)


class HttpsHandler(Handler):
    scheme = "https"


class HttpHandler(Handler):
    scheme = "http"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def main():
    directory = sys.argv[sys.argv.index("--dir") + 1]
    make_certificates(directory)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    https = Server(("127.0.0.1", 0), HttpsHandler)
    https.tls = tls
    plain = Server(("127.0.0.1", 0), HttpHandler)
    for server in (https, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https_port": https.server_address[1], "http_port": plain.server_address[1],
                      "ca": os.path.join(directory, "ca.pem"),
                      "other_ca": os.path.join(directory, "other-ca.pem")}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        reply = {"ok": True}
        with STATE.lock:
            if op == "route":
                STATE.routes[command["path"]] = command
            elif op == "log":
                reply = {"requests": list(STATE.requests), "max_concurrent": STATE.max_concurrent,
                         "max_connections": STATE.max_connections,
                         "connections_total": STATE.connections_total}
            elif op == "clear":
                STATE.routes.clear()
                STATE.requests.clear()
                STATE.max_concurrent = STATE.active
                STATE.max_connections = STATE.connections
                STATE.connections_total = 0
                STATE.release.set()
                STATE.release = threading.Event()
            elif op == "release":
                STATE.release.set()
                STATE.release = threading.Event()
            elif op == "quit":
                STATE.release.set()
                print(json.dumps(reply), flush=True)
                break
        print(json.dumps(reply), flush=True)
    STATE.release.set()
    https.shutdown()
    plain.shutdown()


if __name__ == "__main__":
    main()
