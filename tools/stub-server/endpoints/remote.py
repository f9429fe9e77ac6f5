"""The remote-management server's long-poll verbs and the server-time service.

Channels are named by the request's "cname". Each channel has a queue of
messages with sequence numbers (filled by "push" without "ps=1", served by
"sub"), one stored document ("push" with "ps=1", served as a "file" reply to a
"sub" with "ps=1") and a queue of scripted replies (control port), which come
before anything else. A "sub" with nothing to serve answers "noop" after a
short wait. Registrations ("cdpush") and device records ("cbpush") are kept per
channel for tests to read.

Control port:
  POST /remote/script  {"cname": "...", "replies": [reply, ...]}: each reply is
                       the JSON value to answer (a dictionary with plain or
                       alias keys, an array, ...), used once, oldest first.
  POST /remote/hold    {"cname": "...", "seconds": s, "count": n}: the next n
                       (default 1) "sub" requests of that channel are answered
                       "noop" only after s seconds (a server that never
                       answers in a test's time); they are recorded as they
                       arrive. Scripted replies of the channel come first.
  POST /remote/store   {"cname": "...", "content": "..."}: sets the stored
                       document (content as sent, request-value encoded).
  POST /remote/refuse  {"cname": "...", "replies": [reply, ...]}: the next
                       stored-form pushes ("ps=1") to that channel are refused,
                       one reply each, oldest first; a reply is a stub reply
                       order ({"status": 503}, {"action": "drop"}, ...). A
                       refused push stores nothing and is kept under "refused".
  GET  /remote/state   {"registrations": {cname: [fields, ...]},
                       "admin_registrations": {cname: [fields, ...]} (the
                       administrator dashboard's, with "at"), "devices": {...},
                       "stored": {...}, "queues": {...}, "cleared": [...],
                       "answers": {cname: [[verb, content], ...]},
                       "pushed": {cname: [content, ...]}, "refused": {cname: [content, ...]}}
                       "pushed" holds every stored-form push taken (status and
                       log pushes among them), oldest first, content as sent.
  POST /remote/browsers {"cname": "<account>_browser", "lists": [[entry, ...], ...],
                       "devices": [...]}: the account's browser list. Each
                       request of the channel is answered by the next list (the
                       last one again once they are used up), in the first form
                       ({"type": "data", "content": {"browser": [...],
                       "device": [...]}}). An entry {"bid", "stage", "age"} gets
                       "time" = the requester's server time less "age" seconds;
                       an entry with "time" keeps it. A browser removed with
                       "cbpush" rm=1 leaves every list.

The web-console verbs "websock" (an answer in "content") and "websockr" (the
next wait, still carrying the last answer) are kept per channel under
"answers" and then served as "sub" is.
"""

import json
import threading
import time
import urllib.parse

from stubcore import RESETS, SETTINGS, Reply, control, endpoint

NOOP_WAIT_SECONDS = 0.3

_lock = threading.Condition()
_state = {}


def _fresh():
    _state.clear()
    _state.update({"queues": {}, "next_seq": {}, "stored": {}, "scripted": {}, "registrations": {}, "admin_registrations": {},
                   "devices": {}, "cleared": [], "browsers": {}, "answers": {}, "pushed": {},
                   "refused": {}, "refusals": {}, "holds": {}})


_fresh()
RESETS.append(lambda: _with_lock(_fresh))


def _with_lock(fn):
    with _lock:
        fn()
        _lock.notify_all()


def long_poll_fields(request):
    """The body's fields: the leading "?" stripped, "content" kept raw (its
    request-value encoding uses "+" and "/"), every other value decoded."""
    try:
        text = request.body.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if text.startswith("?"):
        text = text[1:]
    fields = {}
    for part in text.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        name = urllib.parse.unquote(name)
        fields[name] = value if name == "content" else urllib.parse.unquote(value)
    return fields


def _json(value):
    return Reply(200, json.dumps(value), {"Content-Type": "application/json"})


def _next_seq(cname):
    seq = _state["next_seq"].get(cname, 0) + 1
    _state["next_seq"][cname] = seq
    return seq


@endpoint("POST", "/sub")
def sub(request):
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    cname = fields["cname"]
    stored_form = fields.get("ps") == "1"
    deadline = time.monotonic() + SETTINGS.get("noop_wait", NOOP_WAIT_SECONDS)
    with _lock:
        while True:
            scripted = _state["scripted"].get(cname)
            if scripted:
                return _json(scripted.pop(0))
            holds = _state["holds"].get(cname)
            if holds:
                seconds = holds.pop(0)
                reply = _json({"type": "noop"})
                reply.delay = seconds
                return reply
            browsers = _browser_list_reply(cname, fields.get("st", ""))
            if browsers is not None:
                return _json(browsers)
            if stored_form and cname in _state["stored"]:
                return _json({"type": "file", "content": _state["stored"][cname],
                              "seq": _state["next_seq"].get(cname, 0)})
            queue = _state["queues"].get(cname)
            if not stored_form and queue:
                message = queue.pop(0)
                return _json({"type": "data", "content": message["content"], "seq": message["seq"]})
            left = deadline - time.monotonic()
            if left <= 0:
                return _json({"type": "noop"})
            _lock.wait(left)


@endpoint("POST", "/push")
def push(request):
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    cname = fields["cname"]
    if "content" not in fields:
        # A plain request sent with the verb "push" (a progress channel's wait
        # after it pushed a line) waits as "sub" does.
        return sub(request)
    with _lock:
        if fields.get("ps") == "1":
            refusals = _state["refusals"].get(cname)
            if refusals:
                _state["refused"].setdefault(cname, []).append(fields.get("content", ""))
                return Reply.from_json(refusals.pop(0))
            _state["stored"][cname] = fields.get("content", "")
            _state["pushed"].setdefault(cname, []).append(fields.get("content", ""))
        else:
            _state["queues"].setdefault(cname, []).append(
                {"seq": _next_seq(cname), "content": fields.get("content", "")})
        _lock.notify_all()
    return _json({"type": "ok"})


