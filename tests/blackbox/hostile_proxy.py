"""A hostile account server: a proxy in front of pn_test_server that does
what a server could do to the mailbox on its own. Told on its control
socket, it swaps a device's published X25519 key for one it holds the
secret of (in the synced fields and in a friend's keys), lists envelopes of
its own writing as another account's and serves their blocks, or stops
answering for a while (from now, or from the first request for a path). It tries its secrets on every block 0 that goes up
through it and says which it could open, which of its own items a device
read or completed, and what it refused during an outage.

  python3 hostile_proxy.py --upstream http://127.0.0.1:PORT --dir DIR

prints "listening HOST:PORT"; the control socket is DIR/control.sock (JSON
lines, one answer line each): swap_key {device_id}, unswap {device_id},
forge {item_id, for_device, from_account, blocks_b64, batch_ref?}, outage
{secs, mode: "close"|"503", on_path?}, stall {path} (the requests for the
path are held unanswered, never forwarded), unstall {path} (later ones
pass again), seen."""

import argparse
import asyncio
import base64
import json
import os
import signal
import sys
import time

from aiohttp import ClientSession, ClientTimeout, TCPConnector, web
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

WRAP = b"pellun/mailbox-wrap/v1"
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "content-encoding", "host", "upgrade"}


def raw_pub(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def unwraps(secret, block0):
    """Whether this X25519 secret opens the envelope key of a block 0."""
    if len(block0) < 84:
        return False
    own, eph = raw_pub(secret), block0[4:36]
    try:
        shared = secret.exchange(X25519PublicKey.from_public_bytes(eph))
        key = HKDF(hashes.SHA256(), 32, None, WRAP + eph + own).derive(shared)
        ChaCha20Poly1305(key).decrypt(bytes(12), block0[36:84], WRAP + own)
        return True
    except (InvalidTag, ValueError):
        return False


class Proxy:
    def __init__(self, upstream):
        self.upstream = upstream.rstrip("/")
        self.swapped = {}  # device id -> the X25519 secret the proxy serves in its place
        self.forged = {}  # item id -> {"for_device", "item", "blocks"}
        self.outage_until = 0.0
        self.outage_mode = "close"
        self.outage_armed = None  # (path, secs): the outage begins with that request
        self.stalled = set()  # paths whose requests are held
        self.seen = {"opened": [], "forged_read": [], "forged_completed": [], "refused_in_outage": 0,
                     "keys_swapped": 0, "stalled": []}
        self.session = None

    # ---- control ------------------------------------------------------------------

    def control(self, req):
        op = req.get("op")
        if op == "swap_key":
            secret = self.swapped.get(req["device_id"]) or X25519PrivateKey.generate()
            self.swapped[req["device_id"]] = secret
            return {"ok": True, "key_b64": base64.b64encode(raw_pub(secret)).decode()}
        if op == "unswap":
            self.swapped.pop(req["device_id"], None)
            return {"ok": True}
        if op == "forge":
            blocks = [base64.b64decode(b) for b in req["blocks_b64"]]
            item = {"item_id": req["item_id"], "from_account": req["from_account"],
                    "size_bytes": sum(len(b) for b in blocks), "block_size": max(len(b) for b in blocks),
                    "block_count": len(blocks), "expires_at": int(time.time()) + 3600}
            if req.get("batch_ref"):
                item.update(batch_ref=req["batch_ref"], batch_total=1)
            self.forged[req["item_id"]] = {"for_device": req["for_device"], "item": item, "blocks": blocks}
            return {"ok": True}
        if op == "outage":
            self.outage_mode = req.get("mode", "close")
            if req.get("on_path"):
                self.outage_armed = (req["on_path"], float(req["secs"]))
            else:
                self.outage_until = time.monotonic() + float(req["secs"])
            return {"ok": True}
        if op == "stall":
            self.stalled.add(req["path"])
            return {"ok": True}
        if op == "unstall":
            self.stalled.discard(req["path"])
            return {"ok": True}
        if op == "seen":
            return {"ok": True, **self.seen}
        return {"ok": False, "error": "unknown op %r" % op}

    async def serve_control(self, reader, writer):
        while line := await reader.readline():
            try:
                answer = self.control(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": repr(e)}
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
        writer.close()

    # ---- what a hostile server changes --------------------------------------------

    def swap_fields(self, fields):
        for f in fields:
            name = f.get("field", "")
            if name.startswith("x25519.") and name[len("x25519."):] in self.swapped:
                f["value"] = base64.b64encode(raw_pub(self.swapped[name[len("x25519."):]])).decode()
                self.seen["keys_swapped"] += 1
        return fields

    def look_at_block0(self, item_id, body):
        for device, secret in self.swapped.items():
            if unwraps(secret, body):
                self.seen["opened"].append({"item_id": item_id, "as_device": device})

    async def handle(self, request):
        path = request.path
        if self.outage_armed is not None and path == self.outage_armed[0]:
            self.outage_until = time.monotonic() + self.outage_armed[1]
            self.outage_armed = None
        if time.monotonic() < self.outage_until:
            self.seen["refused_in_outage"] += 1
            if self.outage_mode == "503":
                return web.Response(status=503, text="down for maintenance")
            request.transport.close()
            raise ConnectionResetError("outage")
        if path in self.stalled:
            self.seen["stalled"].append(path)
            await asyncio.Event().wait()  # until the client goes away
        body = await request.read()
        device = request.headers.get("X-Device-ID")
        parts = path.strip("/").split("/")
        # Its own items: listed for the device they are meant for, their
        # blocks served, their completion noted (and answered as done).
        if parts[:3] == ["api", "v1", "mailbox"] and len(parts) >= 4 and parts[3] in self.forged:
            forged = self.forged[parts[3]]
            if request.method == "GET" and len(parts) == 6 and parts[4] == "blocks":
                self.seen["forged_read"].append(parts[3])
                return web.Response(body=forged["blocks"][int(parts[5])], content_type="application/octet-stream")
            if request.method == "POST" and len(parts) == 5 and parts[4] == "complete":
                self.seen["forged_completed"].append(parts[3])
                return web.Response(status=204)
        if request.method == "POST" and len(parts) == 6 and parts[:3] == ["api", "v1", "mailbox"] \
                and parts[4] == "blocks" and parts[5] == "0":
            self.look_at_block0(parts[3], body)

        headers = {k: v for k, v in request.headers.items() if k.lower() not in HOP}
        url = self.upstream + request.path_qs
        async with self.session.request(request.method, url, headers=headers, data=body) as up:
            answer = await up.read()
            status = up.status
            out_headers = {k: v for k, v in up.headers.items() if k.lower() not in HOP}
        if request.method == "GET" and status == 200 and (
                (parts[:3] == ["api", "v1", "sync"] and parts[-1] == "fields")
                or (parts[:3] == ["api", "v1", "friends"] and parts[-1] == "keys")
                or path == "/api/v1/mailbox"):
            doc = json.loads(answer)
            if parts[:3] == ["api", "v1", "sync"]:
                self.swap_fields(doc.get("fields", []))
            elif parts[:3] == ["api", "v1", "friends"]:
                self.swap_fields(doc.get("x25519_fields", []))
            else:
                doc["items"] = doc.get("items", []) + [
                    f["item"] for f in self.forged.values() if f["for_device"] == device]
            answer = json.dumps(doc, separators=(",", ":")).encode()
            out_headers["Content-Type"] = "application/json"
        return web.Response(status=status, body=answer, headers=out_headers)


async def main(args):
    proxy = Proxy(args.upstream)
    proxy.session = ClientSession(connector=TCPConnector(limit=64), timeout=ClientTimeout(total=600),
                                  auto_decompress=False)
    app = web.Application(client_max_size=8 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", proxy.handle)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port)
    await site.start()
    control = await asyncio.start_unix_server(proxy.serve_control, os.path.join(args.dir, "control.sock"))
    host, port = site._server.sockets[0].getsockname()[:2]
    print("listening %s:%d" % (host, port), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    control.close()
    await proxy.session.close()
    await runner.cleanup()


class ProxyHandle:
    """The test's side: the process, its address and its control socket."""

    def __init__(self, proc, directory, host, port):
        self.proc, self.dir, self.host, self.port = proc, directory, host, port
        self.url = "ws://%s:%d/ws" % (host, port)
        self._sock = None

    def control(self, op, **args):
        import socket
        if self._sock is None:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(10)
            self._sock.connect(os.path.join(self.dir, "control.sock"))
            self._reader = self._sock.makefile("r")
        self._sock.sendall((json.dumps({"op": op, **args}) + "\n").encode())
        answer = json.loads(self._reader.readline())
        assert answer.get("ok"), answer
        return answer

    def stop(self):
        if self._sock is not None:
            self._sock.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=5)


def start_proxy(upstream, directory, netns=None, host="127.0.0.1"):
    import subprocess
    cmd = [sys.executable, os.path.abspath(__file__), "--upstream", upstream, "--dir", directory, "--host", host]
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(os.path.join(directory, "proxy.log"), "w"),
                            text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening "):
        proc.kill()
        raise RuntimeError("hostile proxy did not start: %r %s" % (line, open(os.path.join(directory, "proxy.log")).read()))
    h, _, p = line.split(" ", 1)[1].strip().rpartition(":")
    return ProxyHandle(proc, directory, h, int(p))


if __name__ == "__main__":
    p = argparse.ArgumentParser(prog="hostile_proxy")
    p.add_argument("--upstream", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    asyncio.run(main(p.parse_args()))
    sys.exit(0)
