"""The product's own Wi-Fi storage device: WebDAV PUT of single files.

PUT /webdav/<segment>/... stores the body at <webdav root>/<segment>/...
(each segment percent-decoded; folders made as needed) and answers 201.
Segments that are empty, "." or "..", or hold "/" or NUL after decoding, are
refused with 400, so nothing is written outside the root. Without
--webdav-root every PUT answers 507."""

import os
import urllib.parse

from stubcore import SETTINGS, Reply, prefix_endpoint

PREFIX = "/webdav/"


@prefix_endpoint("PUT", PREFIX)
def webdav_put(request):
    root = SETTINGS.get("webdav_root")
    if not root:
        return Reply(507, "no storage")
    parts = []
    for raw in request.path[len(PREFIX):].split("/"):
        part = urllib.parse.unquote(raw)
        if part in ("", ".", "..") or "/" in part or "\0" in part:
            return Reply(400, "bad path")
        parts.append(part)
    target = os.path.join(root, *parts)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    tmp = target + ".part"
    with open(tmp, "wb") as f:
        f.write(request.body)
    os.replace(tmp, target)
    return Reply(201, "")