@endpoint("POST", "/cdpush")
def cdpush(request):
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    with _lock:
        # A profile's registration with its administrator's dashboard (it
        # carries the alive state "at") is kept apart from the account's.
        if "at" in fields:
            _state["admin_registrations"].setdefault(fields["cname"], []).append(fields)
            return _json({"type": "ok"})
        # A scripted reply for the account's channel answers the registration
        # instead (a refusal): nothing is registered then.
        scripted = _state["scripted"].get(fields["cname"])
        if scripted:
            return _json(scripted.pop(0))
        _state["registrations"].setdefault(fields["cname"], []).append(fields)
    return _json({"type": "ok"})


@endpoint("POST", "/cbpush")
def cbpush(request):
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    with _lock:
        _state["devices"].setdefault(fields["cname"], []).append(fields)
        _forget_browser(fields)
    return _json({"type": "ok"})


@endpoint("POST", "/clear")
def clear(request):
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    with _lock:
        _state["queues"].pop(fields["cname"], None)
        _state["cleared"].append(fields["cname"])
    return _json({"type": "ok"})


def _decode_server_time(text):
    """The whole seconds an encoded server time stands for (0 when none)."""
    out = []
    for i in range(0, len(text) - len(text) % 4, 4):
        c, d, a, b = text[i:i + 4]
        out.append(a + b + c + d)
    plain = "".join(out) + text[len(text) - len(text) % 4:]
    return int(plain[:10]) if plain[:10].isdigit() else 0


def _browser_list_reply(cname, encoded_time):
    """The next browser list of an account's browser-list channel, or None.
    Called with the lock held."""
    order = _state["browsers"].get(cname)
    if order is None:
        return None
    lists = order["lists"]
    current = lists.pop(0) if len(lists) > 1 else (lists[0] if lists else [])
    now = _decode_server_time(encoded_time)
    browsers = []
    for entry in current:
        if entry.get("bid") in order["removed"]:
            continue
        item = {key: value for key, value in entry.items() if key != "age"}
        if "time" not in item:
            item["time"] = str(now - int(entry.get("age", 0)))
        browsers.append(item)
    return {"type": "data", "content": {"browser": browsers, "device": order.get("devices", [])}}


def _forget_browser(fields):
    """A browser removal ("rm=1" with "bid") drops it from its account's lists."""
    order = _state["browsers"].get(fields["cname"])
    if order is not None and fields.get("rm") == "1" and fields.get("bid"):
        order["removed"].add(fields["bid"])


def _web_console(request, verb):
    """"websock" / "websockr": the answer (if any) is kept, then the channel is
    served as "sub" serves it."""
    fields = long_poll_fields(request)
    if fields is None or not fields.get("cname"):
        return Reply(400, "no channel")
    with _lock:
        _state["answers"].setdefault(fields["cname"], []).append([verb, fields.get("content", "")])
    return sub(request)


@endpoint("POST", "/websock")
def websock(request):
    return _web_console(request, "websock")


@endpoint("POST", "/websockr")
def websockr(request):
    return _web_console(request, "websockr")


@control("POST", "/remote/browsers")
def set_browsers(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["browsers"][order["cname"]] = {"lists": list(order.get("lists", [])),
                                              "devices": order.get("devices", []), "removed": set()}
        _lock.notify_all()
    return {"ok": True}


def encrypt_server_time(seconds):
    """The server-time encoding: "%d000000", then each whole group of four
    characters a b c d written c d a b."""
    text = "%d000000" % seconds
    out = []
    for i in range(0, len(text) - len(text) % 4, 4):
        a, b, c, d = text[i:i + 4]
        out.append(c + d + a + b)
    return "".join(out) + text[len(text) - len(text) % 4:]


@endpoint("POST", "/tarsel/viewjsp/RemoteLogin.jsp")
def remote_login(request):
    fields = request.form() or {}
    if not fields.get("uid") or not fields.get("pwd"):
        return _json({"error": "invalid credentials"})
    return _json({"token": encrypt_server_time(int(SETTINGS.get("server_time") or time.time()))})


@endpoint("POST", "/tarselent/api/token/getNSToken")
def ns_token(request):
    """The server time of a sub-account's administrator channel."""
    fields = request.form() or {}
    if not fields.get("uid") or not fields.get("pwd") or not fields.get("parent"):
        return _json({"error": "invalid credentials"})
    return _json({"token": encrypt_server_time(int(SETTINGS.get("server_time") or time.time()))})


@control("POST", "/remote/script")
def script(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["scripted"].setdefault(order["cname"], []).extend(order.get("replies", []))
        _lock.notify_all()
    return {"ok": True}


@control("POST", "/remote/hold")
def hold(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["holds"].setdefault(order["cname"], []).extend(
            [float(order.get("seconds", 600))] * int(order.get("count", 1)))
    return {"ok": True}


@control("POST", "/remote/refuse")
def refuse(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["refusals"].setdefault(order["cname"], []).extend(order.get("replies", []))
    return {"ok": True}


@control("POST", "/remote/store")
def store(body):
    order = json.loads(body or b"{}")
    with _lock:
        _state["stored"][order["cname"]] = order.get("content", "")
        _lock.notify_all()
    return {"ok": True}


@control("GET", "/remote/state")
def state(_body):
    with _lock:
        return {key: _state[key] for key in ("registrations", "admin_registrations", "devices", "stored", "queues", "cleared", "answers",
                                          "pushed", "refused")}
