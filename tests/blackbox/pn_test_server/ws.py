"""The signalling WebSocket at "/ws": register, a random challenge, the
proof checked against the device key learnt at registration (or seeded),
then `send` routed as `deliver` to the addressee's newest socket, or
`peer_offline` back to the sender. Every frame read and written is a line
in the request log ("ws" entries). Scripted faults (path "/ws"):
ws_reject_proof (an error frame in place of `registered`), ws_silent (after
registering, nothing is read again, so pings go unanswered), ws_flood
{frames: [{frame, count}]} (after registering, each frame `count` times in
a row, logged as one entry). With the
control op `presence` {on: true} it also tells the other devices of an
account, in `device_presence`, which of its devices hold a socket whenever
that changes, and the presence ping names them in `online_devices`; each
friend's devices hear the account's `friend_presence` when that changes,
when the friendship is made, and in answer to `friend_presence_sub`. The
control op `push` {account_id, frame} writes one frame (friend_request,
friend_accepted, friend_presence, friend_removed, offer_settled, ...) to
every open socket of the account's devices. A socket's `friend_presence_sub`
{accounts} is kept; with the friends' live pushes on (friends.py) it is
answered at once and whenever a subscribed friend's presence changes.
A write to a socket that takes nothing for `ws_send_timeout` seconds (10;
the control op of that name sets it) drops that socket, logged as "stuck":
one dead or stalled peer holds up no other device's handler, and a `send`
whose delivery failed so is answered `peer_offline`."""

import asyncio
import base64
import json
import os

from aiohttp import WSMsgType, web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

LABEL = b"pellun/ws-register/v1"
MESSAGE_CAP = 256 * 1024
SEND_TIMEOUT = 10.0


def frame(**members):
    return json.dumps({"v": 1, **members}, separators=(",", ":"))


