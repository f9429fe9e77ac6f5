"""The account service's local-backup usage report."""

from stubcore import Reply, endpoint


@endpoint("POST", "/cgi-bin/update_local_backup_info.cgi")
def update_local_backup_info(request):
    # The reply body is not examined by the daemon.
    return Reply(200, "SUCCESS")


@endpoint("POST", "/cgi-bin/v1/user-details.cgi")
def user_details(request):
    # The account details the scheduler asks for once a day: an active
    # account of the main kind with its servers and quota, or a failed login
    # without a password.
    fields = request.form() or {}
    user = fields.get("username", "")
    if not fields.get("password"):
        return Reply(200, '<?xml version="1.0"?><root message="FAILURE" desc="passwords do not match"/>')
    return Reply(200, '<?xml version="1.0"?><root message="SUCCESS" accstat="Y" acctype="TARSEL" '
                      'server2="backup.example.test" server5="quota.example.test" dedup_enabled="0" '
                      'quota="1073741824" quota_used="536870912" username="%s"/>' % user.replace('"', ''))
