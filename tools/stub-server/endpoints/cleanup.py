"""The older accounts' delete requests and the listing service.

GET /cgi-bin/delete_mac_long_1206.cgi (and delete_mac_1206.cgi) with user,
password and path1..pathN (in the query, or as a form body on POST): answers
one line "unlink: /<path>" per path (the "plus_encode_mac" and
"and_encode_mac" of a path turned back into "+" and "&"); without a user or a
password it answers "Invalid path.".

POST /cgi-bin/localdb_list_files_server_long.cgi (and
localdb_list_files_server.cgi) with the form fields user and passwd: starts a
listing ("Listing started."), or "Invalid account." when one is missing.

GET /cgi-bin/ldb_file_present.cgi?user=U&num=N: "filelist.ldb:yes" (num 1) or
"filelist_final.ldb:yes" (num 2); tests queue other answers through the
control port."""

import re

from stubcore import Reply, endpoint


def _delete(request):
    fields = request.query_fields()
    if request.method == "POST":
        fields = request.form() or {}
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


for _method in ("GET", "POST"):
    endpoint(_method, "/cgi-bin/delete_mac_long_1206.cgi")(_delete)
    endpoint(_method, "/cgi-bin/delete_mac_1206.cgi")(_delete)


def _listing(request):
    fields = request.form() or {}
    if not fields.get("user") or not fields.get("passwd"):
        return Reply(200, "Invalid account.\n")
    return Reply(200, "Listing started.\n")


endpoint("POST", "/cgi-bin/localdb_list_files_server_long.cgi")(_listing)
endpoint("POST", "/cgi-bin/localdb_list_files_server.cgi")(_listing)


@endpoint("GET", "/cgi-bin/ldb_file_present.cgi")
def _present(request):
    fields = request.query_fields()
    name = "filelist_final.ldb" if fields.get("num") == "2" else "filelist.ldb"
    return Reply(200, name + ":yes\n")


@endpoint("GET", "/cgi-bin/list_files_mac_new.cgi")
def _list_files(request):
    """A folder listing: without user or passwd "Invalid account.", without a
    path "Invalid path.", else an empty listing; tests queue listings
    ("<prefix>//<name>|<size>|<date>|<mode>" records joined by "||")."""
    fields = request.query_fields()
    if not fields.get("user") or not fields.get("passwd"):
        return Reply(200, "Invalid account.")
    if not fields.get("path"):
        return Reply(200, "Invalid path.")
    return Reply(200, "\n")
