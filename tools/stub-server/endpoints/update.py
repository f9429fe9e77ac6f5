"""The update service's setup lookup."""

import json

from stubcore import Reply, endpoint

# The package the tests leave in the daemon's root folder holds exactly
# "stub package\n"; its SHA-256 is given below.
STUB_PACKAGE = "TarselSetup.deb"
STUB_PACKAGE_SHA256 = "e2c0f267f36e94a4f4b7cef943f84aa4f73ea884b61a12d1fbe28810fa2a52f2"


@endpoint("GET", "/tarsel/app/getAppVersionAndSetup")
def app_version_and_setup(request):
    reply = {"setupname": STUB_PACKAGE, "sha256": STUB_PACKAGE_SHA256, "version": "9.9.9"}
    return Reply(200, json.dumps(reply), {"Content-Type": "application/json"})
