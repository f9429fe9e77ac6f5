"""The problem report of the monitor: its upload and the public address the
service sees."""

import json

from stubcore import Reply, endpoint

# An address of the documentation range, so a test can tell it arrived.
STUB_PUBLIC_ADDRESS = "198.51.100.20"


@endpoint("GET", "/tarsel/app/getRemoteIP")
def remote_ip(request):
    return Reply(200, json.dumps({"remoteIp": STUB_PUBLIC_ADDRESS}), {"Content-Type": "application/json"})


@endpoint("POST", "/cgi-bin/Notify_unicode")
def notify_unicode(request):
    # A report needs a recipient, a subject and a content; the reply body is not examined.
    fields = request.form() or {}
    if not fields.get("EMAIL") or not fields.get("SUBJECT") or "CONTENT" not in fields:
        return Reply(400, "missing fields")
    return Reply(200, "OK")
