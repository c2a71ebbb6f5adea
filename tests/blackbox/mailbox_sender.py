"""A device of an account as a test plays it with that device's own keys
(read from its key store by identity_files): it leaves envelopes the test
wrote (mailbox_envelope.py) on the account server, every request signed as
the device signs it, so the server lists them as that account's. For
envelopes a real program would not write: names past the limit, a
remainder without its prefix, a listing that disagrees with its metadata.

As a script (run inside the server's namespace):
  mailbox_sender.py BASE_URL CA_FILE|- ACCOUNT_ID DEVICE_SEED_HEX TO_ACCOUNT TO_DEVICE BLOCK_FILE...
prints the new item's id."""

import base64
import hashlib
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pn_test_server.canonical import canonical, request_message  # noqa: E402


class RawSender:
    def __init__(self, base_url, ca_file, account_id, device_seed):
        self.base = base_url.rstrip("/")
        self.ctx = ssl.create_default_context(cafile=ca_file) if ca_file else None
        self.account_id = account_id
        self.key = Ed25519PrivateKey.from_private_bytes(device_seed)
        pub = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.device_id = hashlib.sha256(pub).hexdigest()

    def sign(self, message):
        return base64.b64encode(self.key.sign(message)).decode()

    def call(self, method, path, body=None, headers=None):
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        with urllib.request.urlopen(req, context=self.ctx, timeout=60) as r:
            return r.status, r.read()

    def post_signed(self, path, members):
        ts = int(time.time())
        body = dict(members, device_id=self.device_id, ts=ts)
        digest = hashlib.sha256(canonical(body)).hexdigest()
        body["sig"] = self.sign(request_message(self.account_id, digest, "POST", path, ts))
        return self.call("POST", path, json.dumps(body).encode(), {"Content-Type": "application/json"})

    def put_block(self, item_id, n, raw):
        path = "/api/v1/mailbox/%s/blocks/%d" % (item_id, n)
        ts = int(time.time())
        m = {"account_id": self.account_id, "block": n, "body_sha256": hashlib.sha256(raw).hexdigest(),
             "item_id": item_id, "method": "POST", "path": path, "ts": ts, "v": 1}
        return self.call("POST", path, raw, {"X-Device-ID": self.device_id, "X-Timestamp": str(ts),
                                             "X-Signature": self.sign(canonical(m)),
                                             "Content-Type": "application/octet-stream"})

    def leave(self, to_account, to_device, blocks):
        status, answer = self.post_signed("/api/v1/mailbox", {
            "to_account": to_account, "to_device": to_device, "size_bytes": sum(len(b) for b in blocks),
            "block_size": max(len(b) for b in blocks), "block_count": len(blocks),
            "file_hash": hashlib.sha256(b"".join(blocks)).hexdigest(), "ttl_seconds": 0})
        item = json.loads(answer)["item_id"]
        for n, raw in enumerate(blocks):
            self.put_block(item, n, raw)
        self.post_signed("/api/v1/mailbox/%s/finalize" % item, {})
        return item


def leave_in(ns, base_url, ca_file, account_id, device_seed, to_account, to_device, blocks, scratch):
    """`leave` run inside the namespace `ns`: the item id."""
    os.makedirs(scratch, exist_ok=True)
    files = []
    for n, raw in enumerate(blocks):
        path = os.path.join(scratch, "block-%d" % n)
        with open(path, "wb") as f:
            f.write(raw)
        files.append(path)
    out = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), base_url,
                          ca_file or "-", account_id, device_seed.hex(), to_account, to_device, *files],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=HERE))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


if __name__ == "__main__":
    url, ca, account, seed, to_account, to_device, *block_files = sys.argv[1:]
    sender = RawSender(url, None if ca == "-" else ca, account, bytes.fromhex(seed))
    raw = []
    for p in block_files:
        with open(p, "rb") as f:
            raw.append(f.read())
    print(sender.leave(to_account, to_device, raw))
