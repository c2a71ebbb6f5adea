"""The HTTP side: one aiohttp application with the request log and the
scripted faults as middleware, and the REST routes the tests use."""

import asyncio
import base64
import binascii
import email.utils
import json
import time

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from .canonical import canonical
from .state import b64decode_strict, key_id
from .ws import Signalling

BODY_CAP = 4 * 1024 * 1024


def error_body(code, msg):
    return {"error": {"code": code, "msg": msg}}


def json_answer(status, value, headers=None):
    return web.Response(status=status, text=json.dumps(value, separators=(",", ":")),
                        content_type="application/json", headers=headers)


def body_text(raw):
    try:
        return {"text": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {"base64": base64.b64encode(raw).decode()}


class Server:
    def __init__(self, state):
        self.state = state
        self.app = web.Application(middlewares=[self.logged, self.faulted], client_max_size=16 * 1024 * 1024)
        self.app.router.add_post("/api/v1/accounts", self.create_account)
        self.app.router.add_post("/api/v1/accounts/{account_id}/devices", self.register_device)
        self.app.router.add_get("/api/v1/sync/{account_id}/fields", self.get_sync_fields)
        self.app.router.add_get("/ws", Signalling(state).handle)
        self.app.router.add_route("*", "/{tail:.*}", self.no_route)

    def now(self):
        return int(time.time())

    # ---- middleware ----

    @web.middleware
    async def logged(self, request, handler):
        raw = await request.read()
        request["verdict"] = "unsigned"
        try:
            response = await handler(request)
        except web.HTTPException as e:
            response = e
        body = getattr(response, "body", None)
        if isinstance(body, (bytes, bytearray)) and len(body) > 4096:
            answer = {"text": "<%d bytes>" % len(body)}
        else:
            answer = body_text(bytes(body)) if isinstance(body, (bytes, bytearray)) else {"text": ""}
        self.state.log({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body_text(raw),
            "verdict": request["verdict"],
            "status": response.status,
            "answer": answer,
        })
        return response

    @web.middleware
    async def faulted(self, request, handler):
        st = self.state
        path = request.path
        f = st.take_fault(path, {"delay"})
        if f is not None:
            await asyncio.sleep(float(f.get("secs", 1)))
        if st.take_fault(path, {"drop_connection"}) is not None:
            request.transport.close()
            request["verdict"] = "dropped"
            return web.Response(status=499)
        f = st.take_fault(path, {"redirect"})
        if f is not None:
            return web.Response(status=int(f.get("status", 302)), headers={"Location": f.get("location", "/")})
        f = st.take_fault(path, {"rate_limit"})
        if f is not None:
            headers = {"Retry-After": str(f["retry_after"])} if "retry_after" in f else None
            return json_answer(429, error_body("rate_limited", "too many requests"), headers)
        if st.take_fault(path, {"oversize_body"}) is not None:
            return web.Response(status=200, body=b" " * (BODY_CAP + 1), content_type="application/json")
        if st.take_fault(path, {"malformed_json"}) is not None:
            return web.Response(status=200, text='{"fields": [', content_type="application/json")
        if st.take_fault(path, {"duplicate_member"}) is not None:
            return web.Response(status=200, text='{"fields":[],"fields":[]}', content_type="application/json")
        return await handler(request)

    # ---- helpers ----

    def signed(self, request):
        """The proven device id, or the refusal to send."""
        did, refusal = self.state.check_signed_headers(request.method, request.path, request.headers, self.now())
        if refusal is None:
            request["verdict"] = "ok"
            return did, None
        status, code, msg = refusal
        request["verdict"] = msg
        headers = None
        if msg == "stale timestamp":
            headers = {"Date": email.utils.formatdate(self.now() + self.state.clock_skew_s, usegmt=True)}
        return None, json_answer(status, error_body(code, msg), headers)

    # ---- routes ----

    async def json_body(self, request):
        try:
            return json.loads(await request.read())
        except ValueError:
            return None

    async def create_account(self, request):
        body = await self.json_body(request)
        try:
            pub = b64decode_strict(body["account_pubkey"])
            if len(pub) != 32:
                raise ValueError("not 32 bytes")
        except (TypeError, KeyError, ValueError, binascii.Error):
            return json_answer(400, error_body("bad_request", "account_pubkey must be a 32-byte key in base64"))
        return json_answer(200, {"account_id": self.state.add_account(pub)})

    async def register_device(self, request):
        aid = request.match_info["account_id"]
        body = await self.json_body(request)
        with self.state.lock:
            account_pub = self.state.accounts.get(aid)
        if account_pub is None:
            return json_answer(404, error_body("unknown_account", "no such account"))
        try:
            payload = body["payload"]
            sig = b64decode_strict(body["sig"])
            device_pub = b64decode_strict(payload["device_pubkey"])
            ed25519.Ed25519PublicKey.from_public_bytes(account_pub).verify(sig, canonical(payload))
            ok = payload["account_id"] == aid and payload["device_id"] == key_id(device_pub)
        except (TypeError, KeyError, ValueError, binascii.Error, InvalidSignature):
            ok = False
        if not ok:
            request["verdict"] = "certificate did not verify"
            return json_answer(400, error_body("cert_invalid", "certificate did not verify"))
        request["verdict"] = "ok"
        with self.state.lock:
            known = self.state.devices.get(payload["device_id"])
            if known is not None and known["revoked"]:
                return json_answer(409, error_body("device_revoked", "device revoked"))
            self.state.roster_version += 1
            version = self.state.roster_version
        self.state.add_device(aid, device_pub)
        return json_answer(200, {"roster_version": version})

    async def get_sync_fields(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        aid = request.match_info["account_id"]
        if self.state.devices[did]["account_id"] != aid:
            return json_answer(403, error_body("account_mismatch", "device belongs to another account"))
        with self.state.lock:
            fields = list(self.state.fields.get(aid, []))
        return json_answer(200, {"fields": fields})

    async def no_route(self, request):
        return json_answer(404, error_body("not_found", "no such route"))
