"""The older accounts' delete requests of the automatic sync.

GET /cgi-bin/delete_mac_long_1206.cgi (and delete_mac_1206.cgi) with user,
password and path1..pathN: answers one line "unlink: /<path>" per path (the
"plus_encode_mac" and "and_encode_mac" of a path turned back into "+" and
"&"); without a user or a password it answers "Invalid path."."""

import re

from stubcore import Reply, endpoint


def _delete(request):
    fields = request.query_fields()
    if not fields.get("user") or not fields.get("password"):
        return Reply(200, "Invalid path.\n")
    numbered = []
    for name, value in fields.items():
        match = re.fullmatch(r"path(\d+)", name)
        if match:
            numbered.append((int(match.group(1)), value))
    lines = []
    for _, value in sorted(numbered):
        path = value.replace("plus_encode_mac", "+").replace("and_encode_mac", "&")
        lines.append("unlink: /" + path)
    return Reply(200, "".join(line + "\n" for line in lines))


endpoint("GET", "/cgi-bin/delete_mac_long_1206.cgi")(_delete)
endpoint("GET", "/cgi-bin/delete_mac_1206.cgi")(_delete)
