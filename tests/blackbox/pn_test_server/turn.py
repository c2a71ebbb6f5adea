"""The TURN credentials a signed device fetches: a time-limited username
and password for the run's relay URIs."""

import base64
import hashlib

from .app import json_answer

TTL_S = 600


async def credentials(server, request):
    did, refusal = server.signed(request)
    if refusal is not None:
        return refusal
    expiry = server.now() + TTL_S
    username = "%d:%s" % (expiry, did[:16])
    password = base64.b64encode(hashlib.sha256(("turn|" + username).encode()).digest()).decode()
    return json_answer(200, {"username": username, "password": password, "ttl_secs": TTL_S, "mode": "secret",
                             "uris": ["turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"]})


def register(server):
    server.app.router.add_get("/api/v1/turn/credentials", lambda request: credentials(server, request))
