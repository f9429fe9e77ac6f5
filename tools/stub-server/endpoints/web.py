"""The web site, the ping endpoint of the proxy check and a generic echo."""

import json

from stubcore import Reply, endpoint


@endpoint("POST", "/")
def ping(request):
    # The proxy check only looks at the status.
    return Reply(200, "OK")


@endpoint("GET", "/")
def home_page(request):
    return Reply(200, "<html><body>Tarsel</body></html>", {"Content-Type": "text/html"})


@endpoint("*", "/echo")
def echo(request):
    return Reply(200, json.dumps(request.record()), {"Content-Type": "application/json"})