class Signalling:
    def __init__(self, state, server=None):
        self.state = state
        self.server = server
        self.sockets = {}  # device id -> list of open sockets, newest last
        self.subs = {}  # socket -> the accounts its friend_presence_sub named
        self.transports = {}  # socket -> its connection, to drop it when it takes nothing
        state.signalling = self

    def online(self, account):
        """The devices of the account that hold an open socket."""
        with self.state.lock:
            mine = {d for d, rec in self.state.devices.items() if rec.get("account_id") == account}
        return sorted(d for d in mine if any(not s.closed for s in self.sockets.get(d, [])))

    async def tell_presence(self, device):
        if not getattr(self.state, "presence_on", False):
            return
        with self.state.lock:
            account = self.state.devices.get(device, {}).get("account_id")
        if account is None:
            return
        online = self.online(account)
        for other in online:
            if other == device:
                continue
            for ws in [s for s in self.sockets.get(other, []) if not s.closed]:
                try:
                    await self.send(ws, other, frame(t="device_presence", online_devices=online))
                except ConnectionError:
                    pass
        await self.tell_friends(account)

    async def tell_friends(self, account, only=None):
        """The account's presence to each friend (or to `only`), as far as
        the account's access list for that friend shows its devices."""
        if self.server is None or not getattr(self.state, "presence_on", False):
            return
        for friend in self.server.friends_of(account):
            if only is None or friend == only:
                await self.push(friend, {"t": "friend_presence", **self.server.presence_of(account, friend)})

    def account_of(self, device):
        with self.state.lock:
            return self.state.devices.get(device, {}).get("account_id")

    async def tell_subscribers(self, asker, friend, presence):
        """The asker's sockets that subscribed to `friend` hear its presence."""
        with self.state.lock:
            mine = sorted(d for d, rec in self.state.devices.items() if rec.get("account_id") == asker)
        for device in mine:
            for ws in [s for s in self.sockets.get(device, []) if not s.closed and friend in self.subs.get(s, ())]:
                try:
                    await self.send(ws, device, frame(t="friend_presence", **presence))
                except ConnectionError:
                    pass

    async def subscribe(self, ws, device, accounts):
        friends = getattr(self.state, "friends", None)
        if not isinstance(accounts, list) or friends is None:
            return
        self.subs[ws] = [a for a in accounts if isinstance(a, str)][:2048]
        me = self.account_of(device)
        if not friends.live() or me is None:
            return
        for account in self.subs[ws]:
            if friends.are_friends(me, account):
                await self.send(ws, device, frame(t="friend_presence", **friends.presence_of(account, me)))

    async def push(self, account, members):
        """A server push to every open socket of the account's devices: the
        frame's members as given (t, account, online, ...). The number of
        sockets it went to."""
        with self.state.lock:
            mine = sorted(d for d, rec in self.state.devices.items() if rec.get("account_id") == account)
        sent = 0
        text = frame(**members)
        for device in mine:
            for ws in [s for s in self.sockets.get(device, []) if not s.closed]:
                try:
                    await self.send(ws, device, text)
                    sent += 1
                except ConnectionError:
                    pass
        return sent

    async def friends_hear(self, device):
        friends = getattr(self.state, "friends", None)
        account = self.account_of(device)
        if friends is not None and account is not None:
            await friends.presence_changed(account)

    def log(self, **entry):
        self.state.log({"ws": True, **entry})

    async def send(self, ws, device, text):
        self.log(device=device, out=text)
        # The write may be another device's handler delivering to this
        # socket: unbounded, a peer that stopped reading (killed with data
        # unread, or gone from the network) would stall that handler too.
        try:
            await asyncio.wait_for(ws.send_str(text), getattr(self.state, "ws_send_timeout", SEND_TIMEOUT))
        except asyncio.TimeoutError:
            self.log(device=device, stuck=True)
            self.drop(ws)
            raise ConnectionResetError("signalling socket took nothing in time; dropped") from None

    def drop(self, ws):
        """Ends a socket at once; its own handler then reads its end."""
        transport = self.transports.get(ws)
        if transport is not None:
            transport.abort()

    async def next_frame(self, ws, device):
        msg = await ws.receive()
        if msg.type != WSMsgType.TEXT:
            return None, None
        self.log(device=device, text=msg.data)
        try:
            return json.loads(msg.data), msg.data
        except ValueError:
            return {}, msg.data

    async def handle(self, request):
        ws = web.WebSocketResponse(autoping=True, max_msg_size=MESSAGE_CAP)
        await ws.prepare(request)
        self.transports[ws] = request.transport
        device = None
        try:
            reg, _ = await self.next_frame(ws, None)
            if not reg or reg.get("t") != "register":
                await self.send(ws, None, frame(t="error", code="expected_register"))
                return ws
            device = reg.get("device_id", "")
            with self.state.lock:
                known = self.state.devices.get(device)
            nonce = os.urandom(32)
            await self.send(ws, device, frame(t="challenge", nonce=base64.b64encode(nonce).decode()))
            proof, _ = await self.next_frame(ws, device)
            ok = False
            if known is not None and proof and proof.get("t") == "register_proof":
                try:
                    sig = base64.b64decode(proof.get("sig", ""), validate=True)
                    ed25519.Ed25519PublicKey.from_public_bytes(known["pub"]).verify(sig, LABEL + nonce)
                    ok = True
                except (ValueError, InvalidSignature):
                    ok = False
            self.log(device=device, proof="ok" if ok else "refused")
            if not ok or self.state.take_fault("/ws", {"ws_reject_proof"}) is not None:
                await self.send(ws, device, frame(t="error", code="bad_proof", msg="proof did not verify"))
                return ws
            self.sockets.setdefault(device, []).append(ws)
            await self.send(ws, device, frame(t="registered"))
            await self.tell_presence(device)
            await self.friends_hear(device)
            flood = self.state.take_fault("/ws", {"ws_flood"})
            if flood is not None:
                self.log(device=device, flood=[[f["frame"], f.get("count", 1)] for f in flood["frames"]])
                for f in flood["frames"]:
                    text = frame(**f["frame"])
                    for _ in range(int(f.get("count", 1))):
                        await ws.send_str(text)
            if self.state.take_fault("/ws", {"ws_silent"}) is not None:
                self.log(device=device, silent=True)
                await asyncio.sleep(3600)
                return ws
            while True:
                got, _ = await self.next_frame(ws, device)
                if got is None:
                    break
                if got.get("t") == "send":
                    await self.route(ws, device, got)
                elif got.get("t") == "friend_presence_sub":
                    await self.subscribe(ws, device, got.get("accounts"))
                    await self.answer_subscription(ws, device, got.get("accounts"))
        finally:
            self.subs.pop(ws, None)
            self.transports.pop(ws, None)
            if device in self.sockets and ws in self.sockets[device]:
                self.sockets[device].remove(ws)
                await self.tell_presence(device)
                await self.friends_hear(device)
            self.log(device=device, closed=True)
        return ws

    async def answer_subscription(self, ws, device, accounts):
        if self.server is None or not getattr(self.state, "presence_on", False) or not isinstance(accounts, list):
            return
        with self.state.lock:
            me = self.state.devices.get(device, {}).get("account_id")
        friends = set(self.server.friends_of(me))
        for account in [a for a in accounts if a in friends]:
            await self.send(ws, device, frame(t="friend_presence", **self.server.presence_of(account, me)))

    async def route(self, ws, device, got):
        to = got.get("to", "")
        targets = [s for s in self.sockets.get(to, []) if not s.closed]
        if targets:
            try:
                await self.send(targets[-1], to, frame(t="deliver", **{"from": device}, payload=got.get("payload", "")))
                return
            except ConnectionError:
                pass  # the addressee's socket ended under the write
        await self.send(ws, device, frame(t="peer_offline", to=to))
