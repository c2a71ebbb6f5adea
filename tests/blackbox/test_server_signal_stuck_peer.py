"""The test server's signalling relay with one peer that stopped reading
(its socket open, nothing taken: a device killed with data unread, or gone
from the network): the sender's handler, blocked delivering to it, drops
that socket once a write has taken nothing for the send timeout, and goes on
serving the sender: its next `send` is answered and the stalled peer's close
is logged. Before, the sender's handler waited on that peer for ever."""

import asyncio
import base64
import json
import os
import socket
import ssl
import time

import aiohttp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

LABEL = b"pellun/ws-register/v1"
TIMEOUT = 1.0


def raw_pub(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def frame(**members):
    return json.dumps({"v": 1, **members})


async def register(session, url, ctx, key, device):
    ws = await session.ws_connect(url, ssl=ctx, max_msg_size=0, autoping=True)
    await ws.send_str(frame(t="register", device_id=device))
    nonce = base64.b64decode(json.loads((await ws.receive(timeout=10)).data)["nonce"])
    await ws.send_str(frame(t="register_proof", sig=base64.b64encode(key.sign(LABEL + nonce)).decode()))
    assert json.loads((await ws.receive(timeout=10)).data)["t"] == "registered"
    return ws


async def relay_past_a_stalled_peer(server, ids, keys):
    ctx = ssl.create_default_context(cafile=server.ca.ca_file)
    url = "wss://127.0.0.1:%d/ws" % server.port
    async with aiohttp.ClientSession() as session:
        a = await register(session, url, ctx, keys[0], ids[0])
        b = await register(session, url, ctx, keys[1], ids[1])
        # B takes nothing from here on: a small window, and no reads.
        b_sock = b._response.connection.transport.get_extra_info("socket")
        b_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

        heard = []

        async def read_a():
            async for msg in a:
                if msg.type == aiohttp.WSMsgType.TEXT:
                    heard.append(json.loads(msg.data))

        reader = asyncio.ensure_future(read_a())
        payload = base64.b64encode(os.urandom(150_000)).decode()

        async def flood():
            # More than the kernel's buffers between the server and B hold.
            for _ in range(80):
                await a.send_str(frame(t="send", to=ids[1], payload=payload))
            await a.send_str(frame(t="send", to="no-such-device", payload="eA=="))

        flooding = asyncio.ensure_future(flood())
        start = time.monotonic()
        while time.monotonic() - start < 30 and not any(f.get("to") == "no-such-device" for f in heard):
            await asyncio.sleep(0.05)
        took = time.monotonic() - start
        flooding.cancel()
        reader.cancel()
        return heard, took


def test_a_peer_that_stopped_reading_holds_up_no_other_device(pn_server):
    server = pn_server(tls_names=["127.0.0.1"])
    server.control("ws_send_timeout", secs=TIMEOUT)
    account = ed25519.Ed25519PrivateKey.generate()
    aid = server.control("seed_account", account_pub=base64.b64encode(raw_pub(account)).decode())["account_id"]
    keys = [ed25519.Ed25519PrivateKey.generate() for _ in range(2)]
    ids = [server.control("seed_device", account_id=aid, device_pub=base64.b64encode(raw_pub(k)).decode())["device_id"]
           for k in keys]

    heard, took = asyncio.run(relay_past_a_stalled_peer(server, ids, keys))
    assert {"v": 1, "t": "peer_offline", "to": "no-such-device"} in heard, \
        "the sender's handler stood still behind the stalled peer (%.1f s)" % took
    ws = [e for e in server.requests() if e.get("ws")]
    assert {"ws": True, "device": ids[1], "stuck": True} in ws
    assert {"ws": True, "device": ids[1], "closed": True} in ws, "the stalled peer's socket was not dropped"
    # Once B was dropped, A's sends to it are answered as to a device offline.
    assert {"v": 1, "t": "peer_offline", "to": ids[1]} in heard
