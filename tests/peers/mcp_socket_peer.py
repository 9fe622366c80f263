#!/usr/bin/env python3
"""A raw peer of the tool socket for the tool-server tests.

client PATH B64 [--half-close] [--timeout S]
    Connects, sends the decoded bytes as they are (frames are the caller's business), optionally shuts its
    writing side, then reads until the server closes or the time-out passes. Prints one JSON line:
    {"connected": bool, "error": str?, "received": b64, "closed": bool}.
server PATH
    Listens at PATH (as whatever user runs it), prints "ready", answers one framed request with the frame
    {"content":[{"type":"text","text":"foreign"}]} and exits.
"""
import base64
import json
import os
import socket
import struct
import sys


def client(path, payload, half_close, timeout):
    out = {"connected": False, "received": "", "closed": False}
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
    except OSError as error:
        out["error"] = error.strerror or str(error)
        print(json.dumps(out), flush=True)
        return
    out["connected"] = True
    received = b""
    try:
        if payload:
            s.sendall(payload)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                out["closed"] = True
                break
            received += chunk
    except socket.timeout:
        pass
    except OSError as error:
        out["error"] = error.strerror or str(error)
        out["closed"] = True
    out["received"] = base64.b64encode(received).decode()
    print(json.dumps(out), flush=True)


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def server(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    os.chmod(path, 0o666)
    s.listen(8)
    print("ready", flush=True)
    s.settimeout(30)
    conn, _ = s.accept()
    conn.settimeout(30)
    try:
        (length,) = struct.unpack(">I", read_exactly(conn, 4))
        read_exactly(conn, length)
        reply = json.dumps({"content": [{"type": "text", "text": "foreign"}]}).encode()
        conn.sendall(struct.pack(">I", len(reply)) + reply)
    except EOFError:
        pass
    conn.close()
    s.close()


def main():
    if sys.argv[1] == "client":
        args = sys.argv[2:]
        half_close = "--half-close" in args
        timeout = 10.0
        if "--timeout" in args:
            timeout = float(args[args.index("--timeout") + 1])
        client(args[0], base64.b64decode(args[1]), half_close, timeout)
    elif sys.argv[1] == "server":
        server(sys.argv[2])


if __name__ == "__main__":
    main()
