#!/usr/bin/env python3
"""Loopback stand-in for the maker's web services (see README.md).

Serves HTTPS on 127.0.0.1 with the certificate it is given, answers the
endpoints registered in endpoints/*.py, and records every request. A plain
HTTP control port on 127.0.0.1 lets a test read the records and queue scripted
replies. Optionally it also runs a forward proxy (CONNECT) that asks for Basic
credentials and records what it received.
"""

import argparse
import base64
import collections
import http.server
import importlib
import json
import os
import pkgutil
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import endpoints  # noqa: E402
from endpoints import websock  # noqa: E402
from stubcore import CONTROL, RESETS, SETTINGS, Reply, Request, find_endpoint  # noqa: E402

LOOPBACK = "127.0.0.1"


class Stub:
    """What the servers share: records and scripted replies."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.proxy_requests = []
        self.scripts = collections.defaultdict(collections.deque)  # (METHOD|*, path) -> replies
        self.prefix_scripts = collections.defaultdict(collections.deque)  # (METHOD|*, prefix) -> replies

    def record(self, request):
        with self.lock:
            self.requests.append(request.record())

    def scripted(self, method, path):
        with self.lock:
            for key in ((method.upper(), path), ("*", path)):
                queue = self.scripts.get(key)
                if queue:
                    return queue.popleft()
            for (m, prefix), queue in self.prefix_scripts.items():
                if queue and m in (method.upper(), "*") and path.startswith(prefix):
                    return queue.popleft()
        return None

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.proxy_requests.clear()
            self.scripts.clear()
            self.prefix_scripts.clear()


STUB = Stub()


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(handler.rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StubServer/1"

    def log_message(self, fmt, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def serve(self):
        upgrade = Request(self.command, self.path, list(self.headers.items()), b"",
                          secure=isinstance(self.connection, ssl.SSLSocket))
        if websock.is_websocket(upgrade):
            return websock.serve(self, upgrade)
        body = read_body(self)
        request = Request(self.command, self.path, list(self.headers.items()), body,
                          secure=isinstance(self.connection, ssl.SSLSocket))
        STUB.record(request)
        reply = STUB.scripted(request.method, request.path)
        if reply is None:
            handler = find_endpoint(request.method, request.path)
            reply = handler(request) if handler else Reply(404, "not found")
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            self.close_connection = True
            return
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            secure = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate, or we refused theirs
        try:
            self.RequestHandlerClass(secure, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                secure.close()
            except OSError:
                pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, value, status=200):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with STUB.lock:
            if self.path == "/requests":
                return self.answer({"requests": list(STUB.requests)})
            if self.path == "/proxy-requests":
                return self.answer({"requests": list(STUB.proxy_requests)})
        if self.path == "/health":
            return self.answer({"ok": True})
        if ("GET", self.path) in CONTROL:
            return self.answer(CONTROL[("GET", self.path)](b""))
        self.answer({"error": "unknown"}, 404)

    def do_POST(self):
        body = read_body(self)
        if self.path == "/reset":
            STUB.reset()
            for fn in RESETS:
                fn()
            return self.answer({"ok": True})
        if self.path == "/script":
            order = json.loads(body or b"{}")
            key = (order.get("method", "*").upper(), order["path"])
            table = STUB.prefix_scripts if order.get("prefix") else STUB.scripts
            with STUB.lock:
                table[key].extend(Reply.from_json(r) for r in order.get("responses", []))
            return self.answer({"ok": True})
        if ("POST", self.path) in CONTROL:
            return self.answer(CONTROL[("POST", self.path)](body))
        self.answer({"error": "unknown"}, 404)


class ProxyHandler(socketserver.StreamRequestHandler):
    """A forward proxy for CONNECT to loopback that wants Basic credentials."""

    def handle(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            parts = line.decode("latin-1").split()
            if len(parts) != 3:
                return
            method, target, _ = parts
            headers = []
            while True:
                h = self.rfile.readline(65537)
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers.append((name.strip(), value.strip()))
            auth = next((v for k, v in headers if k.lower() == "proxy-authorization"), None)
            user = password = None
            if auth and auth.lower().startswith("basic "):
                decoded = base64.b64decode(auth[6:].strip()).decode("utf-8", "replace")
                user, _, password = decoded.partition(":")
            with STUB.lock:
                STUB.proxy_requests.append({"method": method, "target": target,
                                            "headers": [[k, v] for k, v in headers],
                                            "proxy_user": user, "proxy_password": password})
            if method != "CONNECT":
                self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if (user, password) != self.server.credentials:
                self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"stub\"\r\nContent-Length: 0\r\n\r\n")
                continue
            host, _, port = target.rpartition(":")
            if host not in (LOOPBACK, "localhost"):
                self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            try:
                upstream = socket.create_connection((host, int(port)), timeout=10)
            except OSError:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            pipe(self.connection, upstream)
            return


def pipe(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], 30)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        b.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1/localhost, through the
    openssl command (for running the stub by hand)."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(pem) and os.path.exists(key):
        return pem, key
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
        "-subj", "/CN=Stub Server Test CA", "-keyout", ca_key, "-out", ca_pem)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-days", "30",
        "-extfile", ext, "-out", pem)
    return pem, key


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", help="server certificate chain (PEM, leaf first)")
    parser.add_argument("--key", help="server private key (PEM)")
    parser.add_argument("--cert-dir", help="make a test CA and server certificate here when --cert is not given")
    parser.add_argument("--client-ca", help="require client certificates that chain to this CA (PEM)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--proxy-auth-file", help="also run a CONNECT proxy that wants the USER:PASSWORD in this file")
    parser.add_argument("--port-file", help="write the ports (JSON) to this file")
    parser.add_argument("--webdav-root", help="the Wi-Fi storage device: PUT /webdav/... stores bodies here")
    args = parser.parse_args()
    SETTINGS["webdav_root"] = args.webdav_root

    for module in pkgutil.iter_modules(endpoints.__path__):
        importlib.import_module("endpoints." + module.name)

    cert, key = args.cert, args.key
    if not cert:
        cert, key = make_certificates(args.cert_dir or os.path.join(os.getcwd(), "stub-certs"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)

    service = TLSServer((LOOPBACK, args.port), ServiceHandler, context)
    control = http.server.ThreadingHTTPServer((LOOPBACK, 0), ControlHandler)
    control.daemon_threads = True
    ports = {"port": service.server_address[1], "control_port": control.server_address[1]}
    servers = [service, control]
    if args.proxy_auth_file:
        proxy = ProxyServer((LOOPBACK, 0), ProxyHandler)
        with open(args.proxy_auth_file, encoding="utf-8") as f:
            user, _, password = f.read().rstrip("\n").partition(":")
        proxy.credentials = (user, password)
        ports["proxy_port"] = proxy.server_address[1]
        servers.append(proxy)

    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    line = json.dumps(ports)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.port_file)
    print(line, flush=True)
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
