"""The synced fields: a signed push of records (the signer is the writer,
revision and time kept as pushed, 256 names per account) and a signed pull
of them all. Both are signed by the device key: the push over
{"account_id", "fields", "v": 1}, the pull over its five-member message."""

import binascii
import email.utils
import json

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from .canonical import canonical, sync_pull_message
from .state import TS_WINDOW_S, b64decode_strict

FIELD_CAP = 256


def push_message(account_id, fields):
    return canonical({"account_id": account_id, "fields": fields, "v": 1})


def register(server):
    routes = SyncRoutes(server)
    server.app.router.add_put("/api/v1/sync/{account_id}/fields", routes.put_fields)
    server.app.router.add_get("/api/v1/sync/{account_id}/fields", routes.get_fields)


class SyncRoutes:
    def __init__(self, server):
        self.server = server
        self.state = server.state

    def answer(self, status, code, msg, headers=None):
        return web.Response(status=status, text=json.dumps({"error": {"code": code, "msg": msg}}),
                            content_type="application/json", headers=headers)

    def device(self, request, did, aid):
        """The device record when it may act for the account, else the refusal."""
        if self.state.take_fault(request.path, {"forget_device"}) is not None:
            with self.state.lock:
                self.state.devices.pop(did, None)
        with self.state.lock:
            dev = self.state.devices.get(did) if isinstance(did, str) else None
        if dev is None:
            return None, self.answer(401, "auth_failed", "unknown device")
        if dev["account_id"] != aid:
            return None, self.answer(403, "account_mismatch", "device belongs to another account")
        return dev, None

    def verify(self, request, dev, sig, message):
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(dev["pub"]).verify(b64decode_strict(sig), message)
        except (TypeError, ValueError, binascii.Error, InvalidSignature):
            request["verdict"] = "signature did not verify"
            return self.answer(401, "bad_signature", "signature did not verify")
        if dev["revoked"]:
            request["verdict"] = "device revoked"
            return self.answer(403, "device_revoked", "device revoked")
        request["verdict"] = "ok"
        return None

    async def put_fields(self, request):
        aid = request.match_info["account_id"]
        try:
            body = json.loads(await request.read())
            fields, sig, did = body["fields"], body["sig"], body["writer_device_id"]
            for f in fields:
                if not (isinstance(f["field"], str) and isinstance(f["revision"], int)
                        and isinstance(f["updated_at"], int) and "value" in f):
                    raise ValueError("bad record")
        except (ValueError, KeyError, TypeError):
            return self.answer(400, "bad_request", "malformed sync push")
        dev, refusal = self.device(request, did, aid)
        if refusal is not None:
            return refusal
        refusal = self.verify(request, dev, sig, push_message(aid, fields))
        if refusal is not None:
            return refusal
        with self.state.lock:
            held = self.state.fields.setdefault(aid, [])
            names = {f["field"] for f in held}
            new = {f["field"] for f in fields} - names
            if len(names) + len(new) > FIELD_CAP:
                request["verdict"] = "over the field cap"
                return self.answer(409, "sync_field_limit", "the account holds too many synced fields")
            for f in fields:
                record = {"field": f["field"], "value": f["value"], "revision": f["revision"],
                          "updated_at": f["updated_at"], "writer": did}
                for i, old in enumerate(held):
                    if old["field"] == f["field"]:
                        held[i] = record
                        break
                else:
                    held.append(record)
        return web.json_response({"stored": len(held)})

    async def get_fields(self, request):
        aid = request.match_info["account_id"]
        headers = request.headers
        did, ts_text, sig = headers.get("X-Device-ID"), headers.get("X-Timestamp"), headers.get("X-Signature")
        if did is None or ts_text is None or sig is None:
            return self.answer(401, "bad_signature", "missing signature headers")
        dev, refusal = self.device(request, did, aid)
        if refusal is not None:
            return refusal
        try:
            ts = int(ts_text)
        except ValueError:
            return self.answer(401, "bad_signature", "bad timestamp")
        now = self.server.now() + self.state.clock_skew_s
        if abs(now - ts) > TS_WINDOW_S:
            request["verdict"] = "stale timestamp"
            return self.answer(401, "bad_signature", "stale timestamp",
                               {"Date": email.utils.formatdate(now, usegmt=True)})
        refusal = self.verify(request, dev, sig, sync_pull_message(aid, ts))
        if refusal is not None:
            return refusal
        with self.state.lock:
            fields = list(self.state.fields.get(aid, []))
        return web.json_response({"fields": fields}, dumps=lambda v: json.dumps(v, separators=(",", ":")))
