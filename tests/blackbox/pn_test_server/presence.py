"""The presence ping's scripted extras and the TURN credentials route.

Ping: the app's own answer (pending offers, roster version) with the members
of the next scripted extra merged in; a scripted {"status": N} answers that
status instead, on the same connection. The client's source port of every ping is kept
(control op ping_peers), so a test sees when the client opened a new
connection.

TURN: GET /api/v1/turn/credentials, signed by headers, answers REST
credentials for the configured shared secret (mode "secret"); a scripted
{"status": N} or {"extra": {...}} spoils the next answer.

Control ops: ping_script {"answers": [...]}, ping_peers, turn_config
{"secret", "uris", "ttl"}, turn_script {"answers": [...]}."""

import base64
import hashlib
import hmac
import json

from aiohttp import web

PING_PATH = "/api/v1/presence/ping"
TURN_PATH = "/api/v1/turn/credentials"


def scripts(state):
    if not hasattr(state, "presence_scripts"):
        state.presence_scripts = {"ping": [], "turn": [], "turn_config": None, "peers": []}
    return state.presence_scripts


def take(state, name):
    with state.lock:
        queue = scripts(state)[name]
        return queue.pop(0) if queue else None


def answer(status, value):
    return web.Response(status=status, text=json.dumps(value, separators=(",", ":")), content_type="application/json")


def install(app):
    """Registers the two routes ahead of the app's own ping route."""
    state = app.state

    async def ping(request):
        peer = request.transport.get_extra_info("peername") if request.transport else None
        with state.lock:
            scripts(state)["peers"].append(peer[1] if peer else None)
        extra = take(state, "ping") or {}
        if "status" in extra:
            return answer(int(extra["status"]), {"error": {"code": "unavailable", "msg": "scripted"}})
        response = await app.presence_ping(request)
        if response.status != 200 or not extra:
            return response
        merged = json.loads(response.text)
        merged.update(extra)
        return answer(200, merged)

    async def turn(request):
        did, refusal = app.signed(request)
        if refusal is not None:
            return refusal
        spoil = take(state, "turn") or {}
        if "status" in spoil:
            return answer(int(spoil["status"]), {"error": {"code": "unavailable", "msg": "scripted"}})
        with state.lock:
            config = scripts(state)["turn_config"]
        if config is None:
            return answer(404, {"error": {"code": "not_found", "msg": "no TURN configured"}})
        ttl = int(config.get("ttl", 600))
        username = "%d:%s" % (app.now() + ttl, did)
        password = base64.b64encode(hmac.new(config["secret"].encode(), username.encode(), hashlib.sha1).digest())
        body = {"username": username, "password": password.decode(), "ttl_secs": ttl,
                "uris": list(config["uris"]), "mode": "secret"}
        body.update(spoil.get("extra", {}))
        return answer(200, body)

    app.app.router.add_post(PING_PATH, ping)
    app.app.router.add_get(TURN_PATH, turn)


def control(state, cmd):
    """The control ops of this module, or None for another's."""
    op = cmd.get("op")
    if op == "ping_script":
        with state.lock:
            scripts(state)["ping"].extend(cmd["answers"])
        return {}
    if op == "ping_peers":
        with state.lock:
            return {"peers": list(scripts(state)["peers"])}
    if op == "turn_script":
        with state.lock:
            scripts(state)["turn"].extend(cmd["answers"])
        return {}
    if op == "turn_config":
        with state.lock:
            scripts(state)["turn_config"] = {"secret": cmd["secret"], "uris": list(cmd["uris"]),
                                             "ttl": int(cmd.get("ttl", 600))}
        return {}
    return None
