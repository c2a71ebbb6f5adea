"""The social graph: usernames claimed once under the account key, friend
requests and their answers, friends, blocks, and per friend the keys and
the device access list. A friend's key listing discloses the devices the
listed account's own access list for the asking friend names (none while it
names none). With the control op `friend_pushes` {on: true} it also
speaks as a live server does: a request is pushed to its addressee
("friend_request"), an acceptance to the requester ("friend_accepted"), a
removal and a block to the other side ("friend_removed"), and each friend's
presence (its devices that hold a socket and are disclosed to the asker)
is in the presence ping and pushed ("friend_presence") to the sockets
that subscribed to it, as soon as they subscribe and whenever it changes."""

import base64
import re

from aiohttp import web

from .app import error_body, json_answer
from .signing import account_signed, handle_purpose

USERNAME = re.compile(r"[a-z0-9_.]{3,32}")
RESERVED = {"admin", "root", "pellun"}
PENDING_CAP = 20


class Friends:
    def __init__(self, server):
        self.server = server
        self.state = server.state
        self.usernames = {}  # username -> account id
        self.requests = {}  # (from, to) -> created_at
        self.friends = set()  # frozenset({a, b})
        self.blocks = set()  # (blocker, blocked)
        self.acls = {}  # (account, friend) -> device ids

    def live(self):
        return getattr(self.state, "friend_pushes_on", False)

    async def tell(self, to, **members):
        if self.live():
            await self.state.signalling.push(to, members)

    def friends_of(self, account):
        return sorted(other for pair in self.friends if account in pair for other in pair if other != account)

    def presence_of(self, friend, asker):
        """A friend's presence as the asker may see it."""
        online = self.state.signalling.online(friend)
        shown = set(self.acls.get((friend, asker), []))
        return {"account": friend, "online": bool(online), "online_devices": [d for d in online if d in shown]}

    def presence_list(self, asker):
        return [self.presence_of(f, asker) for f in self.friends_of(asker)] if self.live() else []

    async def presence_changed(self, account):
        """Each friend of the account that subscribed to it hears its presence."""
        if self.live():
            for friend in self.friends_of(account):
                await self.state.signalling.tell_subscribers(friend, account, self.presence_of(account, friend))

    def username_of(self, account):
        return next((u for u, a in self.usernames.items() if a == account), "")

    def are_friends(self, a, b):
        return frozenset((a, b)) in self.friends

    async def claim_username(self, request):
        body = await self.server.json_body(request) or {}
        aid, handle = body.get("account_id"), body.get("handle")
        if not isinstance(handle, str) or not account_signed(
                self.state, aid, body.get("sig"), handle_purpose(aid, handle, "claim_username")):
            request["verdict"] = "claim did not verify"
            return json_answer(401, error_body("bad_signature", "signature did not verify"))
        request["verdict"] = "ok"
        if not USERNAME.fullmatch(handle) or handle in RESERVED:
            return json_answer(400, error_body("username_invalid", "3 to 32 of a-z, 0-9, _ and ."))
        if self.usernames.get(handle, aid) != aid:
            return json_answer(409, error_body("username_taken", "the name is taken"))
        self.usernames = {u: a for u, a in self.usernames.items() if a != aid}
        self.usernames[handle] = aid
        return web.Response(status=204)

    async def send_request(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        me, to = self.server.account_of(did), body.get("to_account")
        with self.state.lock:
            known = to in self.state.accounts
        if not isinstance(to, str) or not known or to == me or (to, me) in self.blocks:
            return json_answer(404, error_body("not_found", "no such account"))
        if sum(1 for (f, _) in self.requests if f == me) >= PENDING_CAP:
            return json_answer(429, error_body("friend_request_limit", "too many pending requests"))
        if not self.are_friends(me, to):
            self.requests.setdefault((me, to), self.server.now())
            if getattr(self.state, "presence_on", False):
                await self.state.signalling.push(to, {"t": "friend_request", "from_account": me})
            else:
                await self.tell(to, t="friend_request", from_account=me)
        return web.Response(status=204)

    async def list_requests(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        me = self.server.account_of(did)
        out = [{"from_account": f, "from_handle": self.username_of(f), "created_at": at}
               for (f, t), at in self.requests.items() if t == me]
        return json_answer(200, {"requests": out})

    async def respond(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        me, sender = self.server.account_of(did), body.get("from_account")
        if not isinstance(body.get("accept"), bool) or (sender, me) not in self.requests:
            return json_answer(404, error_body("not_found", "no such request"))
        del self.requests[(sender, me)]
        if body["accept"]:
            self.friends.add(frozenset((sender, me)))
            if getattr(self.state, "presence_on", False):
                signalling = self.state.signalling
                await signalling.push(sender, {"t": "friend_accepted", "account": me})
                await signalling.tell_friends(me, only=sender)
                await signalling.tell_friends(sender, only=me)
            else:
                await self.tell(sender, t="friend_accepted", account=me)
        return web.Response(status=204)

    async def list_friends(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        me = self.server.account_of(did)
        out = sorted(({"account": other, "username": self.username_of(other)}
                      for pair in self.friends if me in pair for other in pair if other != me),
                     key=lambda e: e["account"])
        return json_answer(200, {"friends": out})

    async def remove_friend(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        pair = frozenset((self.server.account_of(did), request.match_info["account_id"]))
        if pair not in self.friends:
            return json_answer(404, error_body("not_found", "no such friend"))
        self.friends.discard(pair)
        await self.tell(request.match_info["account_id"], t="friend_removed", account=self.server.account_of(did))
        return web.Response(status=204)

    async def block(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        me, other = self.server.account_of(did), body.get("account")
        if not isinstance(other, str):
            return json_answer(400, error_body("bad_request", "account must be a string"))
        self.blocks.add((me, other))
        if self.are_friends(me, other):
            self.friends.discard(frozenset((me, other)))
            await self.tell(other, t="friend_removed", account=me)
        self.requests.pop((other, me), None)
        self.requests.pop((me, other), None)
        return web.Response(status=204)

    async def unblock(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        key = (self.server.account_of(did), request.match_info["account_id"])
        if key not in self.blocks:
            return json_answer(404, error_body("not_found", "not blocked"))
        self.blocks.discard(key)
        return web.Response(status=204)

    def friend_of(self, did, request):
        me, friend = self.server.account_of(did), request.match_info["account_id"]
        if not self.are_friends(me, friend):
            return me, None, json_answer(404, error_body("not_found", "no such friend"))
        return me, friend, None

    async def keys(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        me, friend, refusal = self.friend_of(did, request)
        if refusal is not None:
            return refusal
        # The owner's access list for this friend says which of its devices
        # the friend sees: none while the owner has named none.
        shown = set(self.acls.get((friend, me), []))
        with self.state.lock:
            pub = self.state.accounts[friend]
            devices = [d["cert"] for i, d in self.state.devices.items()
                       if d["account_id"] == friend and d.get("cert") is not None and not d["revoked"]
                       and i in shown]
            revocations = list(self.state.revocations.get(friend, []))
            fields = [{"field": f["field"], "value": f["value"], "writer": f["writer"], "ts": f["updated_at"]}
                      for f in self.state.fields.get(friend, [])
                      if f["field"].startswith("x25519.") and f["field"][len("x25519."):] in shown]
            version = self.state.roster_version
        return json_answer(200, {"account_pubkey": base64.b64encode(pub).decode(), "roster_version": version,
                                 "devices": devices, "revocations": revocations, "x25519_fields": fields})

    async def put_acl(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        me, friend, refusal = self.friend_of(did, request)
        if refusal is not None:
            return refusal
        ids = body.get("device_ids")
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return json_answer(400, error_body("bad_request", "device_ids must be strings"))
        self.acls[(me, friend)] = list(ids)
        if self.live():  # which devices the friend sees online changed with it
            await self.state.signalling.tell_subscribers(friend, me, self.presence_of(me, friend))
        return web.Response(status=204)

    async def get_acl(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        me, friend, refusal = self.friend_of(did, request)
        if refusal is not None:
            return refusal
        return json_answer(200, {"device_ids": self.acls.get((me, friend), [])})


def register(server):
    f = Friends(server)
    server.friends = f
    server.state.friends = f
    r = server.app.router
    r.add_post("/api/v1/username/claim", f.claim_username)
    r.add_post("/api/v1/friends/request", f.send_request)
    r.add_get("/api/v1/friends/requests", f.list_requests)
    r.add_post("/api/v1/friends/respond", f.respond)
    r.add_get("/api/v1/friends", f.list_friends)
    r.add_delete("/api/v1/friends/{account_id}", f.remove_friend)
    r.add_post("/api/v1/blocks", f.block)
    r.add_delete("/api/v1/blocks/{account_id}", f.unblock)
    r.add_get("/api/v1/friends/{account_id}/keys", f.keys)
    r.add_put("/api/v1/friends/{account_id}/device-acl", f.put_acl)
    r.add_get("/api/v1/friends/{account_id}/device-acl", f.get_acl)
