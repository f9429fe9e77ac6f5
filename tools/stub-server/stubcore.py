"""Shared pieces of the stub server: the request record, the reply and the
endpoint registry. Endpoint modules (endpoints/*.py) import from here."""

import base64
import urllib.parse

ENDPOINTS = {}
PREFIX_ENDPOINTS = []  # (METHOD, path prefix, handler), first match wins
SETTINGS = {}          # values of the command line that endpoints read
RESETS = []            # functions that forget an endpoint module's state (POST /reset)
CONTROL = {}           # (METHOD, path) -> handler(body bytes) -> JSON value, on the control port


class Request:
    """One request as the server received it."""

    def __init__(self, method, target, headers, body, secure):
        self.method = method
        self.target = target
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query = split.query
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body        # bytes
        self.secure = secure

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def query_fields(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))

    def form(self):
        """The body's form fields when it is a form, else None."""
        kind = (self.header("Content-Type") or "").split(";")[0].strip().lower()
        if kind != "application/x-www-form-urlencoded":
            return None
        try:
            text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            return None
        return dict(urllib.parse.parse_qsl(text, keep_blank_values=True))

    def record(self):
        try:
            text = self.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        return {
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "query_fields": self.query_fields(),
            "headers": [[k, v] for k, v in self.headers],
            "body": text,
            "body_base64": base64.b64encode(self.body).decode("ascii"),
            "form": self.form(),
            "secure": self.secure,
        }


class Reply:
    """What the server answers. drop=True closes the connection without a reply;
    delay holds the reply back for that many seconds."""

    def __init__(self, status=200, body=b"", headers=None, drop=False, delay=0.0):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = headers or {}
        self.drop = drop
        self.delay = delay

    @staticmethod
    def from_json(order):
        body = order.get("body", "")
        if "body_base64" in order:
            body = base64.b64decode(order["body_base64"])
        return Reply(status=order.get("status", 200), body=body, headers=order.get("headers"),
                     drop=order.get("action") == "drop", delay=order.get("delay", 0.0))


def endpoint(method, path):
    """Registers a handler for METHOD PATH ("*" for any method). The handler
    takes a Request and returns a Reply."""

    def register(fn):
        ENDPOINTS[(method.upper(), path)] = fn
        return fn

    return register


def prefix_endpoint(method, prefix):
    """Registers a handler for every path that begins with PREFIX."""

    def register(fn):
        PREFIX_ENDPOINTS.append((method.upper(), prefix, fn))
        return fn

    return register


def find_endpoint(method, path):
    found = ENDPOINTS.get((method.upper(), path)) or ENDPOINTS.get(("*", path))
    if found:
        return found
    for m, prefix, fn in PREFIX_ENDPOINTS:
        if m in (method.upper(), "*") and path.startswith(prefix):
            return fn
    return None


def control(method, path):
    """Registers a control-port handler for METHOD PATH. The handler takes the
    request body (bytes) and returns a JSON value to answer."""

    def register(fn):
        CONTROL[(method.upper(), path)] = fn
        return fn

    return register
