"""The remote-management server's web sockets (wss on the service port).

Two kinds of socket, told apart by the path:
  /ws/vexlonotify/...    notification sockets: kept open; what the client
                         sends is recorded; the test sends console frames and
                         closes them through the control port.
  /ws/vexlonotifydb/...  table sockets (".../prop/" for the propagation
                         tables): one request frame, one answer, then the
                         server closes (1000). Tables live in memory.

Every application frame is a text frame holding standard Base64 of a JSON
object. Table requests: {"channeltype": "insert", "table", "content": [records],
"cname", "aname", "pname", "mid"} appends the records (with the routing values
of the request) and answers {"status": "success"}; {"channeltype": "read",
"table", "operation", ...}: "pkey" answers {"content": [records of the table
with the request's cname, pname and mid]}, "custom" (table "all") answers
{"content": {"backupset": [...], "settings": [...], "scheduler": [...],
"config": [...]}} of the request's pname and mid; "adopt" is recorded and
answered {"status": "success"}.

Control port:
  GET  /ws/state          {"connections": [{"id", "kind", "path", "headers",
                          "frames", "texts", "pings", "open", "close_code",
                          "opened_at", "ping_times"}], "tables": {...}}
                          "frames" are the decoded JSON values (null for a text
                          that is not Base64 JSON), "texts" the raw texts; times
                          are the stub's monotonic seconds.
  POST /ws/send           {"id": n (default: the newest open notification
                          socket), "frame": value} or {"id", "text": raw}:
                          sends one text frame; answers {"ok": bool}
  POST /ws/close          {"id": n (default as above), "code": 4009}: the
                          server closes that socket with the code
  POST /ws/notify-script  {"on_connect": [frame, ...], "close_on_connect": [code, ...]}:
                          frames sent to every new notification socket; each
                          code closes one new socket right after its handshake
  POST /ws/table-script   {"replies": [behaviour, ...]}: the next table sockets,
                          one behaviour each, oldest first: "timeout": "30"
                          (send {"channeltype": "timeout"} first), "close": code
                          (close with it, no answer), "text": raw answer text,
                          "keep_open": true (answer and never close),
                          "no_answer": true (close without answering),
                          "silent": true (never answer, never close)
  POST /ws/tables         {"table": name, "records": [...]}: replaces a table
"""

import base64
import binascii
import json
import queue
import select
import socket
import threading
import time

from stubcore import RESETS, control

try:
    from websockets.frames import OP_CLOSE, OP_PING, OP_TEXT, Close
    from websockets.server import ServerConnection
    AVAILABLE = True
except ImportError:  # the server still runs its other endpoints
    AVAILABLE = False

_lock = threading.Lock()
_state = {}


def _fresh():
    _state.clear()
    _state.update({"connections": [], "tables": {}, "on_connect": [], "close_on_connect": [],
                   "table_replies": [], "next_id": 1})


_fresh()
RESETS.append(lambda: _with_lock(_fresh))


def _with_lock(fn):
    with _lock:
        return fn()


def encode_frame(value):
    return base64.b64encode(json.dumps(value, separators=(",", ":")).encode("utf-8")).decode("ascii")


def decode_frame(text):
    try:
        return json.loads(base64.b64decode(text, validate=True).decode("utf-8"))
    except (binascii.Error, ValueError, UnicodeDecodeError):
        return None


class Socket:
    """One accepted web socket. Only the handler's thread touches the TLS
    socket; other threads queue actions for it."""

    def __init__(self, sock, path, headers, kind):
        self.sock = sock
        self.actions = queue.Queue()
        self.record = {"id": 0, "kind": kind, "path": path, "headers": headers, "frames": [], "texts": [],
                       "pings": [], "ping_times": [], "open": True, "close_code": None,
                       "opened_at": time.monotonic()}

    def queue_action(self, action, wait=5.0):
        done = threading.Event()
        result = {}
        self.actions.put((action, done, result))
        done.wait(wait)
        return result.get("ok", False)


