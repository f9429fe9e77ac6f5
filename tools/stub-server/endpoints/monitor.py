"""The services the monitor calls: the one-time web token, the desktop
notification feed, the private-cloud quota and the setup download."""

from stubcore import Reply, endpoint
from endpoints.update import STUB_PACKAGE


@endpoint("POST", "/tarsel/desktop/getToken")
def get_token(request):
    # A token that names the operation, so a test sees which one was asked
    # for; without credentials the service refuses.
    fields = request.form() or {}
    if not fields.get("uid") or not fields.get("pwd"):
        return Reply(200, "ERROR:invalid credentials")
    return Reply(200, "SUCCESS:tok-%s\n" % fields.get("op_type", "none"))


@endpoint("POST", "/cgi-bin/get_desktop_notification.cgi")
def desktop_notification(request):
    fields = request.form() or {}
    if not fields.get("username"):
        return Reply(200, '<?xml version="1.0"?><root message="FAILURE"/>')
    return Reply(200, '<?xml version="1.0"?>\n<notification>\n'
                      '  <TITLE>More space for less</TITLE>\n'
                      '  <desc>Double your storage this month.</desc>\n'
                      '  <Button_LINK>https://www.tarsel.example/offer</Button_LINK>\n'
                      '</notification>\n')


@endpoint("POST", "/vexlo/getAccountQuota")
def account_quota(request):
    fields = request.form() or {}
    if not fields.get("uid") or not fields.get("pwd"):
        return Reply(200, '<?xml version="1.0"?><root/>')
    return Reply(200, '<?xml version="1.0"?><root><quota totalquota="1073741824" '
                      'usedquota="536870912"/></root>')


@endpoint("GET", "/downloads/" + STUB_PACKAGE)
def setup_download(request):
    # The package whose SHA-256 the update service reports.
    return Reply(200, b"stub package\n", {"Content-Type": "application/octet-stream"})
