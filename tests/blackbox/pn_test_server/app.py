"""The HTTP side: one aiohttp application with the request log and the
scripted faults as middleware, and the REST routes the tests use."""

import asyncio
import base64
import binascii
import email.utils
import json
import secrets
import time

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from .canonical import canonical
from . import sync
from .state import b64decode_strict, key_id
from . import presence
from .ws import Signalling

BODY_CAP = 4 * 1024 * 1024


def error_body(code, msg):
    return {"error": {"code": code, "msg": msg}}


def json_answer(status, value, headers=None):
    return web.Response(status=status, text=json.dumps(value, separators=(",", ":")),
                        content_type="application/json", headers=headers)


# A share blob of a 20 MiB file is past 16 MiB; the log keeps such bodies by length only.
BODY_LIMIT = 64 * 1024 * 1024
LOGGED_BODY_CAP = 16 * 1024 * 1024
# A binary body past this (a mailbox block, a share blob) is logged by its
# length only: a 1 GiB mailbox item logged whole took gigabytes.
LOGGED_BINARY_CAP = 4096


def body_text(raw):
    try:
        return {"text": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {"base64": base64.b64encode(raw).decode()}


def logged_body(raw, content_type):
    if len(raw) > LOGGED_BODY_CAP or (len(raw) > LOGGED_BINARY_CAP and content_type != "application/json"):
        return {"text": "<%d bytes>" % len(raw), "length": len(raw)}
    return body_text(raw)


class Server:
    def __init__(self, state):
        self.state = state
        self.app = web.Application(middlewares=[self.logged, self.faulted], client_max_size=BODY_LIMIT)
        self.app.router.add_post("/api/v1/accounts", self.create_account)
        self.app.router.add_post("/api/v1/accounts/{account_id}/devices", self.register_device)
        sync.register(self)
        self.signalling = Signalling(state, self)
        self.app.router.add_get("/ws", self.signalling.handle)
        presence.install(self)  # ahead of the plain ping route below
        self.app.router.add_get("/api/v1/accounts/{account_id}/roster", self.get_roster)
        self.app.router.add_post("/api/v1/accounts/{account_id}/devices/{device_id}/revoke", self.revoke_device)
        self.app.router.add_post("/api/v1/presence/ping", self.presence_ping)
        self.app.router.add_post("/api/v1/transfer/offers", self.create_offer)
        self.app.router.add_get("/api/v1/transfer/offers/{offer_id}/status", self.offer_status)
        self.app.router.add_post("/api/v1/transfer/offers/{offer_id}/respond", self.respond_offer)
        self.app.router.add_delete("/api/v1/transfer/offers/{offer_id}", self.cancel_offer)
        self.app.router.add_get("/api/v1/groups", self.list_groups)
        self.app.router.add_post("/api/v1/groups", self.create_group)
        self.app.router.add_put("/api/v1/groups/{group_id}", self.update_group)
        self.app.router.add_delete("/api/v1/groups/{group_id}", self.delete_group)
        self.app.router.add_post("/api/v1/groups/{group_id}/members", self.add_group_member)
        self.app.router.add_delete("/api/v1/groups/{group_id}/members/{account_id}", self.remove_group_member)
        from . import bench, directory, friends, mailbox, push, recovery, share
        for family in (mailbox, friends, share, push, directory, recovery, bench):
            family.register(self)
        self.app.router.add_route("*", "/{tail:.*}", self.no_route)

    def now(self):
        """The server's clock: the time set over the control socket, else the host's."""
        return self.state.clock_s if self.state.clock_s is not None else int(time.time())

    def utc_now(self):
        return time.gmtime(self.now())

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
            "query": request.rel_url.raw_query_string,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": logged_body(raw, request.content_type),
            "verdict": request["verdict"],
            "status": response.status,
            "answer": answer,
        })
        return response

    @web.middleware
    async def faulted(self, request, handler):
        st = self.state
        path = request.path
        body = await request.read()

        def take(kinds):
            return st.take_fault(path, kinds, request.method, body)

        f = take({"delay"})
        if f is not None:
            await asyncio.sleep(float(f.get("secs", 1)))
        if take({"drop_connection"}) is not None:
            request.transport.close()
            request["verdict"] = "dropped"
            return web.Response(status=499)
        f = take({"redirect"})
        if f is not None:
            return web.Response(status=int(f.get("status", 302)), headers={"Location": f.get("location", "/")})
        f = take({"rate_limit"})
        if f is not None:
            headers = {"Retry-After": str(f["retry_after"])} if "retry_after" in f else None
            return json_answer(429, error_body("rate_limited", "too many requests"), headers)
        f = take({"answer"})
        if f is not None:
            return json_answer(int(f.get("status", 200)), f.get("body", {}))
        if st.take_fault(path, {"oversize_body"}) is not None:
            return web.Response(status=200, body=b" " * (BODY_CAP + 1), content_type="application/json")
        if st.take_fault(path, {"malformed_json"}) is not None:
            return web.Response(status=200, text='{"fields": [', content_type="application/json")
        if st.take_fault(path, {"duplicate_member"}) is not None:
            return web.Response(status=200, text='{"fields":[],"fields":[]}', content_type="application/json")
        return await handler(request)

    # ---- helpers ----

    def signed(self, request, message=None):
        """The proven device id, or the refusal to send."""
        did, refusal = self.state.check_signed_headers(request.method, request.path, request.headers, self.now(),
                                                       message)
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
            revoked_here = payload["device_id"] in self.state.revoked_in.get(aid, set())
            if revoked_here or (known is not None and known["revoked"] and known["account_id"] == aid):
                return json_answer(409, error_body("device_revoked", "device revoked"))
            if self.state.revocation_mode == "final":
                # A revocation is final: the id is never admitted again, anywhere.
                if payload["device_id"] in self.state.revoked_ever:
                    return json_answer(409, error_body("device_revoked", "device revoked"))
            # A device id belongs to one account: another account takes it
            # only once the account holding it has revoked it there.
            elif known is not None and known["account_id"] != aid and not known["revoked"]:
                return json_answer(409, error_body("device_conflict", "another account holds this device id"))
            # A device registering again with the certificate it already holds
            # changes nothing in the roster, so its version stays.
            cert = {"payload": payload, "sig": body["sig"]}
            if known is None or known.get("cert") != cert or known["account_id"] != aid:
                self.state.roster_version += 1
            version = self.state.roster_version
        self.state.add_device(aid, device_pub, cert=cert)
        return json_answer(200, {"roster_version": version})

    async def get_roster(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        aid = request.match_info["account_id"]
        with self.state.lock:
            if self.state.devices[did]["account_id"] != aid:
                return json_answer(403, error_body("account_mismatch", "device belongs to another account"))
            devices = [d["cert"] for d in self.state.devices.values()
                       if d["account_id"] == aid and d.get("cert") is not None and not d["revoked"]]
            revocations = list(self.state.revocations.get(aid, []))
            version = self.state.roster_version
            extra = self.state.roster_extra.get(aid, {})
        answer = {"version": version, "devices": devices + extra.get("devices", []),
                  "revocations": revocations + extra.get("revocations", [])}
        # The account's verified e-mail addresses and its claimed username
        # are the roster's handles; a test adds others through roster_extra.
        with self.state.lock:
            emails = [{"kind": "email", "handle": h["handle"], "primary": h["primary"]}
                      for h in self.directory.handles.get(aid, [])]
        username = self.friends.username_of(aid)
        handles = emails + ([{"kind": "username", "handle": username, "primary": False}] if username else [])
        if handles or "handles" in extra:
            answer["handles"] = handles + extra.get("handles", [])
        return json_answer(200, answer)

    async def revoke_device(self, request):
        aid = request.match_info["account_id"]
        target = request.match_info["device_id"]
        body = await self.json_body(request)
        with self.state.lock:
            account_pub = self.state.accounts.get(aid)
        if account_pub is None:
            return json_answer(404, error_body("unknown_account", "no such account"))
        try:
            payload = body["payload"]
            ed25519.Ed25519PublicKey.from_public_bytes(account_pub).verify(b64decode_strict(body["sig"]),
                                                                         canonical(payload))
            ok = payload["account_id"] == aid and payload["device_id"] == target
        except (TypeError, KeyError, ValueError, binascii.Error, InvalidSignature):
            ok = False
        if not ok:
            request["verdict"] = "revocation did not verify"
            return json_answer(400, error_body("cert_invalid", "revocation did not verify"))
        request["verdict"] = "ok"
        with self.state.lock:
            dev = self.state.devices.get(target)
            if dev is None or dev["account_id"] != aid:
                return json_answer(404, error_body("unknown_account", "no such device"))
            dev["revoked"] = True
            self.state.revoked_in.setdefault(aid, set()).add(target)
            self.state.revoked_ever.add(target)
            self.state.roster_version += 1
            self.state.revocations.setdefault(aid, []).append({"payload": payload, "sig": body["sig"]})
            version = self.state.roster_version
        return json_answer(200, {"roster_version": version})

    async def body_signed(self, request):
        """(device id, body, None), or the refusal to send."""
        body = await self.json_body(request)
        did, refusal = self.state.check_signed_body(request.method, request.path, body, self.now())
        if refusal is None:
            request["verdict"] = "ok"
            return did, body, None
        status, code, msg = refusal
        request["verdict"] = msg
        return None, body, json_answer(status, error_body(code, msg))

    def offer_for(self, offer_id, did):
        """The offer when this device's account is a party to it."""
        with self.state.lock:
            offer = self.state.offers.get(offer_id)
            account = self.state.devices[did]["account_id"]
        if offer is None or account not in (offer["from_account"], offer["to_account"]):
            return None
        return offer

    async def presence_ping(self, request):
        did, _, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        with self.state.lock:
            account = self.state.devices[did]["account_id"]
            offers = [{"offer_id": o["offer_id"], "from_account": o["from_account"], "routing": o["routing"],
                       "total_size": o["total_size"], "sealed_payload": o["sealed_payload"]}
                      for o in self.state.offers.values() if o["to_account"] == account and o["status"] == "pending"]
            version = self.state.roster_version
            presence = getattr(self.state, "presence_on", False)
        answer = {"pending_offers": offers, "roster_version": version}
        if presence:
            answer["online_devices"] = self.state.signalling.online(account)
            answer["friend_presence"] = self.friend_presence(account)
        elif self.friends.presence_list(account):
            answer["friend_presence"] = self.friends.presence_list(account)
        return json_answer(200, answer)

    def friend_presence(self, account):
        """Every friend of the account, online while one of its devices holds
        a socket; the online devices named only as far as the friend's own
        access list discloses them to this account."""
        return [self.presence_of(other, account) for other in self.friends_of(account)]

    def friends_of(self, account):
        graph = getattr(self, "friends", None)
        if graph is None:
            return []
        return sorted({o for pair in list(graph.friends) if account in pair for o in pair if o != account})

    def presence_of(self, other, viewer):
        """The friend `other` as `viewer` sees it online."""
        online = self.state.signalling.online(other)
        entry = {"account": other, "online": bool(online)}
        shown = self.friends.acls.get((other, viewer), [])
        if shown:
            entry["online_devices"] = [d for d in online if d in shown]
        return entry

    async def create_offer(self, request):
        did, body, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        try:
            to_account, routing = body["to_account"], body["routing"]
            total_size, sealed = body["total_size"], body["sealed_payload"]
            b64decode_strict(sealed)
            if not isinstance(routing, dict) or not isinstance(total_size, int) or total_size < 0:
                raise ValueError("bad offer")
        except (KeyError, TypeError, ValueError, binascii.Error):
            return json_answer(400, error_body("bad_request", "malformed offer"))
        with self.state.lock:
            offer_id = "of-%d" % (len(self.state.offers) + 1)
            self.state.offers[offer_id] = {
                "offer_id": offer_id, "from_account": self.state.devices[did]["account_id"], "to_account": to_account,
                "routing": routing, "total_size": total_size, "sealed_payload": sealed, "status": "pending",
                "responder_device": None}
        return json_answer(200, {"offer_id": offer_id, "status": "pending"})

    async def offer_status(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        offer = self.offer_for(request.match_info["offer_id"], did)
        if offer is None:
            return json_answer(404, error_body("offer_not_found", "no such offer"))
        answer = {"status": offer["status"]}
        if offer["responder_device"]:
            answer["responder_device"] = offer["responder_device"]
        return json_answer(200, answer)

    async def respond_offer(self, request):
        did, body, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        offer = self.offer_for(request.match_info["offer_id"], did)
        with self.state.lock:
            account = self.state.devices[did]["account_id"]
        if offer is None or offer["to_account"] != account or offer["status"] != "pending":
            return json_answer(404, error_body("offer_not_found", "no such offer"))
        if not isinstance(body.get("accept"), bool):
            return json_answer(400, error_body("bad_request", "accept must be a boolean"))
        with self.state.lock:
            offer["status"] = "accepted" if body["accept"] else "declined"
            offer["responder_device"] = did
        return web.Response(status=204)

    async def cancel_offer(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        offer = self.offer_for(request.match_info["offer_id"], did)
        with self.state.lock:
            account = self.state.devices[did]["account_id"]
        if offer is None or offer["from_account"] != account:
            return json_answer(404, error_body("offer_not_found", "no such offer"))
        with self.state.lock:
            self.state.offers.pop(offer["offer_id"], None)
        return web.Response(status=204)

    GROUP_MEMBERS = 50

    def account_of(self, did):
        with self.state.lock:
            return self.state.devices[did]["account_id"]

    def owned_group(self, request, did):
        """The group when this device's account owns it, else the refusal."""
        with self.state.lock:
            group = self.state.groups.get(request.match_info["group_id"])
        if group is None:
            return None, json_answer(404, error_body("not_found", "no such group"))
        if group["owner"] != self.account_of(did):
            return None, json_answer(403, error_body("not_group_owner", "only the owner may change the group"))
        return group, None

    async def list_groups(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        account = self.account_of(did)
        with self.state.lock:
            groups = [dict(g, members=list(g["members"])) for g in self.state.groups.values()
                      if account in g["members"]]
        return json_answer(200, {"groups": groups})

    async def create_group(self, request):
        did, body, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        if not isinstance(body.get("name"), str):
            return json_answer(400, error_body("bad_request", "name must be a string"))
        account = self.account_of(did)
        with self.state.lock:
            group_id = secrets.token_hex(16)  # a real server's 32 lowercase hex
            group = {"group_id": group_id, "name": body["name"], "owner": account, "created_at": self.now(),
                     "members": [account]}
            self.state.groups[group_id] = group
            answer = dict(group, members=list(group["members"]))
        return json_answer(200, answer)

    async def update_group(self, request):
        did, body, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        group, refusal = self.owned_group(request, did)
        if refusal is not None:
            return refusal
        if not isinstance(body.get("name"), str):
            return json_answer(400, error_body("bad_request", "name must be a string"))
        with self.state.lock:
            group["name"] = body["name"]
        return web.Response(status=204)

    async def delete_group(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        group, refusal = self.owned_group(request, did)
        if refusal is not None:
            return refusal
        with self.state.lock:
            self.state.groups.pop(group["group_id"], None)
        return web.Response(status=204)

    async def add_group_member(self, request):
        did, body, refusal = await self.body_signed(request)
        if refusal is not None:
            return refusal
        group, refusal = self.owned_group(request, did)
        if refusal is not None:
            return refusal
        if not isinstance(body.get("account"), str):
            return json_answer(400, error_body("bad_request", "account must be a string"))
        with self.state.lock:
            if len(group["members"]) >= self.GROUP_MEMBERS:
                return json_answer(409, error_body("group_limit", "the group is full"))
            if body["account"] not in group["members"]:
                group["members"].append(body["account"])
        return web.Response(status=204)

    async def remove_group_member(self, request):
        did, refusal = self.signed(request)
        if refusal is not None:
            return refusal
        member = request.match_info["account_id"]
        account = self.account_of(did)
        with self.state.lock:
            group = self.state.groups.get(request.match_info["group_id"])
        if group is None:
            return json_answer(404, error_body("not_found", "no such group"))
        # A member may leave; only the owner removes another.
        if account != group["owner"] and account != member:
            return json_answer(403, error_body("not_group_owner", "only the owner may remove another member"))
        with self.state.lock:
            if member in group["members"]:
                group["members"].remove(member)
        return web.Response(status=204)

    async def no_route(self, request):
        return json_answer(404, error_body("not_found", "no such route"))