def is_websocket(request):
    return (request.header("Upgrade") or "").lower() == "websocket" and request.path.startswith("/ws/")


def serve(handler, request):
    """Takes over the connection of `handler` (an http.server handler whose
    request line and headers were read)."""
    handler.close_connection = True
    if not AVAILABLE:
        handler.send_error(501, "web sockets need python3-websockets")
        return
    kind = "table" if request.path.startswith("/ws/vexlonotifydb/") else "notify"
    conn = ServerConnection()
    # http.server has read the request already: hand the same bytes to the
    # protocol object, which parses them again.
    head = "GET %s HTTP/1.1\r\n" % request.target
    head += "".join("%s: %s\r\n" % (name, value) for name, value in request.headers) + "\r\n"
    conn.receive_data(head.encode("latin-1"))
    events = conn.events_received()
    if not events:
        return
    response = conn.accept(events[0])
    conn.send_response(response)
    sock = handler.connection
    sock.settimeout(5)
    for data in conn.data_to_send():
        sock.sendall(data)
    if response.status_code != 101:
        return
    ws = Socket(sock, request.path, [[k, v] for k, v in request.headers], kind)
    with _lock:
        ws.record["id"] = _state["next_id"]
        _state["next_id"] += 1
        _state["connections"].append(ws.record)
        _state.setdefault("sockets", {})[ws.record["id"]] = ws
        if kind == "notify":
            greeting = list(_state["on_connect"])
            close_now = _state["close_on_connect"].pop(0) if _state["close_on_connect"] else None
            behaviour = None
        else:
            greeting, close_now = [], None
            behaviour = _state["table_replies"].pop(0) if _state["table_replies"] else {}
    try:
        if kind == "notify":
            for frame in greeting:
                conn.send_text(encode_frame(frame).encode("ascii"))
            if close_now is not None:
                conn.send_close(int(close_now))
        _loop(conn, ws, behaviour)
    except OSError:
        pass
    finally:
        try:  # the server ends the TCP connection after the closing handshake
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        with _lock:
            ws.record["open"] = False
            if ws.record["close_code"] is None:
                ws.record["close_code"] = conn.close_code
            _state.get("sockets", {}).pop(ws.record["id"], None)


def _flush(conn, sock):
    for data in conn.data_to_send():
        if data:
            sock.sendall(data)


def _loop(conn, ws, behaviour):
    sock = ws.sock
    while True:
        _flush(conn, sock)
        while not ws.actions.empty():
            action, done, result = ws.actions.get()
            try:
                if action[0] == "text":
                    conn.send_text(action[1].encode("utf-8"))
                elif action[0] == "close":
                    conn.send_close(action[1])
                result["ok"] = True
            except Exception:  # noqa: BLE001 - the socket is closing
                result["ok"] = False
            done.set()
            _flush(conn, sock)
        if conn.state.name == "CLOSED":
            return
        if not sock.pending():
            readable, _, _ = select.select([sock], [], [], 0.02)
            if not readable:
                continue
        try:
            data = sock.recv(65536)
        except TimeoutError:
            continue
        except OSError:
            return
        if not data:
            conn.receive_eof()
            _flush(conn, sock)
            return
        conn.receive_data(data)
        for frame in conn.events_received():
            _received(conn, ws, frame, behaviour)
        _flush(conn, sock)
        if conn.state.name == "CLOSED":
            return


def _received(conn, ws, frame, behaviour):
    if frame.opcode == OP_PING:
        with _lock:
            ws.record["pings"].append(frame.data.decode("utf-8", "replace"))
            ws.record["ping_times"].append(time.monotonic())
        return
    if frame.opcode == OP_CLOSE:
        with _lock:
            try:
                ws.record["close_code"] = Close.parse(frame.data).code if frame.data else 1005
            except Exception:  # noqa: BLE001
                ws.record["close_code"] = 1002
        return
    if frame.opcode != OP_TEXT:
        return
    text = frame.data.decode("utf-8", "replace")
    value = decode_frame(text)
    with _lock:
        ws.record["texts"].append(text)
        ws.record["frames"].append(value)
    if ws.record["kind"] == "table":
        _answer_table(conn, ws, value, behaviour or {})


