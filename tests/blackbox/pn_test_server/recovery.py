"""The recovery escrow: a device stores the account's escrow blob under
growing versions; anyone with a recovery code sent to a verified handle of
the account fetches it back. A miss is one uniform answer."""

import base64
import binascii

from aiohttp import web

from .app import error_body, json_answer
from .state import b64decode_strict

BLOB_CAP = 4096


class Escrow:
    def __init__(self, server):
        self.server = server
        self.blobs = {}  # account id -> (blob text, version)

    async def put(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        aid = body.get("account_id")
        if aid != self.server.account_of(did):
            return json_answer(403, error_body("account_mismatch", "device belongs to another account"))
        try:
            blob = b64decode_strict(body["blob"])
            version = body["blob_version"]
            if not isinstance(version, int) or isinstance(version, bool) or len(blob) > BLOB_CAP:
                raise ValueError("bad escrow")
        except (KeyError, TypeError, ValueError, binascii.Error):
            return json_answer(400, error_body("bad_request", "malformed escrow"))
        held = self.blobs.get(aid)
        if held is not None and held[1] >= version:
            return json_answer(409, error_body("stale_version", "version %d is stored" % held[1]))
        self.blobs[aid] = (base64.b64encode(blob).decode(), version)
        return web.Response(status=204)

    async def fetch(self, request):
        body = await self.server.json_body(request)
        miss = json_answer(404, error_body("escrow_not_found", "no escrow for this handle and code"))
        if not isinstance(body, dict) or set(body) != {"handle", "otp_code"}:
            return json_answer(400, error_body("bad_request", "handle and otp_code only"))
        aid = self.server.directory.directory.get(body["handle"])
        if aid is None or aid not in self.blobs:
            return miss
        if self.server.directory.take_code(body["handle"], "recovery", body["otp_code"]) is not None:
            return miss
        blob, version = self.blobs[aid]
        return json_answer(200, {"blob": blob, "blob_version": version})


def register(server):
    e = Escrow(server)
    server.escrow = e
    r = server.app.router
    r.add_put("/api/v1/recovery/escrow", e.put)
    r.add_post("/api/v1/recovery/fetch", e.fetch)
