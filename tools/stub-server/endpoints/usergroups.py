"""The user-groups service of the remote console: the groups of an account.

The form carries "uname" in the clear and "pwd" and "auth" enciphered with
AES-128-CBC under the parameter key (the daemon's default), a random first
block in front of the text. The stub deciphers "auth" with the openssl program
and answers only when it names "uname": a wrong key or a damaged value gets a
reply without "grps"."""

import base64
import json
import subprocess

from stubcore import Reply, endpoint

PARAMETER_KEY = b"Rm7Gq2Vx9Lc4Tz8K"
STUB_GROUPS = "Finance,Design"


def decipher(text):
    """The text after the random first block, or None."""
    try:
        data = base64.b64decode("".join(text.split()), validate=True)
    except ValueError:
        return None
    if len(data) < 32 or len(data) % 16:
        return None
    run = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", PARAMETER_KEY.hex(), "-iv", "00" * 16],
                         input=data, capture_output=True, timeout=10)
    if run.returncode != 0:
        return None
    return run.stdout[16:].decode("utf-8", "replace")


@endpoint("POST", "/tarsel/remote/websock/user_groups")
def user_groups(request):
    fields = request.form() or {}
    user = fields.get("uname", "")
    if not user or decipher(fields.get("auth", "")) != user or decipher(fields.get("pwd", "")) is None:
        return Reply(200, json.dumps({"error": "invalid credentials"}), {"Content-Type": "application/json"})
    return Reply(200, json.dumps({"grps": STUB_GROUPS}), {"Content-Type": "application/json"})