def _answer_table(conn, ws, request, behaviour):
    if behaviour.get("silent"):
        return
    if behaviour.get("timeout") is not None:
        conn.send_text(encode_frame({"channeltype": "timeout", "content": str(behaviour["timeout"])}).encode("ascii"))
    if behaviour.get("close") is not None:
        conn.send_close(int(behaviour["close"]))
        return
    if behaviour.get("no_answer"):
        conn.send_close(1000)
        return
    if behaviour.get("text") is not None:
        answer = behaviour["text"]
    else:
        answer = encode_frame(_table_answer(ws, request))
    conn.send_text(answer.encode("utf-8"))
    if not behaviour.get("keep_open"):
        conn.send_close(1000)


def _table_answer(ws, request):
    if not isinstance(request, dict):
        return {"status": "failure", "output": "not a JSON object"}
    kind = request.get("channeltype")
    table = request.get("table", "")
    if ws.record["path"].rstrip("/").endswith("/prop"):
        table = "prop:" + table
    with _lock:
        tables = _state["tables"]
        if kind == "insert":
            content = request.get("content")
            records = content if isinstance(content, list) else [content]
            for r in records:
                stored = dict(r) if isinstance(r, dict) else {"value": r}
                for key in ("cname", "aname", "pname", "mid"):
                    stored.setdefault(key, request.get(key))
                tables.setdefault(table, []).append(stored)
            return {"status": "success"}
        if kind == "adopt":
            return {"status": "success"}
        if kind == "read":
            def mine(r):
                return all(r.get(k) == request.get(k) for k in ("cname", "pname", "mid") if request.get(k) is not None)
            if request.get("operation") == "custom":
                return {"content": {name: [r for r in tables.get(name, []) if mine(r)]
                                    for name in ("backupset", "settings", "scheduler", "config")}}
            return {"content": [r for r in tables.get(table, []) if mine(r)]}
    return {"status": "failure", "output": "unknown channeltype"}


def _socket_for(order, kind="notify"):
    with _lock:
        sockets = _state.get("sockets", {})
        if order.get("id") is not None:
            return sockets.get(int(order["id"]))
        candidates = [s for s in sockets.values() if s.record["kind"] == kind]
        return candidates[-1] if candidates else None


@control("GET", "/ws/state")
def ws_state(_body):
    with _lock:
        return json.loads(json.dumps({"connections": _state["connections"], "tables": _state["tables"]}))


@control("POST", "/ws/send")
def ws_send(body):
    order = json.loads(body or b"{}")
    ws = _socket_for(order)
    if ws is None:
        return {"ok": False}
    text = order["text"] if "text" in order else encode_frame(order.get("frame"))
    return {"ok": ws.queue_action(("text", text))}


@control("POST", "/ws/close")
def ws_close(body):
    order = json.loads(body or b"{}")
    ws = _socket_for(order)
    if ws is None:
        return {"ok": False}
    return {"ok": ws.queue_action(("close", int(order.get("code", 1000))))}


@control("POST", "/ws/notify-script")
def ws_notify_script(body):
    order = json.loads(body or b"{}")
    with _lock:
        if "on_connect" in order:
            _state["on_connect"] = list(order["on_connect"])
        _state["close_on_connect"].extend(order.get("close_on_connect", []))
    return {"ok": True}


@control("POST", "/ws/table-script")
def ws_table_script(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["table_replies"].extend(order.get("replies", []))
    return {"ok": True}


@control("POST", "/ws/tables")
def ws_tables(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["tables"][order["table"]] = list(order.get("records", []))
    return {"ok": True}

