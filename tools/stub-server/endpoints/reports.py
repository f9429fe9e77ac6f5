"""The account server's report endpoints: the dashboard's backup summary and
the e-mail notification of scheduled jobs."""

from stubcore import Reply, endpoint


@endpoint("POST", "/cgi-bin/tarsel_backup_summary.cgi")
def backup_summary(request):
    # The daemon only traces the reply.
    fields = request.form() or {}
    return Reply(200, "SUCCESS" if fields.get("username") else "FAIL")


@endpoint("POST", "/cgi-bin/Notify_email_tarsel")
def notify_email(request):
    # The reply body is not examined by the daemon.
    fields = request.form() or {}
    return Reply(200, "SUCCESS" if fields.get("EMAIL") else "FAIL")
