"""The share link routes: a share declares its blob sizes, takes each blob
raw at exactly its declared length, completes once
every blob is there, and is deleted by its creator. Anyone holding the
share id reads what a recipient needs: the share's sealed members and
each stored blob."""

import binascii

from aiohttp import web

from .app import error_body, json_answer
from .state import b64decode_strict

SHARE_TTL_S = 7 * 24 * 3600
TEXT_MEMBERS = ("salt", "verifier", "wrapped_k", "sealed_manifest")


class Shares:
    def __init__(self, server):
        self.server = server
        self.shares = {}  # share id -> record
        self.made = 0

    def owned(self, did, request):
        share = self.shares.get(request.match_info["share_id"])
        if share is None or share["account"] != self.server.account_of(did):
            return None, json_answer(404, error_body("not_found", "no such share"))
        return share, None

    async def create(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        try:
            for k in TEXT_MEMBERS:
                b64decode_strict(body[k])
            sizes, chunk = body["blob_sizes"], body["chunk_size"]
            if (not isinstance(sizes, list) or not all(isinstance(s, int) and s >= 0 for s in sizes)
                    or not isinstance(chunk, int) or chunk <= 16):
                raise ValueError("bad sizes")
        except (KeyError, TypeError, ValueError, binascii.Error):
            return json_answer(400, error_body("bad_request", "malformed share"))
        self.made += 1
        share_id = "sh-%d" % self.made
        expires_at = self.server.now() + SHARE_TTL_S
        self.shares[share_id] = {"account": self.server.account_of(did), "sizes": sizes, "blobs": {},
                                 "complete": False, "expires_at": expires_at, "chunk_size": chunk,
                                 "sealed": {k: body[k] for k in TEXT_MEMBERS}}
        return json_answer(200, {"share_id": share_id, "expires_at": expires_at})

    async def put_blob(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        share, refusal = self.owned(did, request)
        if refusal is not None:
            return refusal
        try:
            index = int(request.match_info["index"])
        except ValueError:
            index = -1
        if not 0 <= index < len(share["sizes"]):
            return json_answer(400, error_body("blob_out_of_range", "no such blob"))
        if share["complete"]:
            return json_answer(409, error_body("already_finalized", "the share is complete"))
        if request.content_length is None:
            return json_answer(411, error_body("length_required", "a blob declares its length"))
        if request.content_length != share["sizes"][index]:
            return json_answer(400, error_body("blob_size_mismatch", "blob %d holds %d bytes"
                                               % (index, share["sizes"][index])))
        # The request log has read the body already; its length is what came.
        received = await request.read()
        if len(received) != share["sizes"][index]:
            return json_answer(400, error_body("blob_size_mismatch", "the blob ended early"))
        share["blobs"][index] = received
        return web.Response(status=204)

    async def complete(self, request):
        did, _, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        share, refusal = self.owned(did, request)
        if refusal is not None:
            return refusal
        if share["complete"]:
            return json_answer(409, error_body("already_finalized", "the share is complete"))
        if len(share["blobs"]) != len(share["sizes"]):
            return json_answer(409, error_body("share_not_ready", "blobs are missing"))
        share["complete"] = True
        return web.Response(status=204)

    async def delete(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        share, refusal = self.owned(did, request)
        if refusal is not None:
            return refusal
        del self.shares[request.match_info["share_id"]]
        return web.Response(status=204)

    def stored_bytes(self, account):
        return sum(sum(len(b) for b in s["blobs"].values()) for s in self.shares.values()
                   if s["account"] == account)

    def found(self, request):
        share = self.shares.get(request.match_info["share_id"])
        if share is None:
            return None, json_answer(404, error_body("not_found", "no such share"))
        return share, None

    async def get_share(self, request):
        share, refusal = self.found(request)
        if refusal is not None:
            return refusal
        return json_answer(200, dict(share["sealed"], blob_sizes=share["sizes"], chunk_size=share["chunk_size"],
                                     complete=share["complete"], expires_at=share["expires_at"]))

    async def get_blob(self, request):
        share, refusal = self.found(request)
        if refusal is not None:
            return refusal
        try:
            blob = share["blobs"][int(request.match_info["index"])]
        except (KeyError, ValueError):
            return json_answer(404, error_body("not_found", "no such blob"))
        return web.Response(status=200, body=blob, content_type="application/octet-stream")


def register(server):
    s = Shares(server)
    server.shares = s
    r = server.app.router
    r.add_post("/api/share", s.create)
    r.add_put("/api/share/{share_id}/blob/{index}", s.put_blob)
    r.add_post("/api/share/{share_id}/complete", s.complete)
    r.add_delete("/api/share/{share_id}", s.delete)
    r.add_get("/api/share/{share_id}", s.get_share)
    r.add_get("/api/share/{share_id}/blob/{index}", s.get_blob)
