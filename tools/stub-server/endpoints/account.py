"""The account service's local-backup usage report."""

from stubcore import Reply, endpoint


@endpoint("POST", "/cgi-bin/update_local_backup_info.cgi")
def update_local_backup_info(request):
    # The reply body is not examined by the daemon.
    return Reply(200, "SUCCESS")
