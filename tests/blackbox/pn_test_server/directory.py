"""Handles, the directory and one-time codes: a code per handle and
purpose (the server "sends" it; the control socket reads it), handle
verification and removal and the primary change under the account key, the
directory lookup signed by the device, and account deletion."""

import hashlib
import sys

from aiohttp import web

from .app import error_body, json_answer
from .signing import account_signed, handle_purpose, query_message, set_primary

PURPOSES = {"verify", "delete_account", "change_primary", "remove_handle", "recovery"}
UNSIGNED = {"verify", "recovery"}
CODE_REQUESTS_CAP = 5


class Directory:
    def __init__(self, server):
        self.server = server
        self.state = server.state
        self.requested = {}  # (handle, purpose) -> how many codes were asked for
        self.handles = {}  # account id -> [{"handle", "primary"}]
        self.directory = {}  # verified handle -> account id
        self.deleted = set()

    def send_code(self, handle, purpose):
        n = self.requested.get((handle, purpose), 0) + 1
        self.requested[(handle, purpose)] = n
        digest = hashlib.sha256(("%s|%s|%d" % (handle, purpose, n)).encode()).digest()
        code = "%06d" % (int.from_bytes(digest[:8], "big") % 1_000_000)
        with self.state.lock:
            self.state.sent_codes[(handle, purpose)] = code
        # What a mail server would deliver, for whoever runs this by hand.
        print("mail to %s (%s): %s" % (handle, purpose, code), file=sys.stderr, flush=True)
        return n

    def take_code(self, handle, purpose, code):
        """None when the code matches (it is used up), else the refusal."""
        with self.state.lock:
            want = self.state.sent_codes.get((handle, purpose))
            if want is None:
                return json_answer(400, error_body("otp_expired", "no active code for this handle"))
            if code != want:
                return json_answer(400, error_body("otp_bad_code", "the code did not match"))
            del self.state.sent_codes[(handle, purpose)]
        return None

    def account_refusal(self, request, body, purpose, message=None):
        aid, handle = body.get("account_id"), body.get("handle")
        if not isinstance(handle, str):
            return json_answer(400, error_body("bad_request", "handle must be a string"))
        if message is None:
            message = handle_purpose(aid, handle, purpose)
        if not account_signed(self.state, aid, body.get("sig"), message):
            request["verdict"] = "statement did not verify"
            return json_answer(401, error_body("bad_signature", "signature did not verify"))
        request["verdict"] = "ok"
        if aid in self.deleted:
            return json_answer(410, error_body("account_deleted", "the account was deleted"))
        return None

    def primary_of(self, aid):
        return next((h["handle"] for h in self.handles.get(aid, []) if h["primary"]), None)

    async def request_otp(self, request):
        body = await self.server.json_body(request)
        if not isinstance(body, dict) or body.get("purpose") not in PURPOSES:
            return json_answer(400, error_body("bad_request", "unknown purpose"))
        purpose = body["purpose"]
        if purpose in UNSIGNED:
            if set(body) != {"handle", "purpose"} or not isinstance(body["handle"], str):
                return json_answer(400, error_body("bad_request", "handle and purpose only"))
        else:
            refusal = self.account_refusal(request, body, purpose)
            if refusal is not None:
                return refusal
            if body["handle"] not in (h["handle"] for h in self.handles.get(body["account_id"], [])):
                return json_answer(404, error_body("handle_not_verified", "no such handle"))
        if self.requested.get((body["handle"], purpose), 0) >= CODE_REQUESTS_CAP:
            return json_answer(429, error_body("rate_limited", "too many codes"), {"Retry-After": "60"})
        self.send_code(body["handle"], purpose)
        return web.Response(status=204)

    async def verify(self, request):
        body = await self.server.json_body(request) or {}
        refusal = self.account_refusal(request, body, "verify")
        if refusal is not None:
            return refusal
        refusal = self.take_code(body["handle"], "verify", body.get("code"))
        if refusal is not None:
            return refusal
        aid = body["account_id"]
        # A handle is one account's: verified for another, it leaves the one that held it.
        for other, held in self.handles.items():
            if other != aid and any(h["handle"] == body["handle"] for h in held):
                kept = [h for h in held if h["handle"] != body["handle"]]
                if kept and not any(h["primary"] for h in kept):
                    kept[0]["primary"] = True
                self.handles[other] = kept
        owned = self.handles.setdefault(aid, [])
        if body["handle"] not in (h["handle"] for h in owned):
            owned.append({"handle": body["handle"], "primary": not owned})
        self.directory[body["handle"]] = aid
        return web.Response(status=204)

    async def resolve(self, request):
        handle = request.query.get("handle", "")
        did, refusal = self.server.signed(request, query_message(request.path, {"handle": handle}))
        if refusal is not None:
            return refusal
        aid = self.directory.get(handle) or self.server.friends.usernames.get(handle)
        if aid is None or aid in self.deleted:
            return json_answer(404, error_body("handle_not_verified", "no such handle"))
        return json_answer(200, {"account_id": aid})

    async def set_primary(self, request):
        body = await self.server.json_body(request) or {}
        ts = body.get("ts")
        if not isinstance(ts, int):
            return json_answer(400, error_body("bad_request", "ts must be an integer"))
        refusal = self.account_refusal(request, body, None, set_primary(body.get("account_id"), body.get("handle"), ts))
        if refusal is not None:
            return refusal
        aid, handle = body["account_id"], body["handle"]
        owned = self.handles.get(aid, [])
        if handle not in (h["handle"] for h in owned):
            return json_answer(404, error_body("handle_not_verified", "no such handle"))
        current = self.primary_of(aid)
        if current is None:
            return json_answer(409, error_body("no_primary_email", "the account has no primary handle"))
        if "code" not in body:
            return json_answer(403, error_body("otp_required", "the current primary's code is needed"))
        refusal = self.take_code(current, "change_primary", body["code"])
        if refusal is not None:
            return refusal
        for h in owned:
            h["primary"] = h["handle"] == handle
        return web.Response(status=204)

    async def remove(self, request):
        body = await self.server.json_body(request) or {}
        refusal = self.account_refusal(request, body, "remove_handle")
        if refusal is not None:
            return refusal
        aid, handle = body["account_id"], body["handle"]
        owned = self.handles.get(aid, [])
        if handle not in (h["handle"] for h in owned):
            return json_answer(404, error_body("handle_not_verified", "no such handle"))
        if len(owned) == 1:
            return json_answer(409, error_body("last_verified_email", "the account keeps one address"))
        refusal = self.take_code(handle, "remove_handle", body.get("code"))
        if refusal is not None:
            return refusal
        was_primary = self.primary_of(aid) == handle
        self.handles[aid] = [h for h in owned if h["handle"] != handle]
        if was_primary:
            self.handles[aid][0]["primary"] = True
        self.directory.pop(handle, None)
        return web.Response(status=204)

    async def delete_account(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        aid = request.match_info["account_id"]
        if self.server.account_of(did) != aid:
            return json_answer(403, error_body("account_mismatch", "device belongs to another account"))
        handles = [h["handle"] for h in self.handles.get(aid, [])]
        with self.state.lock:
            held = [h for h in handles if self.state.sent_codes.get((h, "delete_account")) is not None]
        if not isinstance(body.get("code"), str) or not held:
            return json_answer(403, error_body("otp_required", "a delete_account code is needed"))
        refusal = self.take_code(held[0], "delete_account", body["code"])
        if refusal is not None:
            return refusal
        self.deleted.add(aid)
        for h in handles:
            self.directory.pop(h, None)
        with self.state.lock:
            for d in self.state.devices.values():
                if d["account_id"] == aid:
                    d["revoked"] = True
        now = self.server.now()
        return json_answer(200, {"receipt_id": "del-%s-%d" % (aid[:8], now), "deleted_at": now,
                                 "tables_purged": "devices, handles,,roster"})


def register(server):
    d = Directory(server)
    server.directory = d
    r = server.app.router
    r.add_post("/api/v1/otp/request", d.request_otp)
    r.add_post("/api/v1/otp/verify", d.verify)
    r.add_get("/api/v1/directory/resolve", d.resolve)
    r.add_post("/api/v1/directory/primary", d.set_primary)
    r.add_post("/api/v1/directory/remove", d.remove)
    r.add_post("/api/v1/accounts/{account_id}/delete", d.delete_account)
